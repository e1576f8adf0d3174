// Servers reached through jump hosts, against the bench: a target host whose
// SSH is refused to this machine and which sits on private links behind
// four jump hosts (a plain one, a second hop behind it, one that asks a
// one-time code after the password, one that forbids forwarding). Needs
// root (exit 77 otherwise); the hosts come from CTest fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/text.h"
#include "deploy/tasks.h"
#include "hosts/ctx.h"
#include "hosts/host_jobs.h"
#include "hosts/records.h"
#include "hosts/store.h"
#include "jobs/status.h"
#include "remote/remote.h"
#include "support/bench_host.h"
#include "support/scripted_job.h"

namespace fs = std::filesystem;
using namespace ondrix;

namespace {

using bench::host_json;
using bench::on_host;
using bench::sh;

fs::path g_tmp;
// Every one-time code a test gave: none may reach the log or a file.
std::vector<std::string> g_codes;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) {
      fprintf(stderr, "the bench needs root: skipped\n");
      std::exit(77);
    }
    g_tmp = bench::open_suite_log("jump-e2e");
    set_time_scale(50);
  }
  void TearDown() override { bench::close_suite_log(g_tmp); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

#define NEED_BENCH()                                                           \
  do {                                                                         \
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root";                \
    ASSERT_TRUE(host_json("jt").is_object()) << "bench hosts did not come up"; \
  } while (0)

std::string pw(const std::string& host, const std::string& acct = "root") {
  return host_json(host)["accounts"][acct]["password"].get<std::string>();
}
// Where `host` is reached: a jump host behind another at its private
// address on that link, the others at their own.
std::string addr_of(const std::string& host, const std::string& from = "") {
  Json h = host_json(host);
  if (!from.empty()) return h["behind"][from].get<std::string>();
  return h["host"].get<std::string>();
}
std::string key(const std::string& kind) {
  return host_json("jb1")["keys"][kind].get<std::string>();
}

JumpHop hop(const std::string& host, const std::string& from = "",
            AuthMethod auth = AuthMethod::password, const std::string& user = "root") {
  JumpHop h;
  h.host = addr_of(host, from);
  h.port = 22;
  h.user = user;
  h.auth = auth;
  if (auth == AuthMethod::key) h.key_file = key("ed25519");
  return h;
}

// The target behind `hops` (the last hop's link), logged in as `acct`.
struct Chain {
  HostRecord cfg;
  HostSecrets secrets;
};
Chain chain_to_target(const std::vector<std::string>& hop_names, const std::string& acct = "root",
                      const std::vector<std::string>& hop_accts = {}) {
  Chain c;
  c.cfg.host = addr_of("jt", hop_names.back());
  c.cfg.port = 22;
  c.cfg.user = acct;
  c.cfg.auth = AuthMethod::password;
  c.secrets.password = pw("jt", acct);
  c.cfg.jump.emplace();
  for (size_t i = 0; i < hop_names.size(); ++i) {
    const std::string& name = hop_names[i];
    std::string a = i < hop_accts.size() ? hop_accts[i] : "root";
    c.cfg.jump->push_back(hop(name, i ? hop_names[i - 1] : "", AuthMethod::password, a));
    c.secrets.hop(i).password = pw(name, a);
  }
  return c;
}

std::string error_of(const std::function<void()>& f, std::string* hint = nullptr) {
  try {
    f();
  } catch (const DeployError& e) {
    if (hint) *hint = e.hint().value_or("");
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "(no error)";
}

// Logins sshd accepted on `host` so far.
int accepted(const std::string& host) {
  return static_cast<int>(
      to_int(std::string_view(on_host(host, "grep -c Accepted /var/log/sshd.log || true"))));
}

void set_code(const std::string& code) {
  g_codes.push_back(code);
  on_host("jotp", "printf '%s\\n' " + code + " > /etc/bench-otp/code");
}

std::string make_file(const std::string& name, size_t size) {
  return bench::random_file(g_tmp / name, size);
}

}  // namespace

// ---------------------------------------------------------------- the chain

TEST(JumpChain, TargetOnlyThroughTheJumpHost) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  // Directly: neither the private address nor the host's own is open.
  for (const std::string& a : {addr_of("jt", "jb1"), host_json("jt")["addr"].get<std::string>()}) {
    Remote direct("", HostRecord{.host = a, .port = 22, .user = "root"},
                  HostSecrets{.password = pw("jt")});
    EXPECT_EQ(error_of([&] { direct.connect(false); }),
              "无法连接 " + a + ":22（网络不通：No route to host）");
  }

  Chain c = chain_to_target({"jb1"});
  Remote r("", c.cfg, c.secrets);
  r.connect(false);
  EXPECT_EQ(trim(r.run("hostname").out), "jt");
  EXPECT_TRUE(r.is_root());
  // Both keys pinned as on a first connection, each announced.
  const std::string b = addr_of("jb1");
  EXPECT_EQ(r.cfg().jump->at(0).host_key, host_json("jb1")["host_key"]);
  EXPECT_EQ(r.cfg().jump->at(0).host_key_fp, host_json("jb1")["host_key_fp"]);
  EXPECT_EQ(r.cfg().host_key, host_json("jt")["host_key"]);
  EXPECT_TRUE(r.secrets_dirty());
  auto infos = job.texts("info");
  ASSERT_GE(infos.size(), 2u);
  EXPECT_EQ(infos[0],
            "首次连接跳板机 " + b + "，指纹 " + host_json("jb1")["host_key_fp"].get<std::string>());
  EXPECT_EQ(infos[1], "首次连接 " + addr_of("jt", "jb1") + "，服务器指纹 " +
                          host_json("jt")["host_key_fp"].get<std::string>());

  // Files and in-server HTTP go through the chain unchanged.
  r.write_file("/root/through.txt", "经跳板机\n");
  EXPECT_EQ(r.read_file("/root/through.txt"), "经跳板机\n");
  bench::start_listener("jt", 18991);
  HttpResponse h = r.http_get(18991, "/");
  bench::stop_listener("jt", 18991);
  EXPECT_EQ(h.status, 200);
  EXPECT_FALSE(r.no_forward());

  // The jump host drops every connection: the next command builds the
  // whole chain again, checking both keys again.
  int before = accepted("jb1");
  sh(bench::command() + " host fault jb1 cut-ssh >/dev/null 2>&1");
  EXPECT_EQ(trim(r.run("hostname").out), "jt");
  EXPECT_EQ(accepted("jb1"), before + 1);
  r.close();
}

TEST(JumpChain, TwoHopsWithKeyLoginToASudoAccount) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  // jb1 as a sudo account by password, then jb2 (reached only from jb1) by
  // key, then the target as sudopw: sudo goes through both hops.
  Chain c = chain_to_target({"jb1", "jb2"}, "sudopw", {"nopass"});
  c.cfg.jump->at(1).auth = AuthMethod::key;
  c.cfg.jump->at(1).key_file = key("ed25519_pp");
  c.cfg.jump->at(1).user = "sudotty";
  c.secrets.jump[1] = HopSecrets{.key_passphrase = host_json("jb1")["keys"]["passphrase"]};
  Remote r("", c.cfg, c.secrets);
  r.connect(false);
  EXPECT_FALSE(r.is_root());
  EXPECT_EQ(trim(r.run("id -u", {.sudo = true}).out), "0");
  EXPECT_EQ(r.sudo_mode(), "pass");
  EXPECT_EQ(r.cfg().jump->at(1).host_key, host_json("jb2")["host_key"]);
  // On the way: each hop saw its own login only.
  EXPECT_NE(on_host("jb2", "grep 'Accepted publickey for sudotty' /var/log/sshd.log"), "");
  EXPECT_NE(on_host("jt", "grep 'Accepted password for sudopw' /var/log/sshd.log"), "");

  std::string f = make_file("two-hops.bin", 5 << 20);
  r.upload(f, "/tmp/two-hops.bin", "文件");
  EXPECT_EQ(r.remote_sha256({"/tmp/two-hops.bin"})->at("/tmp/two-hops.bin"),
            sh("sha256sum " + f + " | cut -c1-64").substr(0, 64));
  r.close();
}

