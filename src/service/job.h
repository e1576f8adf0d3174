// Jobs and the application hub.
//
// A Job is one operation started from the page. Its handler runs on a worker
// thread of its own, reports through the output functions of core/output.h
// (which reach the Job through the thread-local slot, see CurrentJobScope)
// and may block in ask() until the page answers. The page follows it by
// long-polling snapshot().
//
// The App is the hub: one per process. It owns the host store, the Ctx
// handed to every handler, the job table and the session token, and makes
// sure that at most one job runs at a time.
//
// Threads: request threads call snapshot/answer/cancel and App::start_job;
// the job's worker calls emit/ask and, through App::run, finish; the
// watchdog reads App::current(), Job::done(), has_question() and
// last_poll(). Each Job's mutex guards its events, question, answer and
// outcome; the App's mutex guards the job table and `current`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/output.h"
#include "core/thread_annotations.h"
#include "hosts/ctx.h"

namespace ondrix {

class Job : public JobChannel {
 public:
  static constexpr size_t MAX_EVENTS = 4000;

  Job(std::string id, std::string kind, Json params);

  const std::string& id() const { return id_; }
  const std::string& kind() const { return kind_; }
  const Json& params() const { return params_; }

  // JobChannel: called on the worker thread by the output functions.
  // Appends one event; beyond MAX_EVENTS the oldest are dropped down to
  // MAX_EVENTS / 2 and `base` grows accordingly.
  void emit(Json event) override;
  // Poses `question` (members with null values left out, `qid` added) and
  // blocks until it is answered; throws JobCancelled once the job is stopped
  // (at once when it already was). Runs the thread's wait hooks
  // (core/output.h) every half second while it waits.
  std::pair<bool, Json> ask(Json question) override;
  bool cancel_requested() const override { return cancel_flag_.load(); }
  // Waits while `ahead` or more events lie beyond the furthest point a
  // snapshot has handed out; runs the wait hooks every half second.
  void wait_for_reader(size_t ahead) override;

  // Accepts an answer only for the pending question with exactly `qid`.
  bool answer(const std::string& qid, Json value, bool cancelled);
  // Sets the stop flag (never cleared) and wakes every waiter.
  void cancel();
  // Ends the job; clears any pending question. Called by App::run only.
  void finish(bool ok, Json result, std::optional<std::string> error,
              std::optional<std::string> hint);

  // The JobSnapshot from absolute event index `since` on. Waits up to
  // `wait_seconds` when there is nothing new and the job is not done; any
  // change to the job ends the wait early. Sets last_poll. Beyond the
  // JobSnapshot's members, `skipped` counts the events from `since` on that
  // were dropped before this poll could fetch them (0 when none): `events`
  // then begins that many events later.
  Json snapshot(long long since, double wait_seconds = 1.0);

  bool done() const;
  bool has_question() const;
  // mono_now() of the last snapshot (creation time at first).
  double last_poll() const { return last_poll_.load(); }

 private:
  // The answer to question `qid` once it is there (the question is then
  // cleared); throws JobCancelled when the job was stopped.
  std::optional<std::pair<bool, Json>> take_answer(const std::string& qid) REQUIRES(mu_);

  const std::string id_;
  const std::string kind_;
  const Json params_;

  mutable Mutex mu_;
  std::condition_variable_any cond_;
  std::deque<Json> events_ GUARDED_BY(mu_);
  long long base_ GUARDED_BY(mu_) = 0;
  // The furthest `next` a snapshot has handed out.
  long long fetched_ GUARDED_BY(mu_) = 0;
  bool done_ GUARDED_BY(mu_) = false;
  std::optional<bool> ok_ GUARDED_BY(mu_);
  Json result_ GUARDED_BY(mu_);
  std::optional<std::string> error_ GUARDED_BY(mu_);
  std::optional<std::string> hint_ GUARDED_BY(mu_);
  Json question_ GUARDED_BY(mu_);  // null when none
  struct Answer {
    std::string qid;
    bool cancelled;
    Json value;
  };
  std::optional<Answer> answer_ GUARDED_BY(mu_);
  int qseq_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> cancel_flag_{false};
  std::atomic<double> last_poll_;
};

// 24 random bytes in URL-safe Base64 without padding (32 characters).
std::string new_session_token();
// The first 12 hex digits of a random version-4 UUID.
std::string new_job_id();
// Constant-time comparison of two texts (false when either is empty).
bool token_equal(const std::string& given, const std::string& expected);

class Store;

// One kind of job the App can start. A kind without a handler is known by
// name and title only; starting it fails as an unknown kind.
struct JobKind {
  std::string kind;
  std::string title;  // the Chinese title in the session log
  JobHandler handler;
};
using JobTable = std::vector<JobKind>;

// Adds `kind` to `table`, replacing a kind of the same name in place.
void set_job_kind(JobTable& table, JobKind kind);

class App {
 public:
  // Takes ownership of the loaded store and the table of job kinds; draws
  // the session token and the page key.
  App(std::unique_ptr<Store> store, JobTable kinds);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The new job, or nullptr while a job runs. Throws DeployError
  // "未知任务：%s" for a kind without a handler. Keeps every job among the
  // 20 most recent and every unfinished one; older finished ones are dropped.
  std::shared_ptr<Job> start_job(const std::string& kind, const Json& params);
  // The running job's id, or nullopt.
  std::optional<std::string> busy() const;
  // Removes server `name` from the store unless a job runs (false then); no
  // job starts until it is done, so a job can never open a server that is
  // being deleted. A name without a record removes nothing and succeeds.
  bool remove_host(const std::string& name);
  // nullptr when no job has this id (any more).
  std::shared_ptr<Job> job(const std::string& id) const;
  std::shared_ptr<Job> current() const;
  // Ids in the table, oldest first.
  std::vector<std::string> job_ids() const;

  Store& store() { return *store_; }
  Ctx& ctx() { return ctx_; }
  const std::string& token() const { return token_; }
  // A second random value, carried by the page's cookie: it opens the page
  // and nothing else. Cookies ignore the port, so the cookie reaches every
  // server on 127.0.0.1 that the browser visits.
  const std::string& page_key() const { return page_key_; }

  // Called by every authenticated API request.
  void beat();
  double last_beat() const { return last_beat_.load(); }

  std::atomic<int> port{0};
  // Path of the last downloaded new version of the assistant, if any.
  std::optional<std::string> tool_download() const;
  void set_tool_download(std::string path);
  // Ends the process in order; set by start-up, used by POST /api/shutdown
  // and the watchdog. Never returns.
  std::function<void()> shutdown;

  // The worker-thread body: runs the handler and records the outcome.
  void run(const std::shared_ptr<Job>& job);

 private:
  const JobKind* find_kind(const std::string& kind) const;

  std::unique_ptr<Store> store_;
  const JobTable kinds_;
  Ctx ctx_;
  const std::string token_;
  const std::string page_key_;
  std::atomic<double> last_beat_;

  // Held while a job starts and while a server is removed; taken before mu_.
  Mutex start_mu_;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<Job>> jobs_ GUARDED_BY(mu_);  // creation order
  std::shared_ptr<Job> current_ GUARDED_BY(mu_);
  std::optional<std::string> tool_download_ GUARDED_BY(mu_);
};

// A readable name for the dynamic type of `e` (demangled).
std::string failure_kind(const std::exception& e);

}  // namespace ondrix
