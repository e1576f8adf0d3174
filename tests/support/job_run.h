// A job handler run on a worker thread the way the job runner runs it,
// against a real Job; the test thread follows its events through the job's
// long poll, as the page does, and can press stop.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/output.h"
#include "core/text.h"
#include "service/job.h"

namespace ondrix {

class JobRun {
 public:
  explicit JobRun(std::function<Json()> fn) {
    worker_ = std::thread([this, fn] {
      CurrentJobScope scope(&job_);
      try {
        result = fn();
      } catch (const DeployError& e) {
        error = e.what();
        hint = e.hint();
      } catch (const std::exception& e) {
        error = std::string("unexpected: ") + e.what();
      } catch (const JobCancelled&) {
        error = "已取消";
      }
      job_.finish(!error, result, error, hint);
    });
  }
  ~JobRun() {
    job_.cancel();
    if (worker_.joinable()) worker_.join();
  }
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  void stop() { job_.cancel(); }
  // Follows the events until `done` holds or `seconds` pass; whether it held.
  bool follow(const std::function<bool()>& done, double seconds) {
    const double until = mono_now() + seconds;
    while (!done()) {
      if (mono_now() > until) return false;
      Json snap = job_.snapshot(next_, 0.5);
      for (const Json& e : snap["events"]) events.push_back({e, mono_now()});
      next_ = snap["next"].get<long long>();
      finished_ = snap["done"].get<bool>();
      skipped += snap["skipped"].get<long long>();
      most = std::max(most, snap["events"].size());
      if (pause > 0) usleep(pause);
    }
    return true;
  }
  // Until the worker has returned.
  bool wait(double seconds) {
    bool ok = follow([this] { return finished_; }, seconds);
    if (ok) worker_.join();
    return ok;
  }
  // Whether the job's end has reached the poll.
  bool done() const { return finished_; }

  std::vector<std::string> texts(const std::string& t) const {
    std::vector<std::string> out;
    for (const auto& [e, at] : events) {
      if (e.value("t", "") == t) out.push_back(e.value("text", ""));
    }
    return out;
  }
  // How many lines of kind `t` begin with `prefix`.
  size_t count(const std::string& t, const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& s : texts(t)) n += starts_with(s, prefix);
    return n;
  }
  // The lines of kind `t` that begin with `prefix`, that prefix removed.
  std::vector<std::string> lines_of(const std::string& t, const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& text : texts(t)) {
      if (starts_with(text, prefix)) out.push_back(text.substr(prefix.size()));
    }
    return out;
  }
  // mono_now() when the first event of kind `t` with this text arrived.
  std::optional<double> arrival(const std::string& t, const std::string& text) const {
    for (const auto& [e, at] : events) {
      if (e.value("t", "") == t && e.value("text", "") == text) return at;
    }
    return std::nullopt;
  }

  std::vector<std::pair<Json, double>> events;  // with mono_now() at arrival
  long long skipped = 0;                        // events dropped before a poll fetched them
  size_t most = 0;                              // the most events one poll brought
  useconds_t pause = 0;                         // between polls: a page slower than the job
  Json result;
  std::optional<std::string> error, hint;

 private:
  Job job_{"j", "test", Json::object()};
  std::thread worker_;
  long long next_ = 0;
  bool finished_ = false;
};

}  // namespace ondrix
