// How operations report and ask. Deep code calls these free functions; they
// find the calling thread's job through one thread-local slot that the job
// runner sets, so no job is passed around. From a thread without a job,
// output reaches only the session log and questions fail.
//
// Every report is also written to the session log; "live" and "progress"
// events never are. Questions block the calling (worker) thread until the
// page answers or the job is stopped (then JobCancelled is thrown).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace ondrix {

// What a running job offers to the output functions. Implemented by the
// job hub; tests may provide their own.
class JobChannel {
 public:
  virtual ~JobChannel() = default;
  // Appends one JobEvent.
  virtual void emit(Json event) = 0;
  // Poses a question (without `qid`); returns (cancelled, value). Throws
  // JobCancelled when the job is stopped.
  virtual std::pair<bool, Json> ask(Json question) = 0;
  virtual bool cancel_requested() const = 0;
  // Holds the worker while the page has `ahead` or more events of this job
  // still to fetch, so that output faster than the page keeps the events it
  // has not seen; throws JobCancelled when the job is stopped. A channel
  // that nobody polls returns at once.
  virtual void wait_for_reader(size_t ahead) { (void)ahead; }
};

// The job of the calling thread, or nullptr.
JobChannel* current_job();

// Sets the calling thread's job for the scope's lifetime. The scope starts
// with no hidden texts (below) and forgets its own when it ends.
class CurrentJobScope {
 public:
  explicit CurrentJobScope(JobChannel* job);
  ~CurrentJobScope();
  CurrentJobScope(const CurrentJobScope&) = delete;
  CurrentJobScope& operator=(const CurrentJobScope&) = delete;

 private:
  JobChannel* previous_;
  std::vector<std::string> previous_hidden_;
};

// Texts that must not show on the page or in the session log, such as a
// sudo password that a server command received: server output may hold the
// same letters by chance ("/opt/ondrix-report" for the password "ondrix"),
// and what the page and the log show of it would give the password away.
// Every event (and the display texts of a question) passes through
// hide_secrets, and so does each record of a server command; what code
// parses (command results, lines handed to a caller, answers, job results)
// is never rewritten. The texts belong to the calling thread's current
// CurrentJobScope (a thread outside any scope keeps its own).
void hide_secret(const std::string& text);
// The text with every hidden text replaced by "***", longer ones first.
std::string hide_secrets(std::string text);

// Throws JobCancelled when the calling thread's job has been asked to stop.
void check_cancel();

// Work the calling thread must go on doing while it blocks for the operator,
// such as keeping its SSH connection alive. Registered on the constructing
// thread for the object's lifetime; must be destroyed on that thread.
class WaitHook {
 public:
  explicit WaitHook(std::function<void()> tick);
  ~WaitHook();
  WaitHook(const WaitHook&) = delete;
  WaitHook& operator=(const WaitHook&) = delete;

 private:
  friend void run_wait_hooks();
  std::function<void()> tick_;
};

// Runs the calling thread's wait hooks, oldest first; what they throw is
// dropped. A JobChannel's ask() calls it at least once a second while it
// waits for an answer.
void run_wait_hooks();

// For output that may come faster than the page fetches it (a live log):
// waits while the current job's page has `ahead` or more events still to
// fetch (JobChannel::wait_for_reader). Returns at once without a job.
void wait_for_page(size_t ahead);

// Appends the event to the current job (if any) and writes its log line
// through mask_token.
void emit_event(const Json& ev);

void step(const std::string& msg);
void ok(const std::string& msg);
void warn(const std::string& msg);
void fail(const std::string& msg);
void info(const std::string& msg);
// Trims the text; nothing happens when it is empty. Non-text values are
// converted (`out(42)` gives "42").
void out(const Json& msg = Json());
// One line of server output: ANSI escapes and trailing white space removed.
void logline(const std::string& msg);
void kv(const std::string& title, const std::vector<std::pair<std::string, std::string>>& items);
// A status line that later calls with the same id replace; "" removes it.
void live(const std::string& lid, const std::string& text);

std::string strip_ansi(const std::string& s);

struct AskOptions {
  std::string default_value;
  // Returns an error text for an unacceptable answer, "" to accept.
  std::function<std::string(const std::string&)> validator;
  bool allow_empty = false;
  Json detail;  // null, a text, or a list of texts
  std::string placeholder;
};
std::string ask(const std::string& prompt, const AskOptions& opts = {});
std::string ask_secret(const std::string& prompt, const Json& detail = Json());
bool confirm(const std::string& prompt, bool default_yes = true, const Json& detail = Json(),
             bool danger = false);
bool confirm_typed(const std::string& prompt, const std::string& word, const Json& detail = Json());

struct ChoiceOption {
  std::string label;
  Json value;
  std::string desc;
};
// `default_index` counts from 1. Returns the chosen value; nullopt when the
// question was cancelled and `allow_back` is on; throws UserAbort otherwise
// and for an unusable answer.
std::optional<Json> choose(const std::string& title, const std::vector<ChoiceOption>& options,
                           int default_index = 1, bool allow_back = true,
                           const Json& detail = Json());

struct FormField {
  std::string key;
  std::string label;
  std::string default_value;
  std::string placeholder;  // optional
  std::string help;         // optional
  std::string type;         // "", "number" or "checkbox"
};
// Field key -> trimmed text, in field order. `validate` returns an error text
// or "".
Json ask_form(const std::string& title, const std::vector<FormField>& fields,
              const std::function<std::string(const Json&)>& validate = nullptr,
              const Json& detail = Json());
// `_checked`: a ticked checkbox value ("1", "true", "yes", "on", any case,
// blanks around it allowed).
bool checked(const std::string& v);

// The path of an existing local regular file. `extra`, a record, adds its
// members to the question (what the page needs to judge the files it
// offers, such as the server's architecture for a JDK).
std::string ask_file(const std::string& title, const std::string& file_kind,
                     const std::string& label = "", const Json& detail = Json(),
                     const Json& extra = Json());

std::string human_size(double n);
std::string fmt_secs(double s);
std::string norm_path_input(const std::string& p);

// The page styles events by kind, so texts carry no terminal colours: these
// keep call sites readable and return their argument unchanged.
inline std::string bold(std::string s) { return s; }
inline std::string dim(std::string s) { return s; }
inline std::string cyan(std::string s) { return s; }
inline std::string green(std::string s) { return s; }
inline std::string yellow(std::string s) { return s; }
inline std::string red(std::string s) { return s; }

// A progress bar for a transfer or a long computation. Created on a job
// worker thread (or download code); not thread-safe itself.
class Progress {
 public:
  Progress(std::string label, long long total, long long start = 0);
  // A stop point: throws JobCancelled when the job was stopped. Emits at most
  // one event per 0.25 s unless forced or done >= total.
  void update(long long done, bool force = false);
  void finish();

  const std::string& id() const { return id_; }
  long long total = 1;
  long long start = 0;
  double t0 = 0;  // mono_now() at start
  double last = 0;
  long long done = 0;
  std::string label;

 private:
  std::string id_;
};

}  // namespace ondrix
