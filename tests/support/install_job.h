// What the first-installation tests share: a job that answers the
// installation's questions as an operator would and can act at a chosen
// event (cut the connection, press stop), a package with bulk added to a
// fake product's zip, and the clean-up of an installation on a bench host.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "support/bench_host.h"
#include "support/scripted_job.h"

namespace ondrix {

// Answers the form with `form`, a text question with its default, the plan
// with yes, a confirmation whose title begins with a key of `answers` with
// its value, and every other confirmation with no, whatever their order.
// `on_event`, when set, sees every event before it is recorded, on the
// flow's own thread (so the flow waits while it acts). INSTALL_E2E_TRACE
// in the environment prints the events with their times.
class InstallJob : public ScriptedJob {
 public:
  explicit InstallJob(Json form, std::map<std::string, bool> answers = {})
      : form_(std::move(form)), answers_(std::move(answers)) {}
  void emit(Json event) override {
    if (std::getenv("INSTALL_E2E_TRACE")) {
      std::cerr << mono_now() << " " << event.value("t", "") << " " << event.value("text", "");
      if (event.value("t", "") == "progress") {
        std::cerr << event.value("label", "") << " " << event.value("done", 0LL);
      }
      std::cerr << "\n";
    }
    if (on_event) on_event(event);
    ScriptedJob::emit(std::move(event));
  }
  std::pair<bool, Json> ask(Json question) override {
    if (stop) throw JobCancelled{};  // as the real job: a stopped job is asked nothing
    questions.push_back(question);
    if (question.value("kind", "") == "form") return {false, form_};
    if (question.value("kind", "") == "ask") return {false, question["default"]};
    const std::string title = question.value("title", "");
    for (const auto& [prefix, yes] : answers_) {
      if (starts_with(title, prefix)) return {false, Json(yes)};
    }
    return {false, Json(title == "开始安装？")};
  }
  // The questions whose title begins with `prefix`.
  std::vector<Json> asked(const std::string& prefix) const {
    std::vector<Json> out;
    for (const Json& q : questions) {
      if (starts_with(q.value("title", ""), prefix)) out.push_back(q);
    }
    return out;
  }
  bool has(const std::string& kind, const std::string& text) const {
    const std::vector<std::string> t = texts(kind);
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  // Whether some event of `kind` has a text beginning with `prefix`.
  bool has_prefix(const std::string& kind, const std::string& prefix) const {
    for (const std::string& t : texts(kind)) {
      if (starts_with(t, prefix)) return true;
    }
    return false;
  }

  std::function<void(const Json&)> on_event;

 private:
  Json form_;
  std::map<std::string, bool> answers_;
};

inline Json install_form(const std::string& dir, int port) {
  return Json{{"dir", dir}, {"port", std::to_string(port)}, {"xmx", ""}};
}

// Takes every trace of an installation of `product` in `dir` off the host:
// the unit and its drop-in, its processes, the folder and the staged
// packages, so that a test meets a server that never had it.
inline void remove_install(const std::string& host, const std::string& product,
                           const std::string& dir) {
  // The pattern's first character in brackets keeps pkill from matching
  // the command line of the shell that runs it.
  const std::string unit = "/etc/systemd/system/" + product + ".service";
  bench::on_host(host, "if command -v systemctl >/dev/null; then systemctl stop " + product +
                           "; systemctl disable " + product + "; rm -rf " + unit + " " + unit +
                           ".d; systemctl daemon-reload; fi; pkill -f '[" + dir.substr(0, 1) + "]" +
                           dir.substr(1) + "/" + product + ".jar'; rm -rf " + dir +
                           " /root/.ondrix-staging /home/*/.ondrix-staging; true");
}

// Shortens the waits of the test clock for one scope.
struct TimeScale {
  explicit TimeScale(double s) { set_time_scale(s); }
  ~TimeScale() { set_time_scale(1); }
};

// `<out>/<zip's name>`: the fake product's zip with `mb` MiB of random
// bytes added as `<top>/lib/bulk.bin` (stored, so the package is about
// that much larger), a file the product never reads. Returns the path.
inline std::filesystem::path bulk_package(const std::filesystem::path& zip,
                                          const std::filesystem::path& out, int mb) {
  namespace fs = std::filesystem;
  const std::string stem = zip.stem().string();  // <key>-<version>, the top folder
  const fs::path work = out / ("bulk-" + stem);
  fs::create_directories(work / stem / "lib");
  const fs::path dest = out / zip.filename();
  int rc = 0;
  const std::string log =
      bench::sh("cp " + shell_quote(zip.string()) + " " + shell_quote(dest.string()) +
                    " && head -c " + std::to_string(mb) + "M /dev/urandom > " +
                    shell_quote((work / stem / "lib" / "bulk.bin").string()) + " && cd " +
                    shell_quote(work.string()) + " && zip -q -0 " + shell_quote(dest.string()) +
                    " " + shell_quote(stem + "/lib/bulk.bin") + " 2>&1",
                &rc);
  if (rc != 0) {
    std::cerr << "bulk package failed: " << log << "\n";
    std::abort();
  }
  fs::remove_all(work);
  return dest;
}

}  // namespace ondrix
