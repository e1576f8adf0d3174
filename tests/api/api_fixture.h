// One running ondrix-deploy-test with its own configuration directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "api_client.h"
#include "service_process.h"

namespace ondrix::testing {

struct Running {
  TempDir dir;
  std::filesystem::path home;
  std::unique_ptr<ServiceProcess> proc;
  std::unique_ptr<Api> api;

  // Starts on a free port unless `args` names one.
  explicit Running(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                   const std::function<void(const std::filesystem::path&)>& prepare = nullptr)
      : home(dir.path() / "home") {
    std::filesystem::create_directories(home);
    if (prepare) prepare(home);
    bool has_port = false;
    for (const auto& a : args) has_port |= a == "--port";
    if (!has_port) {
      args.push_back("--port");
      args.push_back(std::to_string(free_port()));
    }
    args.push_back("--no-browser");
    proc = std::make_unique<ServiceProcess>(home, args, env);
  }
  // REQUIRES: the process prints its start-up line.
  // Waits for the console's address line and then for the log line written
  // just before serving, so that a test's view of the log is settled.
  bool start() {
    if (!proc->wait_started(15)) return false;
    api = std::make_unique<Api>(proc->port(), proc->token());
    for (int i = 0; i < 500 && log().find("开始处理网页请求\n") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::string log() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home / "logs", ec)) {
      all += read_file(e.path());
    }
    return all;
  }
};

}  // namespace ondrix::testing
