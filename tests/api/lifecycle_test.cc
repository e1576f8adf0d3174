// Start-up, single instance, watchdog and shutdown of the real test build.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "api_fixture.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace ondrix::testing {
namespace {

using namespace std::chrono_literals;

void set_age(const fs::path& p, double days) {
  timeval tv[2];
  time_t t = time(nullptr) - static_cast<time_t>(days * 86400);
  tv[0] = {t, 0};
  tv[1] = {t, 0};
  ASSERT_EQ(utimes(p.c_str(), tv), 0) << p;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

TEST(Lifecycle, ConsoleLogAndInstanceRecordThenShutdown) {
  Running svc;
  ASSERT_TRUE(svc.start()) << svc.proc->console();
  const int port = svc.proc->port();
  const std::string token = svc.proc->token();
  EXPECT_EQ(token.size(), 32u);
  std::string want_url = strprintf("http://127.0.0.1:%d/?t=%s", port, token.c_str());
  // With --no-browser there is no browser to miss: the address alone.
  EXPECT_EQ(lines(svc.proc->console()),
            (std::vector<std::string>{"Ondrix 部署助手 2.2.1 已启动：" + want_url}));

  fs::path rec = svc.home / "instance.json";
  EXPECT_EQ(read_file(rec), strprintf("{\"port\":%d,\"token\":\"%s\",\"pid\":%d}", port,
                                      token.c_str(), svc.proc->pid()));
  struct stat st;
  ASSERT_EQ(stat(rec.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string log = svc.log();
  EXPECT_NE(log.find(strprintf("\n网页地址：http://127.0.0.1:%d/\n", port)), std::string::npos)
      << log;
  EXPECT_NE(log.find("\n开始处理网页请求\n"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);

  Reply r = svc.api->post("/api/shutdown");
  EXPECT_EQ(r.json(), (Json{{"ok", true}}));
  EXPECT_EQ(svc.proc->wait_exit(5), 0);
  EXPECT_FALSE(fs::exists(rec));
  EXPECT_NE(svc.log().find("\n===== 退出 =====\n"), std::string::npos);
}

TEST(Lifecycle, SecondStartHandsOverWithoutBinding) {
  Running first;
  ASSERT_TRUE(first.start()) << first.proc->console();
  std::string record = read_file(first.home / "instance.json");
  std::string log_before = first.log();

  int other_port = free_port();
  ServiceProcess second(first.home, {"--port", std::to_string(other_port), "--no-browser"});
  EXPECT_EQ(second.wait_exit(10), 0);
  EXPECT_EQ(second.console(), "Ondrix 部署助手已在运行：" + first.proc->url() + "\n");
  EXPECT_EQ(read_file(first.home / "instance.json"), record);
  EXPECT_EQ(first.log(), log_before);  // the second run writes nothing to the log
  EXPECT_EQ(raw_exchange(other_port, "GET / HTTP/1.1\r\n\r\n", 0.3), "");
  EXPECT_TRUE(first.proc->running());
}

// The desktop's opener may run the browser in the foreground and return only
// when it is closed; neither start may wait for that.
TEST(Lifecycle, BrowserIsOpenedOnStartAndHandOverWithoutWaitingForIt) {
  TempDir dir;
  fs::path bin = dir.path() / "bin", opened = dir.path() / "opened.txt", home = dir.path() / "home";
  fs::create_directories(bin);
  {
    std::ofstream f(bin / "xdg-open");
    f << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\nexec sleep 10\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> env = {
      {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
  auto opened_lines = [&] { return lines(fs::exists(opened) ? read_file(opened) : ""); };

  ServiceProcess first(home, {"--port", std::to_string(free_port())}, env);
  ASSERT_TRUE(first.wait_started());
  for (int i = 0; i < 300 && opened_lines().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(opened_lines(), std::vector<std::string>{first.url()});
  ASSERT_TRUE(first.wait_line("关闭浏览器", 5));
  EXPECT_EQ(
      lines(first.console()),
      (std::vector<std::string>{
          "Ondrix 部署助手 2.2.1 已启动：" + first.url(),
          "（浏览器没自动打开的话，把上面的地址复制到浏览器；关闭浏览器 10 分钟后程序自动退出）"}));

  for (bool no_browser : {false, true}) {
    std::vector<std::string> args = {"--port", std::to_string(free_port())};
    if (no_browser) args.push_back("--no-browser");
    auto t0 = std::chrono::steady_clock::now();
    ServiceProcess second(home, args, env);
    EXPECT_EQ(second.wait_exit(10), 0) << no_browser;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s) << no_browser;
  }
  // Once on start, once on the hand-over, never with --no-browser.
  EXPECT_EQ(opened_lines(), (std::vector<std::string>{first.url(), first.url()}));
  EXPECT_TRUE(first.running());
}

// Another program (another local user's, say) that holds the recorded port
// gets no hand-over however it answers, and never learns the recorded token.
TEST(Lifecycle, StaleOrForeignRecordsDoNotCount) {
  const std::string token = "recorded-token-Zq81";
  std::atomic<int> answer{0};
  std::mutex seen_mu;
  std::string seen;  // everything the foreign program was sent
  httplib::Server foreign;
  foreign.Get("/api/ping", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(seen_mu);
      seen += req.target + "\n";
      for (const auto& [k, v] : req.headers) seen += k + ": " + v + "\n";
    }
    const std::string replies[] = {
        "{\"app\":\"something-else\"}",
        // What a running instance answered before proofs were asked for.
        "{\"ok\":true,\"app\":\"ondrix-deploy\"}",
        "{\"ok\":true,\"app\":\"ondrix-deploy\",\"proof\":\"" + std::string(64, '0') + "\"}",
        // Nested too deep to copy.
        "{\"app\":" + std::string(300000, '[') + std::string(300000, ']') + "}",
    };
    res.set_content(replies[answer.load()], "application/json");
  });
  int foreign_port = foreign.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { foreign.listen_after_bind(); });
  const std::string at_foreign =
      strprintf("{\"port\":%d,\"token\":\"%s\",\"pid\":999999}", foreign_port, token.c_str());
  struct Case {
    std::string record;
    int answer;
  } cases[] = {
      {strprintf("{\"port\":%d,\"token\":\"x\",\"pid\":999999}", free_port()), 0},
      {at_foreign, 0},
      {at_foreign, 1},
      {at_foreign, 2},
      {at_foreign, 3},
      {"{\"port\":\"oops\"}", 0},
      {"not json", 0},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    Running svc({}, {},
                [&](const fs::path& home) { std::ofstream(home / "instance.json") << c.record; });
    if (!svc.start()) {  // the foreign program must be stopped below
      ADD_FAILURE() << c.record << " answer " << c.answer << ": " << svc.proc->console();
      continue;
    }
    Json rec = Json::parse(read_file(svc.home / "instance.json"));
    EXPECT_EQ(rec["pid"], svc.proc->pid()) << c.record << " answer " << c.answer;
    EXPECT_EQ(rec["port"], svc.proc->port()) << c.record;
    EXPECT_EQ(svc.proc->console().find("已在运行"), std::string::npos) << c.answer;
  }
  foreign.stop();
  serving.join();
  EXPECT_NE(seen.find("/api/ping?challenge="), std::string::npos) << seen;
  EXPECT_EQ(seen.find(token), std::string::npos) << seen;
}

TEST(Lifecycle, OlderInstanceLeavesNewerRecord) {
  Running svc;
  ASSERT_TRUE(svc.start());
  std::string newer = strprintf("{\"port\":1,\"token\":\"newer\",\"pid\":%d}", getpid());
  std::ofstream(svc.home / "instance.json") << newer;
  svc.api->post("/api/shutdown");
  EXPECT_EQ(svc.proc->wait_exit(5), 0);
  EXPECT_EQ(read_file(svc.home / "instance.json"), newer);
}

// Ctrl-C, SIGTERM (the system or a user ending the program) and SIGHUP (the
// console closed) all end in order: a record left behind would name a port
// that anything could take over.
TEST(Lifecycle, InterruptTerminateOrHangupWhileServingShutsDownInOrder) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Running svc;
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(fs::exists(svc.home / "instance.json"));
    svc.proc->kill(sig);
    EXPECT_EQ(svc.proc->wait_exit(5), 0) << sig;
    EXPECT_FALSE(fs::exists(svc.home / "instance.json")) << sig;
    EXPECT_NE(svc.log().find("\n===== 退出 =====\n"), std::string::npos) << sig;
  }
}

// The configuration folder, the log, the uploads and what they hold are the
// operator's alone, whatever the umask the program is started with.
TEST(Lifecycle, PrivateFoldersAndFiles) {
  TempDir dir;
  const fs::path home = dir.path() / "conf";  // not there yet
  mode_t old = ::umask(022);
  ServiceProcess p(home, {"--no-browser", "--port", std::to_string(free_port())});
  ::umask(old);
  ASSERT_TRUE(p.wait_started()) << p.console();
  Api api(p.port(), p.token());
  ASSERT_EQ(api.post_raw("/api/upload?name=pkg.zip", "PK data",
                         {{"Content-Type", "application/octet-stream"}})
                .status,
            200);
  ASSERT_EQ(api.post("/api/settings", Json{{"keep_backups", 3}, {"health_timeout", 300}}).status,
            200);
  auto mode = [](const fs::path& f) {
    struct stat st {};
    EXPECT_EQ(::stat(f.c_str(), &st), 0) << f;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(home), 0700u);
  EXPECT_EQ(mode(home / "logs"), 0700u);
  EXPECT_EQ(mode(home / "uploads"), 0700u);
  for (const auto& f :
       {home / "uploads" / "pkg.zip", home / "instance.json", home / "hosts.json"}) {
    EXPECT_EQ(mode(f), 0600u) << f;
  }
  for (const auto& e : fs::directory_iterator(home / "logs")) EXPECT_EQ(mode(e.path()), 0600u);
}

// A port that one copy serves is never bound by a second one (another
// configuration folder, so no hand-over): before, both bound it and the
// system split the connections between them.
TEST(Lifecycle, ASecondCopyNeverBindsAServedPort) {
  Running first;
  ASSERT_TRUE(first.start()) << first.proc->console();
  TempDir other;
  ServiceProcess second(other.path(),
                        {"--no-browser", "--port", std::to_string(first.proc->port())});
  EXPECT_EQ(second.wait_exit(10), 1) << second.console();
  EXPECT_EQ(second.console(), "无法启动本机服务（端口都被占用了）\n");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(first.api->get("/api/ping").status, 200);
}

// The connections of an instance that just ended linger on its port for a
// while; a restart binds the port all the same.
TEST(Lifecycle, ARestartBindsThePortAtOnce) {
  const int port = free_port();
  TempDir dir;
  {
    ServiceProcess p(dir.path(), {"--no-browser", "--port", std::to_string(port)});
    ASSERT_TRUE(p.wait_started()) << p.console();
    Api api(p.port(), p.token());
    // Error replies close the connection from the server's end, leaving it
    // in TIME_WAIT on the server's port.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(api.get("/api/nope").status, 404);
    ASSERT_EQ(api.post("/api/shutdown").status, 200);
    ASSERT_EQ(p.wait_exit(5), 0);
  }
  ServiceProcess again(dir.path(), {"--no-browser", "--port", std::to_string(port)});
  ASSERT_TRUE(again.wait_started()) << again.console();
  EXPECT_EQ(again.port(), port);
}

// The single-instance check waits up to 2 s for a recorded port that never
// answers; an interrupt meanwhile is a failed start, not a silent death.
TEST(Lifecycle, InterruptDuringStartUpFailsTheStart) {
  int port = free_port();
  PortHolder silent(port);
  ASSERT_TRUE(silent.ok());
  Running svc({}, {}, [&](const fs::path& home) {
    std::ofstream(home / "instance.json")
        << strprintf("{\"port\":%d,\"token\":\"x\",\"pid\":1}", port);
  });
  std::this_thread::sleep_for(500ms);
  svc.proc->kill(SIGINT);
  EXPECT_EQ(svc.proc->wait_exit(5), 1);
  EXPECT_EQ(svc.proc->console(), "程序启动失败，详见日志：" + (svc.home / "logs").string() + "\n");
}

TEST(Lifecycle, OldUploadsAreDeletedAtStart) {
  Running svc({}, {}, [](const fs::path& home) {
    fs::create_directories(home / "uploads" / "sub");
    for (const char* f : {"old.zip", "old.zip.part", "new.zip", "sub/old.zip"}) {
      std::ofstream(home / "uploads" / f) << "x";
    }
    set_age(home / "uploads" / "old.zip", 8);
    set_age(home / "uploads" / "old.zip.part", 8);
    set_age(home / "uploads" / "new.zip", 6);
    set_age(home / "uploads" / "sub" / "old.zip", 8);
  });
  ASSERT_TRUE(svc.start());
  EXPECT_FALSE(fs::exists(svc.home / "uploads" / "old.zip"));
  EXPECT_FALSE(fs::exists(svc.home / "uploads" / "old.zip.part"));
  EXPECT_TRUE(fs::exists(svc.home / "uploads" / "new.zip"));
  EXPECT_TRUE(fs::exists(svc.home / "uploads" / "sub" / "old.zip"));
}

TEST(Lifecycle, PortOptionFailures) {
  PortHolder held(free_port());
  ASSERT_TRUE(held.ok());
  {
    // A port given and taken: no fall-back.
    int port = free_port();
    PortHolder taken(port);
    TempDir dir;
    ServiceProcess p(dir.path(), {"--no-browser", "--port", std::to_string(port)});
    EXPECT_EQ(p.wait_exit(10), 1);
    EXPECT_EQ(p.console(), "无法启动本机服务（端口都被占用了）\n");
    std::string log;
    for (const auto& e : fs::directory_iterator(dir.path() / "logs")) log += read_file(e.path());
    EXPECT_NE(log.find("\n致命错误：无法启动本机服务（端口都被占用了）\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "instance.json"));
  }
  {
    TempDir dir;
    ServiceProcess p(dir.path(), {"--no-browser", "--port"});
    EXPECT_EQ(p.wait_exit(10), 1);
    EXPECT_EQ(p.console(), "程序启动失败，详见日志：" + (dir.path() / "logs").string() + "\n");
  }
}

// Straight from the build folder the page lies beside the program; after
// `cmake --install` it lies under <prefix>/share/ondrix-deploy. A symbolic
// link to the program is resolved first.
TEST(Lifecycle, PageIsFoundInTheInstalledLayout) {
  TempDir prefix;
  fs::create_directories(prefix.path() / "bin");
  fs::create_directories(prefix.path() / "share/ondrix-deploy/web");
  fs::create_directories(prefix.path() / "elsewhere");
  fs::copy_file(ONDRIX_DEPLOY_TEST_EXE, prefix.path() / "bin/ondrix-deploy");
  std::ofstream(prefix.path() / "share/ondrix-deploy/web/index.html") << "<p>installed page</p>";
  fs::create_symlink(prefix.path() / "bin/ondrix-deploy", prefix.path() / "elsewhere/od");
  for (const fs::path& exe :
       {prefix.path() / "bin/ondrix-deploy", prefix.path() / "elsewhere/od"}) {
    TempDir home;
    ServiceProcess p(home.path(), {"--no-browser", "--port", std::to_string(free_port())}, {},
                     exe.string());
    ASSERT_TRUE(p.wait_started()) << p.console();
    Api api(p.port(), p.token());
    EXPECT_EQ(api.get("/").body, "<p>installed page</p>") << exe;
  }
  fs::remove(prefix.path() / "share/ondrix-deploy/web/index.html");
  TempDir home;
  ServiceProcess p(home.path(), {"--no-browser", "--port", std::to_string(free_port())}, {},
                   (prefix.path() / "bin/ondrix-deploy").string());
  ASSERT_TRUE(p.wait_started()) << p.console();
  Reply missing = Api(p.port(), p.token()).get("/");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.error(), "界面文件缺失（web/index.html）");
}

// The watchdog runs on the scaled clock: with scale 10 its 5-second pass
// takes half a second and the 30-second limit three.
TEST(Watchdog, StopsAnUnwatchedLiveLogJob) {
  Running svc({}, {{"ONDRIX_DEPLOY_TEST_TIME_SCALE", "10"}});
  ASSERT_TRUE(svc.start());
  Reply started = svc.api->post(
      "/api/jobs", Json{{"kind", "follow_logs"}, {"params", {{"host", "h"}, {"stand_in", true}}}});
  std::string id = started.json()["job_id"];
  // Watched (polled at least every 30 scaled seconds) it keeps running.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    svc.api->get("/api/jobs/" + id + "/events?since=999999");
  }
  EXPECT_EQ(svc.api->post("/api/heartbeat").json()["busy"], id);
  // Unwatched: stopped within the next pass after 30 scaled seconds.
  auto t0 = std::chrono::steady_clock::now();
  while (!svc.api->post("/api/heartbeat").json()["busy"].is_null() &&
         std::chrono::steady_clock::now() - t0 < 10s) {
    std::this_thread::sleep_for(50ms);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(secs, 2.9);
  EXPECT_LT(secs, 5.5);
  Json done = svc.api->get("/api/jobs/" + id + "/events").json();
  EXPECT_EQ(done["ok"], true);  // the live-log job takes the stop as its end
  EXPECT_NE(svc.log().find("  [自动停止] 任务 follow_logs 已 3"), std::string::npos) << svc.log();
}

TEST(Watchdog, CancelsAQuestionNobodyLooksAt) {
  Running svc({}, {{"ONDRIX_DEPLOY_TEST_TIME_SCALE", "100"}});
  ASSERT_TRUE(svc.start());
  std::string id = svc.api->post("/api/jobs", Json{{"kind", "test_events"}}).json()["job_id"];
  Json s = svc.api->poll_until(id, [](const Json& x) { return x["question"].is_object(); });
  ASSERT_TRUE(s["question"].is_object());
  auto t0 = std::chrono::steady_clock::now();
  while (!svc.api->post("/api/heartbeat").json()["busy"].is_null() &&
         std::chrono::steady_clock::now() - t0 < 15s) {
    std::this_thread::sleep_for(100ms);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Counted from the snapshot that carried the question, a few ms before t0.
  EXPECT_GT(secs, 5.8);
  EXPECT_LT(secs, 8.5);
  Json done = svc.api->get("/api/jobs/" + id + "/events").json();
  EXPECT_EQ(done["cancelled"], true);
  EXPECT_NE(svc.log().find("  [自动停止] 任务 test_events 已 6"), std::string::npos);
  EXPECT_TRUE(svc.proc->running());  // heartbeats kept the program alive
}

TEST(Watchdog, ExitsAfterTenIdleMinutes) {
  Running svc({}, {{"ONDRIX_DEPLOY_TEST_TIME_SCALE", "100"}});
  ASSERT_TRUE(svc.start());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(svc.proc->wait_exit(15), 0);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(secs, 5.9);
  EXPECT_FALSE(fs::exists(svc.home / "instance.json"));
  EXPECT_NE(svc.log().find("\n===== 退出 =====\n"), std::string::npos);
}

}  // namespace
}  // namespace ondrix::testing