TEST(JumpChain, ChangedJumpHostKeyAsksTheTypedWordAndNeverConnectsSilently) {
  NEED_BENCH();
  const std::string b = addr_of("jb1");
  const std::string other_key = host_json("jb2")["host_key"];
  const std::string other_fp = host_json("jb2")["host_key_fp"];
  for (const char* answer : {"不", "继续"}) {
    SCOPED_TRACE(answer);
    ScriptedJob job;
    CurrentJobScope scope(&job);
    job.answer(answer);
    Chain c = chain_to_target({"jb1"});
    c.cfg.jump->at(0).host_key = other_key;
    c.cfg.jump->at(0).host_key_fp = other_fp;
    int hop_logins = accepted("jb1"), target_logins = accepted("jt");
    Remote r("", c.cfg, c.secrets);
    if (std::string(answer) == "继续") {
      r.connect(false);
      EXPECT_EQ(r.cfg().jump->at(0).host_key, host_json("jb1")["host_key"]);
      EXPECT_EQ(accepted("jt"), target_logins + 1);
      r.close();
    } else {
      try {
        r.connect(false);
        ADD_FAILURE() << "connected past a changed jump host key";
      } catch (const HostKeyError& e) {
        EXPECT_EQ(std::string(e.what()), "已中止：跳板机 " + b + " 的指纹不符");
      }
      // Nothing was sent to the jump host beyond the handshake, and the
      // target was never reached.
      EXPECT_EQ(accepted("jb1"), hop_logins);
      EXPECT_EQ(accepted("jt"), target_logins);
      EXPECT_EQ(r.cfg().jump->at(0).host_key, other_key);
    }
    EXPECT_EQ(job.texts("fail"),
              std::vector<std::string>{"跳板机 " + b + " 的身份指纹和上次不一样！"});
    auto infos = job.texts("info");
    ASSERT_GE(infos.size(), 3u);
    EXPECT_EQ(infos[0], "上次：" + other_fp);
    EXPECT_EQ(infos[1], "这次：" + host_json("jb1")["host_key_fp"].get<std::string>());
    EXPECT_EQ(infos[2], "可能是跳板机重装过系统；也可能连到了别的机器（有被冒充的风险）。");
    ASSERT_EQ(job.questions.size(), 1u);
    EXPECT_EQ(job.questions[0]["kind"], "typed");
    EXPECT_EQ(job.questions[0]["title"], "确认是跳板机重装导致、继续连接");
    EXPECT_EQ(job.questions[0]["word"], "继续");
  }
}

