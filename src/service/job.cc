#include "service/job.h"

#include <cxxabi.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <ios>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "hosts/store.h"
#include "remote/idle_connections.h"

namespace ondrix {

namespace {

std::string random_bytes(size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no secure random source");
  }
  return b;
}

// Members whose value is absent are left out of a question record.
Json without_nulls(const Json& q) {
  Json out = Json::object();
  if (!q.is_object()) return out;
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (!it.value().is_null()) out[it.key()] = it.value();
  }
  return out;
}

// The job's opening line leaves out every parameter whose name holds
// "pass", at any depth: the jump hosts of a server form carry their own
// passwords inside a list.
Json without_pass(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key().find("pass") == std::string::npos) out[it.key()] = without_pass(it.value());
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(without_pass(e));
    return out;
  }
  return v;
}

Json loggable_params(const Json& params) {
  return params.is_object() ? without_pass(params) : Json::object();
}

bool is_connection_failure(const std::exception& e) {
  // Operating-system I/O and socket errors (std::ios_base::failure is a
  // system_error too), broken streams and SSH protocol failures.
  return dynamic_cast<const ConnectionError*>(&e) || dynamic_cast<const std::system_error*>(&e);
}

}  // namespace

std::string failure_kind(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && readable ? readable : mangled;
  std::free(readable);
  if (starts_with(name, "ondrix::")) name = name.substr(8);
  return name;
}

