// A JobChannel for tests: records every event and answers questions from a
// queue (first in, first out). An empty queue answers "cancelled".
#pragma once

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/output.h"

namespace ondrix {

class ScriptedJob : public JobChannel {
 public:
  struct Answer {
    bool cancelled = false;
    Json value;
  };

  void emit(Json event) override {
    std::lock_guard<std::mutex> lock(mu_);
    events.push_back(std::move(event));
  }
  std::pair<bool, Json> ask(Json question) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop) throw JobCancelled{};
    questions.push_back(question);
    if (answers.empty()) return {true, Json()};
    Answer a = answers.front();
    answers.pop_front();
    return {a.cancelled, a.value};
  }
  bool cancel_requested() const override { return stop; }

  void answer(Json value) { answers.push_back({false, std::move(value)}); }
  void cancel_next() { answers.push_back({true, Json()}); }

  // Texts of events of kind `t`, in order.
  std::vector<std::string> texts(const std::string& t) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.value("t", "") == t) out.push_back(e.value("text", ""));
    }
    return out;
  }

  std::vector<Json> events;
  std::vector<Json> questions;
  std::deque<Answer> answers;
  bool stop = false;

 private:
  std::mutex mu_;
};

}  // namespace ondrix