TEST(JumpChain, FailuresNameTheHopAndTheStage) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  const std::string b = addr_of("jb1");
  auto fails = [&](Chain c, std::string* hint = nullptr) {
    Remote r("", c.cfg, c.secrets);
    return error_of([&] { r.connect(false); }, hint);
  };
  std::string hint;

  // TCP: the jump host is down.
  sh(bench::command() + " host fault jb1 refuse-ssh");
  EXPECT_EQ(fails(chain_to_target({"jb1"}), &hint),
            "无法连接跳板机 " + b + ":22（连接被拒绝：Connection refused）");
  EXPECT_EQ(hint, "检查跳板机的 IP/端口是否正确、跳板机的 sshd 是否在运行");
  sh(bench::command() + " host fault jb1 allow-ssh");

  // Login on the jump host.
  Chain wrong = chain_to_target({"jb1"});
  wrong.secrets.jump[0].password = "not-it";
  EXPECT_EQ(fails(wrong, &hint), "登录跳板机 root@" + b + " 失败：用户名或密码不对");
  EXPECT_EQ(hint, "可点服务器页上的「修改密码」重新输入");

  // Forwarding refused by the jump host.
  EXPECT_EQ(fails(chain_to_target({"jnofwd"}), &hint),
            "跳板机 root@" + addr_of("jnofwd") + " 不允许转发连接（AllowTcpForwarding）");
  EXPECT_NE(hint.find("AllowTcpForwarding"), std::string::npos);

  // The jump host cannot reach the server's port.
  Chain port = chain_to_target({"jb1"});
  port.cfg.port = 2222;
  EXPECT_EQ(fails(port, &hint),
            "跳板机 root@" + b + " 连不上 " + addr_of("jt", "jb1") + ":2222（Connection refused）");

  // The second hop's own login fails: named as that hop.
  Chain second = chain_to_target({"jb1", "jb2"});
  second.secrets.jump[1].password = "not-it";
  EXPECT_EQ(fails(second), "登录跳板机 root@" + addr_of("jb2", "jb1") + " 失败：用户名或密码不对");

  // Interactively the hop's password is asked again, named for the hop.
  ScriptedJob ask;
  CurrentJobScope s2(&ask);
  ask.answer(pw("jb1"));
  Remote r("", wrong.cfg, wrong.secrets);
  r.connect(true);
  EXPECT_EQ(ask.texts("fail"),
            std::vector<std::string>{"登录跳板机 root@" + b + " 失败：用户名或密码不对"});
  ASSERT_EQ(ask.questions.size(), 1u);
  EXPECT_EQ(ask.questions[0]["title"], "请重新输入跳板机 root@" + b + " 的密码");
  EXPECT_EQ(r.secrets().jump.at(0).password, pw("jb1"));
  EXPECT_TRUE(r.secrets_dirty());

  // The jump host goes down under an open connection: the reconnection
  // says which hop failed and succeeds once it is back.
  sh(bench::command() + " host fault jb1 refuse-ssh");
  std::thread back([&] {
    for (int i = 0; i < 400 && ask.texts("warn").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    sh(bench::command() + " host fault jb1 allow-ssh");
  });
  EXPECT_EQ(trim(r.run("hostname").out), "jt");
  back.join();
  auto warns = ask.texts("warn");
  ASSERT_FALSE(warns.empty());
  EXPECT_TRUE(starts_with(warns[0], "重连失败（无法连接跳板机 " + b + ":22（连接被拒绝"))
      << warns[0];
  EXPECT_TRUE(ends_with(warns[0], "），5 秒后重试 …")) << warns[0];
  r.close();
}