std::string new_session_token() {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw = random_bytes(24);
  std::string out;
  out.reserve(32);
  for (size_t i = 0; i < raw.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(raw[i]) << 16) |
                 (static_cast<unsigned char>(raw[i + 1]) << 8) |
                 static_cast<unsigned char>(raw[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  return out;
}

std::string new_job_id() {
  static const char kHex[] = "0123456789abcdef";
  std::string raw = random_bytes(6);  // the UUID's first 48 bits are all random
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool token_equal(const std::string& given, const std::string& expected) {
  if (given.empty() || expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// ---------------------------------------------------------------- Job

Job::Job(std::string id, std::string kind, Json params)
    : id_(std::move(id)),
      kind_(std::move(kind)),
      params_(params.is_object() ? std::move(params) : Json::object()),
      last_poll_(mono_now()) {}

void Job::emit(Json event) {
  MutexLock lock(mu_);
  events_.push_back(std::move(event));
  if (events_.size() > MAX_EVENTS) {
    size_t drop = events_.size() - MAX_EVENTS / 2;
    events_.erase(events_.begin(), events_.begin() + static_cast<long>(drop));
    base_ += static_cast<long long>(drop);
  }
  cond_.notify_all();
}

void Job::wait_for_reader(size_t ahead) {
  while (true) {
    {
      MutexLock lock(mu_);
      if (cancel_flag_.load()) throw JobCancelled{};
      const long long held = base_ + static_cast<long long>(events_.size());
      if (held - fetched_ < static_cast<long long>(ahead)) return;
      cond_.wait_for(mu_, std::chrono::milliseconds(500));
      if (cancel_flag_.load()) throw JobCancelled{};
      if (base_ + static_cast<long long>(events_.size()) - fetched_ < static_cast<long long>(ahead))
        return;
    }
    // Outside the lock, as while a question waits.
    run_wait_hooks();
  }
}

std::pair<bool, Json> Job::ask(Json question) {
  // A stopped job never receives a question, so a stop is never read as "no".
  if (cancel_flag_.load()) throw JobCancelled{};
  std::string qid;
  {
    MutexLock lock(mu_);
    qid = "q" + std::to_string(++qseq_);
    question_ = without_nulls(question);
    question_["qid"] = qid;
    answer_.reset();
    cond_.notify_all();
  }
  while (true) {
    {
      MutexLock lock(mu_);
      if (auto got = take_answer(qid)) return std::move(*got);
      cond_.wait_for(mu_, std::chrono::milliseconds(500));
      if (auto got = take_answer(qid)) return std::move(*got);
    }
    // Outside the lock: the job's SSH connection answers its server's
    // keepalives while the operator thinks.
    run_wait_hooks();
  }
}

std::optional<std::pair<bool, Json>> Job::take_answer(const std::string& qid) {
  if (answer_ && answer_->qid == qid) {
    std::pair<bool, Json> got{answer_->cancelled, std::move(answer_->value)};
    question_ = Json();
    answer_.reset();
    cond_.notify_all();
    return got;
  }
  if (cancel_flag_.load()) {
    question_ = Json();
    cond_.notify_all();
    throw JobCancelled{};
  }
  return std::nullopt;
}

bool Job::answer(const std::string& qid, Json value, bool cancelled) {
  MutexLock lock(mu_);
  if (question_.is_null() || question_.value("qid", "") != qid) return false;
  if (answer_ && answer_->qid == qid) return false;  // answered already, not yet taken
  answer_ = Answer{qid, cancelled, std::move(value)};
  cond_.notify_all();
  return true;
}

void Job::cancel() {
  cancel_flag_.store(true);
  MutexLock lock(mu_);
  cond_.notify_all();
}

void Job::finish(bool ok, Json result, std::optional<std::string> error,
                 std::optional<std::string> hint) {
  MutexLock lock(mu_);
  done_ = true;
  ok_ = ok;
  result_ = std::move(result);
  error_ = std::move(error);
  hint_ = std::move(hint);
  question_ = Json();
  answer_.reset();
  cond_.notify_all();
}

Json Job::snapshot(long long since, double wait_seconds) {
  last_poll_.store(mono_now());
  MutexLock lock(mu_);
  const long long asked = since < 0 ? 0 : since;
  if (since < base_) since = base_;
  long long next = base_ + static_cast<long long>(events_.size());
  if (since >= next && !done_ && wait_seconds > 0) {
    // Any notification ends the wait: a new event, a question posed,
    // answered or withdrawn, a stop, the end of the job.
    cond_.wait_for(mu_, std::chrono::duration<double>(wait_seconds));
  }
  if (since < base_) since = base_;
  next = base_ + static_cast<long long>(events_.size());
  // The page has seen what this snapshot holds only when it goes out, which
  // may be up to a whole wait after the request came in.
  last_poll_.store(mono_now());
  Json evs = Json::array();
  for (long long i = since; i < next; ++i) evs.push_back(events_[static_cast<size_t>(i - base_)]);
  if (next > fetched_) {
    fetched_ = next;
    cond_.notify_all();  // a worker held back for the page goes on
  }
  Json snap = Json::object();
  snap["events"] = std::move(evs);
  snap["next"] = next;
  snap["skipped"] = since > asked ? since - asked : 0;
  snap["done"] = done_;
  snap["ok"] = ok_ ? Json(*ok_) : Json();
  snap["result"] = done_ && ok_.value_or(false) ? result_ : Json();
  snap["error"] = error_ ? Json(*error_) : Json();
  snap["hint"] = hint_ ? Json(*hint_) : Json();
  // An answered question is no longer shown, even in the moment before the
  // worker takes the answer, so a page never renders it twice.
  bool answered = answer_ && !question_.is_null() && question_.value("qid", "") == answer_->qid;
  snap["question"] = answered ? Json() : question_;
  snap["cancelled"] = done_ && error_ && *error_ == "已取消";
  return snap;
}

bool Job::done() const {
  MutexLock lock(mu_);
  return done_;
}

bool Job::has_question() const {
  MutexLock lock(mu_);
  return !question_.is_null();
}

// ---------------------------------------------------------------- App

void set_job_kind(JobTable& table, JobKind kind) {
  for (auto& k : table) {
    if (k.kind == kind.kind) {
      k = std::move(kind);
      return;
    }
  }
  table.push_back(std::move(kind));
}

App::App(std::unique_ptr<Store> store, JobTable kinds)
    : store_(std::move(store)),
      kinds_(std::move(kinds)),
      ctx_{*store_},
      token_(new_session_token()),
      page_key_(new_session_token()),
      last_beat_(mono_now()) {}

App::~App() = default;

const JobKind* App::find_kind(const std::string& kind) const {
  for (const auto& k : kinds_) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

void App::beat() { last_beat_.store(mono_now()); }

std::optional<std::string> App::busy() const {
  MutexLock lock(mu_);
  if (current_ && !current_->done()) return current_->id();
  return std::nullopt;
}

std::shared_ptr<Job> App::job(const std::string& id) const {
  MutexLock lock(mu_);
  for (const auto& j : jobs_) {
    if (j->id() == id) return j;
  }
  return nullptr;
}

std::shared_ptr<Job> App::current() const {
  MutexLock lock(mu_);
  return current_;
}

std::vector<std::string> App::job_ids() const {
  MutexLock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& j : jobs_) ids.push_back(j->id());
  return ids;
}

std::optional<std::string> App::tool_download() const {
  MutexLock lock(mu_);
  return tool_download_;
}

void App::set_tool_download(std::string path) {
  MutexLock lock(mu_);
  tool_download_ = std::move(path);
}

namespace {
std::string unexpected_failure_hint() {
  auto p = LOG().path();
  return strprintf("请检查网络后重试；仍有问题请把本地日志 %s 发给技术支持",
                   p ? p->string().c_str() : "");
}
}  // namespace

std::shared_ptr<Job> App::start_job(const std::string& kind, const Json& params) {
  const JobKind* known = find_kind(kind);
  if (!known || !known->handler) throw DeployError("未知任务：" + kind);
  MutexLock starting(start_mu_);
  std::shared_ptr<Job> job;
  {
    MutexLock lock(mu_);
    if (current_ && !current_->done()) return nullptr;
    job = std::make_shared<Job>(new_job_id(), kind, params.is_object() ? params : Json::object());
    jobs_.push_back(job);
    current_ = job;
    constexpr size_t kKeep = 20;
    if (jobs_.size() > kKeep) {
      size_t older = jobs_.size() - kKeep;
      std::vector<std::shared_ptr<Job>> kept;
      for (size_t i = 0; i < jobs_.size(); ++i) {
        if (i < older && jobs_[i]->done()) continue;
        kept.push_back(jobs_[i]);
      }
      jobs_ = std::move(kept);
    }
  }
  try {
    std::thread([this, job] { run(job); }).detach();
  } catch (const std::system_error& e) {
    // Without a worker the job would stay "running" for good and block every
    // later job and the quit button; end it as a failure instead.
    LOG().write(std::string("  [任务] 无法启动任务线程：") + e.what());
    job->finish(false, Json(), "意外错误：std::system_error: " + std::string(e.what()),
                unexpected_failure_hint());
  }
  return job;
}

bool App::remove_host(const std::string& name) {
  MutexLock starting(start_mu_);
  if (busy()) return false;
  store_->remove(name);
  IdleConnections::instance().drop(name);
  return true;
}

void App::run(const std::shared_ptr<Job>& job) {
  CurrentJobScope scope(job.get());
  const JobKind* kind = find_kind(job->kind());
  try {
    // Inside the try: a failure here must still end the job, or it would
    // stay running for good (and take the process down with it).
    LOG().write("\n##### 任务：" + kind->title + " " +
                mask(dump_json(loggable_params(job->params()))));
    Json result = kind->handler(ctx_, job->params());
    // The page's "在文件夹中显示" shows the assistant that was fetched last.
    if (job->kind() == "download_tool" && result.is_object() && result.contains("path")) {
      set_tool_download(json_text(result["path"]));
    }
    job->finish(true, result.is_null() ? Json::object() : std::move(result), std::nullopt,
                std::nullopt);
    LOG().write("##### 任务完成");
  } catch (const JobCancelled&) {
    job->finish(false, Json(), "已取消", std::nullopt);
    LOG().write("##### 任务已取消");
  } catch (const UserAbort&) {
    job->finish(false, Json(), "已取消", std::nullopt);
    LOG().write("##### 任务已取消");
  } catch (const DeployError& e) {
    // A failure may quote server output, which can hold a hidden text by
    // chance; the page and the log must not show it.
    std::string error = hide_secrets(e.what());
    std::optional<std::string> hint;
    if (e.hint()) hint = hide_secrets(*e.hint());
    job->finish(false, Json(), error, hint);
    LOG().write("##### 任务失败：" + error);
  } catch (const std::exception& e) {
    std::string kind = failure_kind(e);
    std::string what = hide_secrets(e.what());
    LOG().write("##### 任务出错：" + kind + ": " + what);
    std::string error = is_connection_failure(e) ? std::string("与服务器的连接中断了")
                                                 : "意外错误：" + kind + ": " + what;
    job->finish(false, Json(), error, unexpected_failure_hint());
  } catch (...) {
    LOG().write("##### 任务出错：未知的异常");
    job->finish(false, Json(), std::string("意外错误：unknown: "), unexpected_failure_hint());
  }
}

}  // namespace ondrix
