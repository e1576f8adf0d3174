// Runs the test build of the assistant as a child process for the API tests
// and the bench: its own configuration directory, its console captured in a
// file, and small helpers to talk to it over real sockets.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondrix::testing {

// A fresh directory under the system's temporary folder, removed by the
// destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ServiceProcess {
 public:
  // Starts ondrix-deploy-test with ONDRIX_DEPLOY_HOME=`home`, the given
  // arguments and extra environment. The console (stdout and stderr) goes
  // to `home`/../console-<pid>.txt.
  ServiceProcess(const std::filesystem::path& home, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {},
                 const std::string& exe = ONDRIX_DEPLOY_TEST_EXE);
  ~ServiceProcess();  // SIGKILL when still running
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits for the start-up line and reads port and token from it.
  bool wait_started(double timeout_seconds = 10);
  // The first console line holding `text`, waiting up to the timeout.
  std::optional<std::string> wait_line(const std::string& text, double timeout_seconds);
  // The exit code, or nullopt when it still runs after the timeout (or died
  // of a signal: then -signal).
  std::optional<int> wait_exit(double timeout_seconds);
  bool running();
  void kill(int sig);
  std::string console() const;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path console_path_;
  int port_ = 0;
  std::string token_;
  std::string url_;
};

// A port that was free a moment ago on 127.0.0.1.
int free_port();

// A new connection to 127.0.0.1:`port`, its socket; -1 when refused.
int connect_loopback(int port);

// Sends `bytes` on a new loopback connection to `port` (then shuts down the
// sending half when `half_close`), then reads until the peer closes or
// `timeout_seconds` pass. `closed` tells which it was.
std::string raw_exchange(int port, const std::string& bytes, double timeout_seconds,
                         bool* closed = nullptr, bool half_close = false);

// A socket holding 127.0.0.1:`port` in the listening state until destroyed;
// not ok() when another socket listens there.
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string read_file(const std::filesystem::path& p);

}  // namespace ondrix::testing