TEST(JumpChain, OneTimeCodeOnTheJumpHostIsAskedWithItsPromptOnce) {
  NEED_BENCH();
  const std::string b = addr_of("jotp");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  Chain c = chain_to_target({"jotp"});
  c.cfg.jump->at(0).auth = AuthMethod::kbdint;
  set_code("481516");
  job.answer("481516");
  Remote r("", c.cfg, c.secrets);
  r.connect(false);
  ASSERT_EQ(job.questions.size(), 1u);
  EXPECT_EQ(job.questions[0]["kind"], "secret");
  EXPECT_EQ(job.questions[0]["title"], "登录跳板机 root@" + b + "：Verification code:");
  EXPECT_EQ(trim(r.run("hostname").out), "jt");
  EXPECT_EQ(trim(r.run("echo again").out), "again");  // one code for the whole connection
  EXPECT_EQ(trim(on_host("jotp", "cat /var/log/bench-otp.log")), "asked root\naccepted root");
  // The code is kept nowhere.
  EXPECT_EQ(dump_json(Json(r.secrets().jump.at(0).raw)).find("481516"), std::string::npos);
  EXPECT_EQ(r.secrets().jump.at(0).password, pw("jotp"));

  // After a drop the code is asked again, and the operator told why.
  set_code("234234");
  job.answer("234234");
  sh(bench::command() + " host fault jotp cut-ssh >/dev/null 2>&1");
  EXPECT_EQ(trim(r.run("hostname").out), "jt");
  ASSERT_EQ(job.questions.size(), 2u);
  EXPECT_EQ(job.texts("info").back(), "和服务器的连接断开了，要重新登录跳板机 root@" + b +
                                          "；验证码只能用一次，请输入新的验证码");
  for (const Json& e : job.events) {
    for (const char* code : {"481516", "234234"})
      EXPECT_EQ(dump_json(e).find(code), std::string::npos) << dump_json(e);
  }
  r.close();

  // A wrong code: without questions allowed, the login fails naming the
  // hop; with them, the next try asks a new code.
  set_code("111111");
  ScriptedJob wrong;
  CurrentJobScope s2(&wrong);
  wrong.answer("999999");
  Remote w("", c.cfg, c.secrets);
  EXPECT_EQ(error_of([&] { w.connect(false); }),
            "登录跳板机 root@" + b + " 失败：用户名、密码或验证码不对");
}

