/*
 * Exercises jobs and the App with real threads: a test thread plays the page by calling
 * snapshot(), answer() and cancel(), while a worker thread emits events or blocks in a question.
 * The App tests share a fixture that gives each test its own directory, log, store and a small
 * table of kinds whose handlers wait, succeed or fail on request. The rest checks tokens, masking
 * of logged addresses, upload names and the order in which ways of opening a browser are tried.
 * Time limits are upper bounds for loaded machines, so most waits poll a condition instead of
 * relying on one sleep.
 */
#include "service/job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "hosts/store.h"
#include "service/api.h"
#include "service/browser.h"

namespace fs = std::filesystem;

// Fault injection for the whole test binary: while armed, an allocation of
// kHugeAllocation bytes or more fails on every thread but the arming one.
// Under AddressSanitizer its own allocator stays in place and the tests
// that need this are skipped.
namespace {
// 64 << 20 is 67,108,864 bytes (64 MiB), far above what the other allocations of an armed test
// need.
constexpr size_t kHugeAllocation = size_t{64} << 20;
std::atomic<bool> g_fail_huge{false};
// The arming thread is exempt because start_job() needs its own copy of the parameters before the
// worker exists; only copies made on other threads are to fail.
std::atomic<std::thread::id> g_armed_by{};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// Out of line, so that the compiler never pairs an inlined malloc with a
// delete expression.
__attribute__((noinline)) void* operator new(size_t n) {
  if (n >= kHugeAllocation && g_fail_huge.load() &&
      std::this_thread::get_id() != g_armed_by.load()) {
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhausted memory, so a request for 0 bytes
  // asks for 1.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free; the compiler may pick the sized form.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace ondrix {
namespace {

// The text is the event's own number, so a test can tell from the content which absolute index it
// received.
Json info_event(int i) {
  Json ev = Json::object();
  ev["t"] = "info";
  ev["text"] = std::to_string(i);
  return ev;
}

double since(double t0) { return mono_now() - t0; }

TEST(Job, KeepsAtMostMaxEventsAndDropsToHalf) {
  Job job("j", "k", Json::object());
  // Events 0 to 4000 are emitted. The last one makes 4001, one over the limit, so the oldest 2001
  // go and 2000 remain: `base` is 2001 and `next` is 2001 + 2000 = 4001.
  for (int i = 0; i < 4001; ++i) job.emit(info_event(i));
  Json snap = job.snapshot(0, 0);
  EXPECT_EQ(snap["next"], 4001);
  ASSERT_EQ(snap["events"].size(), 2000u);
  EXPECT_EQ(snap["events"][0]["text"], "2001");
  EXPECT_EQ(snap["events"][1999]["text"], "4000");
  // A cursor inside the retained range gets exactly what follows it.
  Json tail = job.snapshot(3998, 0);
  // Indexes 3998, 3999 and 4000 remain from the cursor on.
  ASSERT_EQ(tail["events"].size(), 3u);
  EXPECT_EQ(tail["events"][0]["text"], "3998");
}

TEST(Job, SnapshotCountsTheEventsDroppedBeforeThePollGotThem) {
  Job job("j", "k", Json::object());
  for (int i = 0; i < 4001; ++i) job.emit(info_event(i));
  // With `base` at 2001 the count is 2001 minus the cursor, and never below 0: cursor 1500 gives
  // 501, cursor 2001 is the first event still held and gives 0, and so does 9000, which lies past
  // the end.
  EXPECT_EQ(job.snapshot(0, 0)["skipped"], 2001);
  EXPECT_EQ(job.snapshot(1500, 0)["skipped"], 501);
  EXPECT_EQ(job.snapshot(2001, 0)["skipped"], 0);
  EXPECT_EQ(job.snapshot(3000, 0)["skipped"], 0);
  EXPECT_EQ(job.snapshot(9000, 0)["skipped"], 0);
}

TEST(Job, AWorkerHeldForThePageLosesNothingOfAFastStream) {
  // 50 000 events through a page that fetches in bites with pauses: the
  // worker waits whenever 1000 are unfetched, so the page gets every one,
  // in order, and the job never holds more than it may.
  Job job("j", "k", Json::object());
  constexpr int kLines = 50000;
  std::thread worker([&] {
    // wait_for_page() takes no job; it finds this one through the thread-local slot that the scope
    // fills for the worker thread.
    CurrentJobScope scope(&job);
    for (int i = 0; i < kLines; ++i) {
      wait_for_page(1000);
      job.emit(info_event(i));
    }
    // Finishing after the last emit means that a snapshot which reports `done` also carries the
    // final events, so the loop below may stop at it.
    job.finish(true, Json::object(), std::nullopt, std::nullopt);
  });
  long long next = 0;
  int expect = 0;
  bool gap = false;
  for (int poll = 0;; ++poll) {
    Json snap = job.snapshot(next, 1.0);
    gap = gap || snap["skipped"] != 0;
    for (const Json& e : snap["events"]) {
      if (e["text"] != std::to_string(expect)) gap = true;
      ++expect;
    }
    // Passing `next` back as the cursor keeps the polls gapless, and each snapshot also moves the
    // furthest fetched point on, which is what releases the worker.
    next = snap["next"].get<long long>();
    if (snap["done"].get<bool>()) break;
    // The pause on every seventh poll lets the worker run up to its limit of 1000 unfetched
    // events, so that it really has to wait.
    if (poll % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  worker.join();
  EXPECT_FALSE(gap);
  EXPECT_EQ(expect, kLines);
}

TEST(Job, AWorkerHeldForThePageEndsWithTheStop) {
  Job job("j", "k", Json::object());
  std::atomic<bool> stopped{false};
  std::atomic<int> emitted{0};
  std::thread worker([&] {
    CurrentJobScope scope(&job);
    try {
      // The loop has no end of its own: only the JobCancelled that a stop raises in the worker
      // leaves it.
      for (int i = 0;; ++i) {
        wait_for_page(10);
        job.emit(info_event(i));
        ++emitted;
      }
    } catch (const JobCancelled&) {
      stopped = true;
    }
  });
  // Counted on the worker's side, since every snapshot is a fetch that lets
  // it go on. A loaded machine may be slow to get there, never further.
  auto reaches = [&](int n) {
    // Waits up to 10 s for the count to arrive. The further 200 ms after it give a worker that
    // ignored its limit time to overshoot, so the equality checks catch both too few and too many.
    for (double t0 = mono_now(); emitted < n && since(t0) < 10;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return emitted.load();
  };
  // Nobody polls: the worker stops at 10 unfetched events.
  EXPECT_EQ(reaches(10), 10);
  // This fetch hands out events 0 to 9 and moves the fetched point to 10. The worker may then go
  // on until 10 events lie beyond it, which is a total of 20.
  EXPECT_EQ(job.snapshot(0, 0)["next"], 10);
  EXPECT_EQ(reaches(20), 20) << "one fetch lets ten more come";
  EXPECT_EQ(job.snapshot(0, 0)["next"], 20);
  // The worker is blocked at 20 unfetched-limited events here, so the stop has to wake it out of
  // its wait; otherwise join() would hang.
  job.cancel();
  worker.join();
  EXPECT_TRUE(stopped);
}

TEST(Job, PollBeyondNextWaitsAndReturnsNothing) {
  Job job("j", "k", Json::object());
  job.emit(info_event(0));
  double t0 = mono_now();
  // Cursor 5 lies beyond the single event, so nothing counts as new and the whole 0.3 s passes.
  // `next` comes back as 1, not 5, which returns the caller to the true end of the stream.
  Json snap = job.snapshot(5, 0.3);
  EXPECT_GE(since(t0), 0.29);
  EXPECT_TRUE(snap["events"].empty());
  EXPECT_EQ(snap["next"], 1);
  EXPECT_FALSE(snap["done"]);
  EXPECT_TRUE(snap["question"].is_null());
}

TEST(Job, NewsWakesAWaitingPollAtOnce) {
  Job job("j", "k", Json::object());
  std::thread worker([&] {
    // The delay lets the poll below begin its wait first. Should the worker get there earlier, the
    // poll finds the event at once and the checks still hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    job.emit(info_event(7));
  });
  double t0 = mono_now();
  Json snap = job.snapshot(0, 5);
  worker.join();
  // Woken by the news, not by the end of its 5 s wait; a loaded machine
  // may take a while to run the worker at all.
  EXPECT_LT(since(t0), 2.5);
  ASSERT_EQ(snap["events"].size(), 1u);
}

TEST(Job, QuestionWakesPollAndAnswerIsAcceptedOnce) {
  Job job("j", "k", Json::object());
  // Written by the worker and read here only after join(), which makes the plain variable free of
  // a data race.
  std::pair<bool, Json> got;
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Json q = Json::object();
    q["kind"] = "confirm";
    q["title"] = "继续？";
    q["detail"] = nullptr;  // absent members are left out
    got = job.ask(q);
  });
  double t0 = mono_now();
  Json snap = job.snapshot(0, 5);
  EXPECT_LT(since(t0), 2.5);  // woken by the question, not by the end of the wait
  ASSERT_TRUE(snap["question"].is_object());
  EXPECT_EQ(snap["question"]["qid"], "q1");
  EXPECT_FALSE(snap["question"].contains("detail"));
  // The first question of a job is "q1", so an answer for any other id must be refused and leave
  // the question pending.
  EXPECT_FALSE(job.answer("q2", true, false));
  EXPECT_TRUE(job.answer("q1", true, false));
  EXPECT_FALSE(job.answer("q1", false, false));  // even before the worker took the first
  worker.join();
  EXPECT_FALSE(job.answer("q1", true, false));
  // The first member is the `cancelled` flag given to answer(), the second its value.
  EXPECT_FALSE(got.first);
  EXPECT_EQ(got.second, true);
  EXPECT_TRUE(job.snapshot(0, 0)["question"].is_null());
}

TEST(Job, StopWhilePendingClearsQuestionWithinHalfASecond) {
  Job job("j", "k", Json::object());
  bool cancelled = false;
  // No App and no finish() take part here, so it is ask() itself that must clear the question on
  // its way out with JobCancelled.
  std::thread worker([&] {
    try {
      job.ask(Json{{"kind", "ask"}, {"title", "x"}});
    } catch (const JobCancelled&) {
      cancelled = true;
    }
  });
  while (!job.has_question()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double t0 = mono_now();
  job.cancel();
  // The 2 s bound turns a question that never goes away into a failed check below instead of an
  // endless loop.
  while (job.has_question() && since(t0) < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(since(t0), 0.5);
  worker.join();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(job.answer("q1", true, false));
  // A stopped job never receives another question.
  EXPECT_THROW(job.ask(Json{{"kind", "ask"}}), JobCancelled);
}

// ------------------------------------------------------------ App

class AppTest : public ::testing::Test {
 protected:
  static JobTable kinds() {
    JobTable t;
    set_job_kind(t, {"t_wait", "等待", [](Ctx&, const Json& p) -> Json {
                       // Loops without throwing until the stop flag is set; check_cancel() then
                       // throws, so the job ends as cancelled and not with a null result.
                       while (!cancel_requested_or(p))
                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                       check_cancel();
                       return Json();
                     }});
    set_job_kind(t, {"t_quick", "快速", [](Ctx&, const Json&) -> Json { return Json{{"n", 1}}; }});
    // The `mode` parameter selects which exception leaves the handler. A mode without a branch,
    // such as "other", reaches the out_of_range at the end.
    set_job_kind(t, {"t_fail", "失败", [](Ctx&, const Json& p) -> Json {
                       std::string mode = p.value("mode", "");
                       if (mode == "deploy") throw DeployError("出错了", "这样做");
                       if (mode == "connection") throw ConnectionError("eof");
                       if (mode == "system")
                         throw std::system_error(EPIPE, std::generic_category(), "write");
                       if (mode == "abort") throw UserAbort();
                       if (mode == "hidden" || mode == "hidden_other") {
                         // A sudo password that the failure quotes by chance.
                         hide_secret("ondrix");
                         if (mode == "hidden_other") throw std::out_of_range("/opt/ondrix-report");
                         throw DeployError("找不到 /opt/ondrix-report", "查看 ondrix 的日志");
                       }
                       if (mode == "swallow") {
                         // An ordinary catch-all must not swallow a stop.
                         try {
                           while (true) {
                             check_cancel();
                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                           }
                         } catch (const std::exception&) {
                           // Reached only if the stop can be caught as a std::exception; the job
                           // would then succeed with this result.
                           return Json{{"swallowed", true}};
                         }
                       }
                       throw std::out_of_range("index 3");
                     }});
    return t;
  }
  // Reads the flag of the job in this thread's slot. A thread without a job yields false, and the
  // parameter plays no part.
  static bool cancel_requested_or(const Json&) {
    return current_job() && current_job()->cancel_requested();
  }

  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's store and log. Clearing the directory first removes what an earlier run with the
    // same id left behind.
    dir_ = fs::temp_directory_path() /
           ("ondrix-jobtest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The log is opened before the App exists, so that whatever a job writes lands in this test's
    // directory.
    LOG().open_in(dir_);
    app_ = std::make_unique<App>(std::make_unique<Store>(dir_), kinds());
  }
  void TearDown() override {
    // A test that ends early may leave a job running. It is stopped and awaited first, because its
    // worker still uses the App that is destroyed next; the log and directory go last.
    if (auto j = app_->current()) {
      j->cancel();
      wait_done(j);
    }
    app_.reset();
    LOG().close();
    fs::remove_all(dir_);
  }
  static void wait_done(const std::shared_ptr<Job>& j) {
    double t0 = mono_now();
    while (!j->done() && since(t0) < 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A fatal failure returns from this helper only; the calling test carries on after it.
    ASSERT_TRUE(j->done());
  }
  std::string log_text() {
    // Needs an open log, since path() is dereferenced unchecked.
    std::ifstream in(*LOG().path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, StartWhileBusyReturnsNothingAndKeepsCurrent) {
  auto first = app_->start_job("t_wait", Json::object());
  ASSERT_TRUE(first);
  EXPECT_EQ(app_->busy(), first->id());
  EXPECT_EQ(app_->start_job("t_quick", Json::object()), nullptr);
  EXPECT_EQ(app_->current(), first);
  first->cancel();
  wait_done(first);
  // By the time done() reads true the App must already be free. The tests that start one job right
  // after another depend on that order.
  EXPECT_FALSE(app_->busy());
  Json snap = first->snapshot(0, 0);
  EXPECT_EQ(snap["error"], "已取消");
  EXPECT_EQ(snap["cancelled"], true);
  EXPECT_EQ(snap["ok"], false);
}

TEST_F(AppTest, UnknownKindIsRefused) {
  try {
    app_->start_job("nope", Json::object());
    FAIL();
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(), "未知任务：nope");
  }
}

TEST_F(AppTest, TheTwentyFirstJobPrunesTheOldestFinished) {
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    // Each job is awaited before the next start, because start_job() gives nullptr while one runs
    // and an unfinished job is never dropped.
    auto j = app_->start_job("t_quick", Json::object());
    ASSERT_TRUE(j);
    wait_done(j);
    ids.push_back(j->id());
  }
  // 21 jobs ran and 20 stay, so ids[0] is gone and ids[1] has become the oldest.
  auto table = app_->job_ids();
  ASSERT_EQ(table.size(), 20u);
  EXPECT_EQ(table.front(), ids[1]);
  EXPECT_EQ(app_->job(ids[0]), nullptr);
  EXPECT_EQ(app_->job(ids[20])->snapshot(0, 0)["result"], (Json{{"n", 1}}));
}

TEST_F(AppTest, OutcomesBecomeErrorAndHint) {
  std::string log_path = LOG().path()->string();
  // The log path contains the test directory's name, and with it the word that the "hidden" modes
  // register as a secret. "hidden_other" still expects the path whole: the exception's text is
  // masked, this hint is not.
  std::string unexpected_hint =
      "请检查网络后重试；仍有问题请把本地日志 " + log_path + " 发给技术支持";
  struct Case {
    std::string mode;
    std::string error;
    Json hint;
  } cases[] = {
      {"deploy", "出错了", "这样做"},
      {"connection", "与服务器的连接中断了", unexpected_hint},
      {"system", "与服务器的连接中断了", unexpected_hint},
      {"abort", "已取消", nullptr},
      {"other", "意外错误：std::out_of_range: index 3", unexpected_hint},
      {"hidden", "找不到 /opt/***-report", "查看 *** 的日志"},
      {"hidden_other", "意外错误：std::out_of_range: /opt/***-report", unexpected_hint},
  };
  // The order of the cases matters: the two that register a secret come last, so the earlier texts
  // are compared before any masking of that word.
  for (const auto& c : cases) {
    auto j = app_->start_job("t_fail", Json{{"mode", c.mode}});
    ASSERT_TRUE(j);
    wait_done(j);
    Json snap = j->snapshot(0, 0);
    EXPECT_EQ(snap["ok"], false) << c.mode;
    EXPECT_EQ(snap["error"], c.error) << c.mode;
    EXPECT_EQ(snap["hint"], c.hint) << c.mode;
    EXPECT_TRUE(snap["result"].is_null()) << c.mode;
  }
  std::string log = log_text();
  EXPECT_NE(log.find("##### 任务失败：出错了"), std::string::npos);
  EXPECT_NE(log.find("##### 任务已取消"), std::string::npos);
  EXPECT_NE(log.find("std::out_of_range: index 3"), std::string::npos);
  EXPECT_NE(log.find("##### 任务失败：找不到 /opt/***-report"), std::string::npos);
  // Searches the entire log, including lines written before the secret was registered, so this
  // also fails if a hint with the log path was ever written there.
  EXPECT_EQ(log.find("ondrix"), std::string::npos);
}

TEST_F(AppTest, StopPassesThroughOrdinaryCatchAll) {
  auto j = app_->start_job("t_fail", Json{{"mode", "swallow"}});
  // Gives the worker time to enter its loop. A stop that comes sooner is still met inside the
  // handler's try block, because check_cancel() is the first call there.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  j->cancel();
  wait_done(j);
  EXPECT_EQ(j->snapshot(0, 0)["error"], "已取消");
}

TEST_F(AppTest, OpeningLineLeavesOutPassMembersAndMasks) {
  // Two protections are checked together: members holding a password or passphrase vanish with
  // their names, while "note" stays and only the value inside its text is masked.
  auto j = app_->start_job("t_quick", Json{{"host", "服务器一"},
                                           {"password", "hunter2"},
                                           {"key_passphrase", "pp"},
                                           {"note", "TOKEN=abc123"}});
  wait_done(j);
  std::string log = log_text();
  // The masking takes the rest of the word after TOKEN=, closing quote included.
  EXPECT_NE(log.find("\n##### 任务：快速 {\"host\":\"服务器一\",\"note\":\"TOKEN=***\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("##### 任务完成"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("abc123"), std::string::npos);

  // The jump hosts of a server form carry their secrets one level down.
  auto k = app_->start_job(
      "t_quick",
      Json{{"host", "h2"},
           {"jump",
            Json::array(
                {Json{{"host", "b1"}, {"password", "bastion-pw-1"}},
                 Json{{"host", "b2"}, {"auth", "key"}, {"key_passphrase", "bastion-pp-2"}}})}});
  wait_done(k);
  // Read again, since the text fetched above predates the second job.
  log = log_text();
  // "auth" with the value "key" is no secret and stays. It follows "host" as it was inserted,
  // where sorted members would put it first.
  EXPECT_NE(log.find(R"({"host":"h2","jump":[{"host":"b1"},{"host":"b2","auth":"key"}]})"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("bastion-pw-1"), std::string::npos);
  EXPECT_EQ(log.find("bastion-pp-2"), std::string::npos);
}

// The opening log line copies the parameters; when that fails (here: no
// memory for a copy) the job still ends with an error instead of ending the
// process.
TEST_F(AppTest, FailureInTheOpeningLineStillEndsTheJob) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the allocation fault needs the plain allocator";
#endif
  // Built before arming. A copy needs room for the terminator as well, so it asks for more than
  // kHugeAllocation and reaches the failing branch.
  Json params = {{"note", std::string(kHugeAllocation, 'x')}};
  // The thread id is stored before the flag, so no allocation can see the fault armed without
  // knowing whom to spare.
  g_armed_by = std::this_thread::get_id();
  g_fail_huge = true;
  auto j = app_->start_job("t_quick", params);
  ASSERT_TRUE(j);
  wait_done(j);
  // Disarmed only once the job is done, because the copy that has to fail is made on the worker
  // thread.
  g_fail_huge = false;
  Json snap = j->snapshot(0, 0);
  EXPECT_EQ(snap["ok"], false);
  // The type name and the exception's own message are the same text here, hence the repetition.
  EXPECT_EQ(snap["error"], "意外错误：std::bad_alloc: std::bad_alloc");
  EXPECT_FALSE(app_->busy());
}

// A job started while a server is being deleted waits for the deletion, so
// it never opens a server that is going away (nor brings it back). The
// store's hosts.tmp as a named pipe holds the deletion in its disk write.
TEST_F(AppTest, JobStartWaitsForAServerDeletion) {
  // Larger than a pipe's buffer (after the removal), so the deletion blocks
  // inside its write.
  app_->store().put("big", {{"host", "h"}, {"note", std::string(256 * 1024, 'n')}});
  app_->store().put("gone", {{"host", "h"}});
  // Checked before the pipe exists; a deletion that got as far as writing would otherwise block
  // with nobody reading.
  EXPECT_EQ(app_->remove_host("nobody"), true);
  ASSERT_EQ(::mkfifo((dir_ / "hosts.tmp").c_str(), 0600), 0);
  std::future<bool> deleting = std::async(std::launch::async, [this] {
    try {
      return app_->remove_host("gone");
    } catch (const std::system_error&) {
      return true;  // a pipe cannot be flushed to a disk; the removal was done
    }
  });
  // Opening a pipe for reading blocks until someone opens it for writing, so this line returns
  // only once the deletion has opened hosts.tmp.
  int fifo = ::open((dir_ / "hosts.tmp").c_str(), O_RDONLY);
  ASSERT_GE(fifo, 0);
  pollfd pfd{fifo, POLLIN, 0};
  // Readable data proves that the deletion is inside its write, and so holds the lock that
  // start_job() needs. Only now does a start show whether it waits.
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the deletion never wrote";
  std::future<std::shared_ptr<Job>> starting =
      std::async(std::launch::async, [this] { return app_->start_job("t_quick", Json::object()); });
  EXPECT_EQ(starting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "a job started in the middle of a deletion";
  char buf[65536];
  // Draining the pipe lets the blocked write go on; read() gives 0 once the writer has closed its
  // end.
  while (::read(fifo, buf, sizeof buf) > 0) {
  }
  ::close(fifo);
  EXPECT_TRUE(deleting.get());
  auto j = starting.get();
  ASSERT_TRUE(j);
  wait_done(j);
  // The pipe must be gone before the next put(), whose write to hosts.tmp would block without a
  // reader.
  fs::remove(dir_ / "hosts.tmp");
  // The record is gone from the store even when flushing the pipe failed with the system_error
  // accepted above.
  EXPECT_EQ(app_->store().get("gone"), std::nullopt);

  // While a job runs nothing is deleted.
  app_->store().put("kept", {{"host", "h"}});
  auto running = app_->start_job("t_wait", Json::object());
  EXPECT_FALSE(app_->remove_host("kept"));
  EXPECT_TRUE(app_->store().get("kept").has_value());
  running->cancel();
  wait_done(running);
  EXPECT_TRUE(app_->remove_host("kept"));
  EXPECT_EQ(app_->store().get("kept"), std::nullopt);
}

// ------------------------------------------------------------ tokens, names

TEST(Token, UrlSafeBase64Of24Bytes) {
  std::string a = new_session_token(), b = new_session_token();
  // 24 bytes are 8 groups of 3, each giving 4 characters: 32 with no padding to strip.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // The cast is needed because isalnum() is undefined for negative values, which a plain char may
  // hold.
  for (char c : a) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  EXPECT_TRUE(token_equal(a, a));
  EXPECT_FALSE(token_equal(a, b));
  EXPECT_FALSE(token_equal("", ""));
  // A correct prefix of 31 characters must not count as a match.
  EXPECT_FALSE(token_equal(a.substr(0, 31), a));
  std::string id = new_job_id();
  // In a UUID the version is the 13th hex digit, so the 12 used here are all random.
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The name is decoded once and compared exactly, case included: "%74" reads "t" and is masked, "T"
// and "tt" are not. The log keeps the name as it was sent, and a bare "t" gains "=***".
TEST(AccessLog, TokenParametersAreMaskedByTheirDecodedName) {
  struct Case {
    const char* target;
    const char* logged;
  } cases[] = {
      {"/?t=abc", "/?t=***"},
      {"/?%74=abc", "/?%74=***"},
      {"/index.html?x=1&t=abc&y=2", "/index.html?x=1&t=***&y=2"},
      {"/?t", "/?t=***"},
      {"/?tt=abc&T=abc", "/?tt=abc&T=abc"},
      {"/?%2574=abc", "/?%2574=abc"},  // decoded once it reads "%74", not "t"
      {"/api/jobs/x/events?since=3", "/api/jobs/x/events?since=3"},
      {"/api/ping", "/api/ping"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_target(c.target), c.logged) << c.target;
}

// The name is decoded first and cut to its last component afterwards, with both slashes as
// separators, so "%2E%2E%2Fevil.zip" becomes "../evil.zip" and then "evil.zip". Each character
// that is not allowed, and each invalid UTF-8 byte, turns into one "_"; an empty result becomes
// "upload.bin".
TEST(UploadName, Sanitising) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ondrix-report-2.3.0.zip", "ondrix-report-2.3.0.zip"},
      {"../../x.zip", "x.zip"},
      {"C:\\Users\\me\\pkg.zip", "pkg.zip"},
      {"my package.zip", "my_package.zip"},
      {"%2E%2E%2Fevil.zip", "evil.zip"},  // decoded a second time
      {"a%252Fb.zip", "a_2Fb.zip"},       // decoded only once more; "%" is not allowed
      {"报表（新）(1).zip", "报表（新）(1).zip"},
      {"Ünïcødé.zip", "Ünïcødé.zip"},
      {"a;b&c$.zip", "a_b_c_.zip"},
      {"dir/", "upload.bin"},
      {"", "upload.bin"},
      {".hidden", ".hidden"},
      {std::string("x\xff\xfe.zip"), "x__.zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload_name(c.in), c.out) << c.in;
  }
}

// ------------------------------------------------------------ browser

struct RecordingPlatform : BrowserPlatform {
  bool legacy = false;
  std::map<std::string, std::string> vars;
  std::set<std::string> files;
  bool default_ok = false, shell_ok = false, packaged = false;
  // Every attempt in order, failed ones included, so a test can compare the whole sequence.
  std::vector<std::string> calls;
  bool legacy_windows() override { return legacy; }
  std::optional<std::string> env(const std::string& n) override {
    auto it = vars.find(n);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool file_exists(const std::string& p) override { return files.count(p) > 0; }
  // Succeeds for Firefox alone, which makes any other browser found on the way a failed start that
  // the search must get past.
  bool start_process(const std::string& exe, const std::string&) override {
    calls.push_back("start " + exe);
    return exe.find("firefox") != std::string::npos;
  }
  bool open_default(const std::string&) override {
    calls.push_back("default");
    return default_ok;
  }
  bool shell_execute(const std::string&) override {
    calls.push_back("shell");
    return shell_ok;
  }
  bool can_show_message() override { return packaged; }
  void show_message(const std::string& t) override { calls.push_back("message " + t); }
};

TEST(Browser, LegacyWindowsTriesInstalledBrowsersInOrder) {
  RecordingPlatform p;
  p.legacy = true;
  p.vars = {{"ProgramFiles", "C:\\PF"}, {"LOCALAPPDATA", "C:\\L"}};
  p.files = {"C:\\L\\Google\\Chrome\\Application\\chrome.exe",
             "C:\\PF\\Mozilla Firefox\\firefox.exe"};
  // Chrome is found under LOCALAPPDATA but fails to start, then Firefox under ProgramFiles
  // succeeds. The search ends there: neither "default" nor "shell" is recorded.
  open_browser_with(p, "http://x");
  EXPECT_EQ(p.calls,
            (std::vector<std::string>{"start C:\\L\\Google\\Chrome\\Application\\chrome.exe",
                                      "start C:\\PF\\Mozilla Firefox\\firefox.exe"}));
}

TEST(Browser, FallsBackToShellThenMessage) {
  RecordingPlatform p;
  // Both ways of opening fail by default, and with `packaged` set a message box is possible, so
  // the address is shown to the user as the last resort.
  p.packaged = true;
  open_browser_with(p, "http://x");
  EXPECT_EQ(p.calls,
            (std::vector<std::string>{"default", "shell",
                                      "message 请把下面的地址复制到浏览器打开：\n\nhttp://x"}));
  RecordingPlatform q;
  // A first attempt that succeeds must leave the later ones untried.
  q.default_ok = true;
  open_browser_with(q, "http://x");
  EXPECT_EQ(q.calls, (std::vector<std::string>{"default"}));
}

}  // namespace
}  // namespace ondrix