// A server of its own that asks a code after the password: its password
// login answers the password prompt and asks the code with the server's
// prompt; the code appears in no event.
TEST(JumpChain, OneTimeCodeOnTheServerItself) {
  NEED_BENCH();
  const std::string a = addr_of("jotp");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  set_code("775533");
  job.answer("775533");
  Remote r("", HostRecord{.host = a, .port = 22, .user = "root", .auth = AuthMethod::password},
           HostSecrets{.password = pw("jotp")});
  r.connect(false);
  ASSERT_EQ(job.questions.size(), 1u);
  EXPECT_EQ(job.questions[0]["title"], "登录 root@" + a + "：Verification code:");
  EXPECT_EQ(trim(r.run("hostname").out), "jotp");
  for (const Json& e : job.events) EXPECT_EQ(dump_json(e).find("775533"), std::string::npos);
  r.close();
}

TEST(JumpChain, UploadResumesAfterTheJumpHostsConnectionIsCut) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  Chain c = chain_to_target({"jb1"});
  Remote r("", c.cfg, c.secrets);
  r.connect(false);
  std::string f = make_file("cut-through.bin", 120 << 20);
  std::atomic<bool> cut{false};
  std::thread cutter([&] {
    for (int i = 0; i < 800 && !cut; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::string sz = on_host("jt", "stat -c %s /root/cut.bin.part 2>/dev/null");
      if (to_int(std::string_view(sz)) > (30 << 20)) {
        sh(bench::command() + " host fault jb1 cut-ssh >/dev/null 2>&1");
        cut = true;
      }
    }
  });
  r.upload(f, "/root/cut.bin", "大文件");
  cutter.join();
  ASSERT_TRUE(cut);
  auto warns = job.texts("warn");
  ASSERT_FALSE(warns.empty());
  EXPECT_TRUE(starts_with(warns[0], "传输中断（")) << warns[0];
  bool resumed = false;
  for (const auto& i : job.texts("info")) resumed |= starts_with(i, "断点续传：已有 ");
  EXPECT_TRUE(resumed);
  EXPECT_EQ(r.remote_sha256({"/root/cut.bin"})->at("/root/cut.bin"),
            sh("sha256sum " + f + " | cut -c1-64").substr(0, 64));
  r.close();
}

// A detached task through the chain outlives a cut of the jump host's
// connection: the poller reconnects through it and picks the log up.
TEST(JumpChain, DetachedTaskSurvivesACutOfTheJumpHost) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  Chain c = chain_to_target({"jb1"});
  Remote r("", c.cfg, c.secrets);
  r.connect(false);
  const std::string staging = "/root/.ondrix-staging-jump";
  r.mkdirs(staging);
  const int logins = accepted("jb1");
  std::thread cutter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sh(bench::command() + " host fault jb1 cut-ssh >/dev/null 2>&1");
  });
  std::string word = run_detached(
      r, staging, "through",
      "finish() { echo \"$1\" >\"$ST\"; }\necho first\nsleep 3\necho second\nfinish OK\n", 120);
  cutter.join();
  EXPECT_EQ(word, "OK");
  EXPECT_EQ(accepted("jb1"), logins + 1);  // the cut came while the task ran
  std::vector<std::string> lines;
  for (const Json& e : job.events)
    if (e.value("t", "") == "log") lines.push_back(e.value("text", ""));
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  r.close();
}

// ---------------------------------------------------------------- host jobs

TEST(JumpHostJobs, AddTestStatusEditAndDeleteThroughOneAndTwoHops) {
  NEED_BENCH();
  fs::path conf = g_tmp / "jobs-conf";
  Store store(conf);
  const std::string b1 = addr_of("jb1"), b2 = addr_of("jb2", "jb1");
  const std::string t1 = addr_of("jt", "jb1"), t2 = addr_of("jt", "jb2");
  const Json one_hop = Json::array({Json{{"host", b1}, {"password", pw("jb1")}}});

  ScriptedJob add;
  {
    CurrentJobScope scope(&add);
    Json res = add_host(store, Json{{"host", t1},
                                    {"auth", "password"},
                                    {"password", pw("jt")},
                                    {"name", "经一跳"},
                                    {"jump", one_hop}});
    EXPECT_EQ(res["name"], "经一跳");
  }
  EXPECT_EQ(add.texts("step"), std::vector<std::string>{"连接 root@" + t1 + ":22"});
  EXPECT_EQ(add.texts("info")[0], "经跳板机 root@" + b1 + " ➜ " + t1);
  EXPECT_EQ(add.texts("ok").front(), "连接成功（root 账号）");
  Json rec = *store.get("经一跳");
  ASSERT_TRUE(rec["jump"].is_array());
  EXPECT_EQ(dump_json(rec["jump"][0]),
            dump_json(Json{{"host", b1},
                           {"port", 22},
                           {"user", "root"},
                           {"auth", "password"},
                           {"host_key", host_json("jb1")["host_key"]},
                           {"host_key_fp", host_json("jb1")["host_key_fp"]}}));
  EXPECT_EQ(store.secrets("经一跳")["jump"][0]["password"], pw("jb1"));

  // Two hops, key login on the second, to a sudo account that needs a
  // terminal: sudo is proven through the chain.
  ScriptedJob add2;
  {
    CurrentJobScope scope(&add2);
    add_host(
        store,
        Json{
            {"host", t2},
            {"user", "sudotty"},
            {"password", pw("jt", "sudotty")},
            {"name", "经两跳"},
            {"jump",
             Json::array({Json{{"host", b1}, {"user", "nopass"}, {"password", pw("jb1", "nopass")}},
                          Json{{"host", b2},
                               {"port", "22"},
                               {"auth", "key"},
                               {"key_file", key("ed25519")}}})}});
  }
  EXPECT_EQ(add2.texts("ok")[1], "sudo 可用");
  EXPECT_EQ(store.secrets("经两跳")["sudo_password"], pw("jt", "sudotty"));

  // test_host says each hop works.
  ScriptedJob test;
  {
    CurrentJobScope scope(&test);
    EXPECT_EQ(test_host(store, "经两跳")["root"], false);
  }
  EXPECT_EQ(test.texts("ok"),
            (std::vector<std::string>{"跳板机 nopass@" + b1 + " 连接正常",
                                      "跳板机 root@" + b2 + " 连接正常", "连接正常（sudo 账号）"}));
  EXPECT_EQ(test.texts("info")[1], "经跳板机 nopass@" + b1 + " ➜ root@" + b2 + " ➜ " + t2);

  // The status job through the chain, health read inside the target.
  int rc = 0;
  std::string out = sh(
      bench::command() + " products place jt ondrix-report /opt/ondrix-report --systemd 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  for (int i = 0; i < 100; ++i) {
    if (on_host("jt", "curl -s -m 1 http://127.0.0.1:9091/api/health").find("status") !=
        std::string::npos)
      break;
    usleep(100000);
  }
  ScriptedJob status;
  Json res;
  {
    CurrentJobScope scope(&status);
    Ctx ctx{store};
    res = job_status(ctx, Json{{"host", "经两跳"}});
  }
  ASSERT_EQ(res["products"].size(), 3u);
  EXPECT_EQ(res["products"][0]["installed"], true) << res.dump();
  EXPECT_EQ(res["products"][0]["dir"], "/opt/ondrix-report") << res.dump();
  EXPECT_EQ(res["products"][0]["running"], true) << res.dump();
  EXPECT_EQ(res["products"][0]["healthy"], true) << res.dump();
  // Seen from this computer, the server is out of reach: only the jump
  // host reaches it.
  EXPECT_EQ(res["products"][0]["reachable"], false) << res.dump();
  EXPECT_EQ(find_host(store, "经两跳")->rec.product("ondrix-report")->install_dir,
            "/opt/ondrix-report");

  // edit_host: a new hop password is proven before it is kept; a wrong
  // one fails at once naming the hop, and nothing changes.
  Json secrets_before = store.secrets("经一跳");
  ScriptedJob edit;
  {
    CurrentJobScope scope(&edit);
    EXPECT_EQ(error_of([&] {
                edit_host(store, Json{{"name", "经一跳"},
                                      {"password", pw("jt")},
                                      {"jump", Json::array({Json{{"password", "wrong"}}})}});
              }),
              "登录跳板机 root@" + b1 + " 失败：用户名或密码不对");
    EXPECT_TRUE(edit.questions.empty());
    EXPECT_EQ(store.secrets("经一跳"), secrets_before);
    edit_host(store, Json{{"name", "经一跳"}, {"password", pw("jt")}});
  }
  EXPECT_EQ(edit.texts("ok").back(), "已更新并验证通过");
  EXPECT_EQ(store.secrets("经一跳")["jump"][0]["password"], pw("jb1"));
  EXPECT_EQ(store.get("经一跳")->at("jump")[0]["host_key"], host_json("jb1")["host_key"]);

  // Nothing secret in the clear in the store; delete takes the chain along.
  std::string doc = sh("cat " + (conf / "hosts.json").string());
  for (const auto& [h, a] : std::vector<std::pair<std::string, std::string>>{
           {"jb1", "root"}, {"jb1", "nopass"}, {"jt", "root"}, {"jt", "sudotty"}})
    EXPECT_EQ(doc.find(pw(h, a)), std::string::npos) << h << " " << a;
  store.remove("经一跳");
  EXPECT_FALSE(store.get("经一跳"));
  on_host("jt", "systemctl stop ondrix-report; true");
}

// Runs last: no jump host's password nor any one-time code reached the
// session log.
TEST(ZSecrets, NoHopSecretOrCodeInTheSessionLog) {
  NEED_BENCH();
  std::ifstream in(*LOG().path());
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_GT(log.size(), 1000u);
  for (const char* host : {"jb1", "jb2", "jotp", "jnofwd", "jt"}) {
    for (const auto& [acct, a] : host_json(host)["accounts"].items())
      EXPECT_EQ(log.find(a["password"].get<std::string>()), std::string::npos) << host << acct;
  }
  for (const std::string& code : g_codes) EXPECT_EQ(log.find(code), std::string::npos) << code;
  EXPECT_EQ(log.find(host_json("jb1")["keys"]["passphrase"].get<std::string>()), std::string::npos);
}
