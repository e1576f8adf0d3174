// Remote and the host jobs against the bench's real sshd hosts (network,
// mount and PID namespaces of their own). Needs root; skips otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/text.h"
#include "hosts/ctx.h"
#include "hosts/host_jobs.h"
#include "hosts/store.h"
#include "jobs/status.h"
#include "remote/idle_connections.h"
#include "remote/remote.h"
#include "service/job.h"
#include "support/bench_host.h"
#include "support/scripted_job.h"

namespace fs = std::filesystem;
using namespace ondrix;

namespace {

const std::string BENCH = bench::command();
using bench::sh;
using bench::what_thrown;

// BenchEnv::SetUp fills these three before the first test. g_ready turns true only after the
// record of every host in kHosts has been parsed, so while it is false g_hosts may hold some of
// the hosts and not others.
fs::path g_tmp;
std::map<std::string, Json> g_hosts;
bool g_ready = false;

// Host names are short: they become interface names.
const std::vector<std::pair<std::string, std::string>> kHosts = {
    {"rmain", ""},
    {"rkbd", "--kbd-interactive --hide sha256sum"},
    {"rnofwd", "--no-forwarding --hide sha256sum --hide openssl"},
    {"rnocurl", "--no-forwarding --hide curl --hide dd"},
    {"rkey", ""},
    {"rdisk", "--small-disk /data:8M"},
    {"rzh", "--lang zh_CN.UTF-8"},
    {"ralive", "--client-alive 1:2"},
    {"rslow", "--delay 10"},
    {"rkeep", ""},
};

// Under CTest the bench fixtures start the hosts and ONDRIX_REMOTE_E2E_HOSTS
// names the folder of their records; run by hand, the test starts and stops
// them itself.
class BenchEnv : public ::testing::Environment {
 public:
  // Leaves g_ready false and returns quietly when a host or its record is not there; NEED_BENCH
  // then turns that into a failure of each test that uses it, with the reason already on stderr.
  // Without root the whole process exits with 77 before any test starts.
  void SetUp() override {
    if (geteuid() != 0) {
      fprintf(stderr, "the bench needs root: skipped\n");
      std::exit(77);
    }
    g_tmp = bench::open_suite_log("remote-e2e");
    set_time_scale(50);
    const char* given = std::getenv("ONDRIX_REMOTE_E2E_HOSTS");
    // An empty variable counts like an unset one. The flag also decides the end of the run:
    // TearDown stops hosts only when this process started them.
    own_hosts_ = !given || !*given;
    for (const auto& [name, opts] : kHosts) {
      fs::path j = own_hosts_ ? g_tmp / (name + ".json") : fs::path(given) / (name + ".json");
      if (own_hosts_) {
        int rc = 0;
        std::string out;
        // Each try begins with "host down", so a host left over under the same name, or half
        // started by the try before, does not block the new one. After a third failure rc is still
        // non-zero and SetUp gives up.
        for (int tries = 0; tries < 3; ++tries) {
          sh(BENCH + " host down " + name + " >/dev/null 2>&1");
          out =
              sh(BENCH + " host up " + name + " " + opts + " --json " + j.string() + " 2>&1", &rc);
          if (rc == 0) break;
          fprintf(stderr, "bench host up %s: %s\n", name.c_str(), out.c_str());
          sleep(1);
        }
        if (rc != 0) return;
      }
      std::ifstream in(j);
      if (!in) {
        fprintf(stderr, "no host record %s\n", j.c_str());
        return;
      }
      g_hosts[name] = Json::parse(in);
    }
    g_ready = true;
  }
  // Goes through all of kHosts, also those that SetUp never reached, and throws the output away
  // because stopping a host that is not up is no error here.
  void TearDown() override {
    if (own_hosts_) {
      for (const auto& [name, opts] : kHosts) sh(BENCH + " host down " + name + " >/dev/null 2>&1");
    }
    bench::close_suite_log(g_tmp);
  }

 private:
  bool own_hosts_ = true;
};

// Runs during static initialization, before main, so the environment is registered by the time the
// tests start. GoogleTest owns the object from here on and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BenchEnv);

// Must stand directly in a test body: both GTEST_SKIP and ASSERT_TRUE return from the function
// they are written in, so inside a helper they would leave the helper and let the test run on. The
// do/while makes the macro one statement.
#define NEED_BENCH()                                            \
  do {                                                          \
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root"; \
    ASSERT_TRUE(g_ready) << "bench hosts did not come up";      \
  } while (0)

// at() throws for a name that SetUp did not load, where operator[] would quietly insert an empty
// record.
const Json& H(const std::string& name) { return g_hosts.at(name); }
std::string addr(const std::string& name) { return H(name)["host"].get<std::string>(); }
std::string pw(const std::string& name, const std::string& acct) {
  return H(name)["accounts"][acct]["password"].get<std::string>();
}
// The key files come from rmain's record whichever host is meant, so key_cfg offers rmain's keys
// even when it is given another host's name.
std::string key_path(const std::string& kind) {
  return H("rmain")["keys"][kind].get<std::string>();
}
std::string passphrase() { return H("rmain")["keys"]["passphrase"].get<std::string>(); }

// Sets no host key, so a Remote built from this record meets the server as on a first connection
// and pins whatever key it shows. Tests that need a pinned key copy cfg() after connecting.
HostRecord pw_cfg(const std::string& host, const std::string& acct) {
  return HostRecord{.host = addr(host),
                    .port = H(host)["port"].get<int>(),
                    .user = H(host)["accounts"][acct]["user"].get<std::string>(),
                    .auth = AuthMethod::password};
}
HostRecord key_cfg(const std::string& host, const std::string& kind) {
  return HostRecord{.host = addr(host),
                    .port = H(host)["port"].get<int>(),
                    .user = "root",
                    .auth = AuthMethod::key,
                    .key_file = key_path(kind)};
}
HostSecrets password(const std::string& p) { return HostSecrets{.password = p}; }

// Opens a connection of its own on every call. connect(false) asks nothing, so a refused password
// throws at once and the helper works without a current job.
std::unique_ptr<Remote> login(const std::string& host, const std::string& acct) {
  auto r = std::make_unique<Remote>("", pw_cfg(host, acct), password(pw(host, acct)));
  r->connect(false);
  return r;
}

// Reaches the host through the bench and not through port 22, so it can lift a firewall rule that
// blocks SSH. The exit status and the output are dropped: a command that fails here shows only in
// what the test checks next.
void bench_exec(const std::string& host, const std::string& cmd) {
  sh(BENCH + " host exec " + host + " -- sh -c " + shell_quote(cmd) + " >/dev/null 2>&1");
}

std::string make_file(const std::string& name, size_t size) {
  return bench::random_file(g_tmp / name, size);
}

// The digest is 64 hex digits; substr cuts off the newline that follows it.
std::string local_sha256(const std::string& path) {
  return sh("sha256sum " + shell_quote(path) + " | cut -d' ' -f1").substr(0, 64);
}

}  // namespace

// ---------------------------------------------------------------- login

TEST(RemoteLogin, EveryAccountLogsInWithPassword) {
  NEED_BENCH();
  for (const char* acct : {"root", "nopass", "sudopw", "sudotty", "nosudo"}) {
    SCOPED_TRACE(acct);
    auto r = login("rmain", acct);
    EXPECT_EQ(r->is_root(), std::string(acct) == "root");
    // Asking the server itself shows that the session runs as the intended account, not merely
    // that some login was accepted.
    EXPECT_EQ(trim(r->run("id -un").out), H("rmain")["accounts"][acct]["user"].get<std::string>());
  }
}

TEST(RemoteLogin, EveryKeyKindLogsIn) {
  NEED_BENCH();
  for (const char* kind :
       {"ed25519", "ecdsa", "rsa", "rsa_pem", "ed25519_pp", "ecdsa_pp", "rsa_pp", "rsa_pem_pp"}) {
    SCOPED_TRACE(kind);
    std::string k = kind;
    HostSecrets secrets;
    // Only the kinds ending in "_pp" get a passphrase; the other four must load with empty
    // secrets.
    if (ends_with(k, "_pp")) secrets.key_passphrase = passphrase();
    Remote r("", key_cfg("rmain", k), secrets);
    r.connect(false);
    EXPECT_TRUE(r.is_root());
  }
}

TEST(RemoteLogin, ProtectedKeyWithoutOrWithWrongPassphrase) {
  NEED_BENCH();
  // The two cases must stay distinguishable for the operator: without a passphrase the message
  // asks for one, with a wrong one it names the key file that could not be read. One key of each
  // pair of formats is tried.
  for (const char* kind : {"ed25519_pp", "rsa_pem_pp"}) {
    SCOPED_TRACE(kind);
    Remote none("", key_cfg("rmain", kind), HostSecrets{});
    EXPECT_EQ(what_thrown([&] { none.connect(); }), "私钥有密码保护，请在服务器管理里填写私钥密码");
    Remote wrong("", key_cfg("rmain", kind), HostSecrets{.key_passphrase = "nope"});
    EXPECT_EQ(what_thrown([&] { wrong.connect(); }), "无法读取私钥：" + key_path(kind));
  }
}

TEST(RemoteLogin, FirstConnectionPinsTheHostKeyAsOpenSshShowsIt) {
  NEED_BENCH();
  // The scope makes this the job that questions and messages go to while it lives. Answers are
  // queued before the call that asks for them, and texts(kind) returns the messages of one kind in
  // the order they were emitted.
  ScriptedJob job;
  CurrentJobScope scope(&job);
  Remote r("", pw_cfg("rmain", "root"), password(pw("rmain", "root")));
  r.connect();
  EXPECT_EQ(r.cfg().host_key, H("rmain")["host_key"].get<std::string>());
  EXPECT_EQ(r.cfg().host_key_fp, H("rmain")["host_key_fp"].get<std::string>());
  // The bench's fingerprint comes from ssh-keygen -lf; check it too.
  std::string kg = sh("ssh-keygen -lf " + H("rmain")["dir"].get<std::string>() + "/host_key.pub");
  // value_or("?") keeps an unpinned key from matching: an empty string would be found in any text.
  EXPECT_NE(kg.find(r.cfg().host_key_fp.value_or("?")), std::string::npos) << kg;
  // The password did not change, yet the flag is set, because the newly pinned host key has to be
  // saved as well.
  EXPECT_TRUE(r.secrets_dirty());
  auto infos = job.texts("info");
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos[0], "首次连接 " + addr("rmain") + "，服务器指纹 " +
                          H("rmain")["host_key_fp"].get<std::string>());
}

TEST(RemoteLogin, WrongPasswordIsAskedTwiceThenFails) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  job.answer("wrong-2");
  job.answer("wrong-3");
  // The stored password is the first attempt and the two queued answers are the second and third,
  // so three attempts cost two questions.
  Remote r("", pw_cfg("rmain", "sudopw"), HostSecrets{.password = "wrong-1", .sudo_password = "x"});
  EXPECT_EQ(what_thrown([&] { r.connect(); }), "登录 " + addr("rmain") + " 失败：用户名或密码不对");
  EXPECT_EQ(job.questions.size(), 2u);
  EXPECT_EQ(job.questions[0]["title"], "请重新输入 sudopw@" + addr("rmain") + " 的密码");
  // Only the first two failures are reported on the page. The third leaves as the exception
  // checked above.
  EXPECT_EQ(job.texts("fail"), std::vector<std::string>(2, "登录失败：用户名或密码不对"));
  // The sudo password that was stored beside the rejected login password is dropped with it.
  EXPECT_EQ(r.secrets().sudo_password, "");
}

TEST(RemoteLogin, ReaskedPasswordIsKeptAndMarkedForSaving) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  job.answer(pw("rmain", "sudopw"));
  Remote r("", pw_cfg("rmain", "sudopw"), password("old"));
  r.connect();
  // The answer replaces the old password in the secrets, and the flag tells the caller that they
  // must be stored again.
  EXPECT_EQ(r.secrets().password, pw("rmain", "sudopw"));
  EXPECT_TRUE(r.secrets_dirty());
}

TEST(RemoteLogin, NonInteractiveAndKeyLoginNeverAsk) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  // The correct password is queued on purpose: if connect(false) did ask, the login would succeed
  // and the expectation below would fail.
  job.answer(pw("rmain", "root"));
  Remote r("", pw_cfg("rmain", "root"), password("wrong"));
  EXPECT_EQ(what_thrown([&] { r.connect(false); }),
            "登录 " + addr("rmain") + " 失败：用户名或密码不对");
  // A key the server does not know.
  std::string k = (g_tmp / "stranger").string();
  sh("ssh-keygen -q -t ed25519 -N '' -f " + k);
  HostRecord cfg = key_cfg("rmain", "ed25519");
  cfg.key_file = k;
  Remote rk("", cfg, {});
  // Interactive this time, but a key login has no password to ask for, so a refusal ends it at
  // once, with wording of its own (key instead of password).
  EXPECT_EQ(what_thrown([&] { rk.connect(true); }),
            "登录 " + addr("rmain") + " 失败：用户名或密钥不对");
  EXPECT_TRUE(job.questions.empty());
}

TEST(RemoteLogin, KeyboardInteractiveHostTakesTheStoredPassword) {
  NEED_BENCH();
  for (const char* acct : {"root", "sudopw"}) {
    // login() connects without asking, so the stored password alone has to satisfy the server's
    // keyboard-interactive prompt.
    auto r = login("rkbd", acct);
    EXPECT_EQ(trim(r->run("echo ok").out), "ok");
  }
}

TEST(RemoteLogin, ConnectionFailuresHaveTheirMessages) {
  NEED_BENCH();
  // Returns the message together with the hint. A connection that unexpectedly succeeds yields
  // "(connected)", which no expected text matches, so it shows up as an ordinary mismatch.
  auto failure = [](const HostRecord& cfg) -> std::pair<std::string, std::string> {
    Remote r("", cfg, password("x"));
    try {
      r.connect();
    } catch (const DeployError& e) {
      return {e.what(), e.hint().value_or("")};
    }
    return {"(connected)", ""};
  };
  HostRecord cfg = pw_cfg("rmain", "root");
  cfg.port = 2;  // nothing listens there
  EXPECT_EQ(failure(cfg),
            std::make_pair("无法连接 " + addr("rmain") + ":2（连接被拒绝：Connection refused）",
                           std::string("检查 IP/端口是否正确、sshd 是否在运行")));
  // The port stays 2 from the case above, hence the ":2" in the expected text. The .invalid domain
  // is reserved and never resolves.
  cfg.host = "no-such-host.invalid";
  auto [unknown, unknown_hint] = failure(cfg);
  // Compared only up to the opening of the reason, since the resolver's own wording follows there.
  EXPECT_TRUE(starts_with(unknown, "无法连接 no-such-host.invalid:2（找不到这个地址：")) << unknown;
  EXPECT_EQ(unknown_hint, "检查服务器地址是否写对；填的是域名时，检查本机能否解析它（DNS）");

  // A firewall that answers "host unreachable".
  bench_exec("rkey",
             "nft add table inet runreach && nft add chain inet runreach in '{ type filter hook "
             "input priority 0; }' && nft add rule inet runreach in tcp dport 22 reject with icmp "
             "type host-unreachable");
  auto [unreachable, unreachable_hint] = failure(pw_cfg("rkey", "root"));
  // The rule goes before anything is compared, because later tests log in to rkey again.
  bench_exec("rkey", "nft delete table inet runreach");
  EXPECT_EQ(unreachable, "无法连接 " + addr("rkey") + ":22（网络不通：No route to host）");
  EXPECT_EQ(unreachable_hint, "检查 IP 是否正确、本机和服务器之间的网络是否通、防火墙是否放行 SSH");
}

TEST(RemoteLogin, KeyExchangeWithoutCommonAlgorithmsSaysSo) {
  NEED_BENCH();
  // An old server's only key exchange, which the client no longer offers.
  bench_exec("rkey", "echo 'KexAlgorithms diffie-hellman-group1-sha1' >> /etc/ssh/sshd_config");
  // sshd reads its configuration when it starts, so the change has no effect without the restart;
  // the same holds for the undo below.
  sh(BENCH + " host fault rkey restart-sshd >/dev/null 2>&1");
  Remote r("", pw_cfg("rkey", "root"), password(pw("rkey", "root")));
  try {
    r.connect();
    ADD_FAILURE();
  } catch (const DeployError& e) {
    EXPECT_TRUE(starts_with(e.what(), "SSH 握手失败：和服务器没有共同支持的加密算法（"))
        << e.what();
    // The server's own algorithm has to appear in the message, since its name is what tells the
    // operator which setting is in the way.
    EXPECT_NE(std::string(e.what()).find("diffie-hellman-group1-sha1"), std::string::npos)
        << e.what();
    EXPECT_TRUE(starts_with(e.hint().value_or(""), "服务器的 OpenSSH 太旧或限制了算法"));
  }
  bench_exec("rkey", "sed -i '/^KexAlgorithms /d' /etc/ssh/sshd_config");
  sh(BENCH + " host fault rkey restart-sshd >/dev/null 2>&1");
  // Checks the undo as well: the host-key tests that follow need rkey to accept ordinary logins.
  EXPECT_NO_THROW(login("rkey", "root"));
}

// ------------------------------------------------------------- host key

TEST(RemoteHostKey, ChangedKeyNeedsTheTypedWordAndReconnectionChecksAgain) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  Remote first("", pw_cfg("rkey", "root"), password(pw("rkey", "root")));
  first.connect();
  // A copy of the record with the pinned key. Each Remote below starts from it, so an earlier
  // refusal or acceptance does not influence the next case.
  HostRecord pinned = first.cfg();
  std::string old_fp = pinned.host_key_fp.value_or("?");

  // The fault prints the host's new record, and the new fingerprint is read from that. g_hosts is
  // not updated, so from here on H("rkey") still describes the old key.
  sh(BENCH + " host fault rkey rekey > " + (g_tmp / "rkey.json").string());
  std::string new_fp = Json::parse(std::ifstream(g_tmp / "rkey.json"))["host_key_fp"];
  ASSERT_NE(old_fp, new_fp);

  // Three ways of not confirming: the right word with a blank inside, another word, and a
  // cancelled question, for which the null value stands.
  for (Json answer : {Json("继 续"), Json("yes"), Json()}) {
    ScriptedJob j;
    CurrentJobScope s2(&j);
    if (answer.is_null()) {
      j.cancel_next();
    } else {
      j.answer(answer);
    }
    Remote r("", pinned, password(pw("rkey", "root")));
    try {
      r.connect();
      ADD_FAILURE() << "connected despite a changed key";
    } catch (const HostKeyError& e) {
      EXPECT_STREQ(e.what(), "已中止：服务器指纹不符");
    }
    // Each round has a job of its own, so the messages and the single question counted here belong
    // to this refusal alone.
    EXPECT_EQ(j.texts("fail"),
              std::vector<std::string>{"服务器 " + addr("rkey") + " 的身份指纹和上次不一样！"});
    auto infos = j.texts("info");
    ASSERT_GE(infos.size(), 3u);
    EXPECT_EQ(infos[0], "上次：" + old_fp);
    EXPECT_EQ(infos[1], "这次：" + new_fp);
    ASSERT_EQ(j.questions.size(), 1u);
    EXPECT_EQ(j.questions[0]["kind"], "typed");
    EXPECT_EQ(j.questions[0]["word"], "继续");
    EXPECT_EQ(j.questions[0]["title"], "确认是服务器重装导致、继续连接");
  }

  ScriptedJob yes;
  CurrentJobScope s3(&yes);
  // Blanks around the word are forgiven, unlike the blank inside it that was refused above.
  yes.answer(" 继续 ");
  Remote r("", pinned, password(pw("rkey", "root")));
  r.connect();
  EXPECT_EQ(r.cfg().host_key_fp, new_fp);
  EXPECT_TRUE(r.secrets_dirty());

  // The key changes again while connected: the reconnection asks again.
  sh(BENCH + " host fault rkey rekey >/dev/null");
  // The key is replaced first and the connection cut second, so the reconnection is sure to meet
  // the new key. The queued cancellation then refuses it.
  sh(BENCH + " host fault rkey cut-ssh >/dev/null");
  yes.cancel_next();
  try {
    r.run("true");
    ADD_FAILURE() << "the reconnection skipped the host-key check";
  } catch (const HostKeyError& e) {
    EXPECT_STREQ(e.what(), "已中止：服务器指纹不符");
  } catch (const ConnectionError&) {
    // The cut may land between the liveness check and the channel: the
    // next command reconnects.
    try {
      r.run("true");
      ADD_FAILURE() << "the reconnection skipped the host-key check";
    } catch (const HostKeyError& e) {
      EXPECT_STREQ(e.what(), "已中止：服务器指纹不符");
    }
  }
  // One question came from the first connection and one from the reconnection. The pin accepted a
  // moment ago does not cover the second change.
  EXPECT_EQ(yes.questions.size(), 2u);
}

// ----------------------------------------------------------------- sudo

TEST(RemoteSudo, EachModeIsDetectedAndWorks) {
  NEED_BENCH();
  const std::pair<const char*, const char*> cases[] = {
      {"nopass", "nopass"}, {"sudopw", "pass"}, {"sudotty", "pass_pty"}};
  // rzh speaks Chinese by default: sudo's messages must still be read.
  for (const char* host : {"rmain", "rzh"}) {
    // Runs all three accounts on both hosts, six logins in all. The second value of each pair is
    // the mode that sudo_mode() has to report for the account.
    for (const auto& [acct, mode] : cases) {
      SCOPED_TRACE(std::string(host) + " " + acct);
      auto r = login(host, acct);
      std::vector<std::string> lines;
      RunOptions o;
      o.sudo = true;
      o.on_line = [&](const std::string& l) { lines.push_back(l); };
      RunResult res = r->run("id -u; echo second; cat </dev/null; echo third", o);
      ASSERT_TRUE(r->sudo_mode().has_value());
      EXPECT_EQ(*r->sudo_mode(), mode);
      EXPECT_EQ(res.code, 0);
      // A terminal turns each newline into CR LF and may echo what is typed into it. None of that
      // may reach the caller: no prompt, no carriage return, no password, whichever mode was used.
      EXPECT_EQ(res.out.find(SUDO_PROMPT), std::string::npos);
      EXPECT_EQ(res.out.find('\r'), std::string::npos);
      EXPECT_EQ(res.out.find(pw(host, acct)), std::string::npos);
      // The "0" shows that the script ran as root; the lines after it show that a command reading
      // its input in the middle does not swallow the rest of the script.
      EXPECT_EQ(lines, (std::vector<std::string>{"0", "second", "third"}));
      // Detected once per connection.
      EXPECT_EQ(trim(r->run("id -u", o).out), "0");
    }
  }
}

TEST(RemoteSudo, ChineseServerReallySpeaksChinese) {
  NEED_BENCH();
  // Without this the test above would prove nothing about the locale.
  auto r = login("rzh", "nosudo");
  // Uses run_raw because run sets LC_ALL to C, as the RemoteRun tests show, and that would hide
  // the account's own language.
  EXPECT_EQ(trim(r->run_raw("echo $LANG").out), "zh_CN.UTF-8");
  RunRawOptions o;
  // sudo -S reads the password from standard input up to a newline, so the newline is part of the
  // input. -k ignores a remembered login, and the empty prompt keeps stderr down to sudo's own
  // message.
  o.stdin_text = pw("rzh", "nosudo") + "\n";
  RunResult res = r->run_raw("sudo -k -S -p '' true", o);
  EXPECT_NE(res.err.find("sudoers"), std::string::npos) << res.err;
  // The message still names sudoers but not in the English phrase, which shows that it was
  // translated.
  EXPECT_EQ(res.err.find("not in the sudoers"), std::string::npos) << res.err;
}

TEST(RemoteSudo, NoPasswordAccountNeverGetsOneOnStdin) {
  NEED_BENCH();
  auto r = login("rmain", "nopass");
  RunOptions o;
  o.sudo = true;
  // Whatever reaches standard input would be echoed back.
  RunResult res = r->run("cat; echo end", o);
  EXPECT_EQ(trim(res.out), "end");
}

TEST(RemoteSudo, ThreeWrongPasswordsGiveTwoQuestionsThenFail) {
  NEED_BENCH();
  for (const char* acct : {"sudopw", "sudotty"}) {
    SCOPED_TRACE(acct);
    ScriptedJob job;
    CurrentJobScope scope(&job);
    job.answer("bad-2");
    job.answer("bad-3");
    // The login password would be right for sudo here, but a sudo password is already stored, so
    // that one is tried first, then the two queued answers. The login password is not used as a
    // way out.
    Remote r("", pw_cfg("rmain", acct),
             HostSecrets{.password = pw("rmain", acct), .sudo_password = "bad-1"});
    r.connect();
    EXPECT_EQ(what_thrown([&] { r._ensure_sudo(); }), "sudo 认证失败");
    EXPECT_EQ(job.questions.size(), 2u);
    EXPECT_EQ(job.questions[0]["title"], std::string("请输入 ") + acct + " 的 sudo 密码");
    // As with the login, two failures are reported and the third ends as the exception.
    EXPECT_EQ(job.texts("fail"), std::vector<std::string>(2, "sudo 密码不对"));
  }
}

TEST(RemoteSudo, LoginPasswordIsTriedAndAnAskedOneStored) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  auto r = login("rmain", "sudotty");
  // No sudo password is stored, so the login password is tried. Once it works it is kept as the
  // sudo password and marked for saving, without a question.
  r->_ensure_sudo();
  EXPECT_EQ(r->secrets().sudo_password, pw("rmain", "sudotty"));
  EXPECT_TRUE(job.questions.empty());
  EXPECT_TRUE(r->secrets_dirty());
}

TEST(RemoteSudo, AccountWithoutRights) {
  NEED_BENCH();
  // On rzh the refusal is a Chinese-language account's, and it must be recognised just the same.
  for (const char* host : {"rmain", "rzh"}) {
    SCOPED_TRACE(host);
    ScriptedJob job;
    CurrentJobScope scope(&job);
    auto r = login(host, "nosudo");
    try {
      r->_ensure_sudo();
      ADD_FAILURE();
    } catch (const DeployError& e) {
      EXPECT_STREQ(e.what(), "账号 nosudo 没有 sudo 权限，无法安装系统服务");
      EXPECT_EQ(e.hint().value_or(""),
                "请改用 root 账号，或请管理员把 nosudo 加入 sudo（wheel）组");
    }
    // An account without rights must not be mistaken for one with a wrong password: a question
    // would have the operator retype a password that cannot help.
    EXPECT_TRUE(job.questions.empty());
  }
}

// A sudo password that the output holds by chance: the results and the
// lines handed to the caller keep it (code parses them), the page and the
// session log do not show it.
TEST(RemoteSudo, PasswordInTheOutputIsHiddenFromPageAndLogOnly) {
  NEED_BENCH();
  const std::string secret = "zqondrix";
  // The "id" in front makes the setup repeatable: on a host that already has the accounts nothing
  // is created again. Both accounts share one password, and only zqtty has requiretty, which
  // forces the pass_pty mode.
  bench_exec("rmain", "id zqpass >/dev/null 2>&1 || { h=$(openssl passwd -6 " + secret +
                          "); for u in zqpass zqtty; do useradd -m -s /bin/bash -p \"$h\" $u; "
                          "done; printf 'zqpass ALL=(ALL:ALL) ALL\\nDefaults:zqtty requiretty\\n"
                          "zqtty ALL=(ALL:ALL) ALL\\n' > /etc/sudoers.d/zq; "
                          "chmod 440 /etc/sudoers.d/zq; }");
  const std::string script = "echo /opt/zqondrix-report; echo owner=zqondrix";
  for (const char* acct : {"zqpass", "zqtty"}) {
    SCOPED_TRACE(acct);
    ScriptedJob job;
    CurrentJobScope scope(&job);
    // Takes address and port from rmain's record and then swaps the user, since g_hosts knows
    // nothing of accounts created here. The ZSecrets test does not cover them for the same reason,
    // so this test searches the log itself.
    HostRecord cfg = pw_cfg("rmain", "root");
    cfg.user = acct;
    Remote r("", cfg, password(secret));
    r.connect(false);
    std::vector<std::string> lines;
    RunOptions o;
    o.sudo = true;
    // The callback both keeps the line and passes it to logline, so the same text can be compared
    // unmasked in "lines" and masked in the job's log.
    o.on_line = [&](const std::string& l) {
      lines.push_back(l);
      logline(l);
    };
    RunResult res = r.run(script, o);
    EXPECT_EQ(*r.sudo_mode(), std::string(acct) == "zqtty" ? "pass_pty" : "pass");
    EXPECT_EQ(trim(res.out), "/opt/zqondrix-report\nowner=zqondrix");
    EXPECT_EQ(lines, (std::vector<std::string>{"/opt/zqondrix-report", "owner=zqondrix"}));
    EXPECT_EQ(job.texts("log"), (std::vector<std::string>{"/opt/***-report", "owner=***"}));
    RunOptions c;
    c.sudo = true;
    c.check = true;
    // The quoted stderr ends up in an error message that the operator reads, so it is masked like
    // the page, although the result of a run is not.
    EXPECT_EQ(what_thrown([&] { r.run("echo owner=zqondrix >&2; exit 2", c); }),
              "服务器命令失败（退出码 2）：\n      owner=***");
  }
  std::ifstream in(*LOG().path());
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("    /opt/***-report\n    owner=***"), std::string::npos);
  // Searches the whole session log, which also records the commands; the script contains the
  // password, so it must be masked there too.
  EXPECT_EQ(log.find(secret), std::string::npos);
}

// ------------------------------------------------------------------ run

TEST(RemoteRun, PreludeQuotingCheckAndSignals) {
  NEED_BENCH();
  auto r = login("rmain", "sudopw");
  // Three checks in one output: run sets LC_ALL to C, nested quotes arrive intact, and the PATH
  // printed for the unknown command equals the one a second run sees.
  EXPECT_EQ(
      r->run("echo \"$LC_ALL\"; echo 'it'\"'\"'s'; command -v sbin_probe || echo \"$PATH\"").out,
      "C\nit's\n" + trim(r->run("echo \"$PATH\"").out) + "\n");
  RunOptions c;
  c.check = true;
  EXPECT_EQ(what_thrown([&] { r->run("exit 4", c); }), "服务器命令失败（退出码 4）");
  c.what = "解压";
  // Seven lines are printed and the last five, l3 to l7, are quoted. With nothing on stderr the
  // message falls back to stdout.
  EXPECT_EQ(what_thrown([&] { r->run("for i in 1 2 3 4 5 6 7; do echo l$i; done; exit 2", c); }),
            "解压失败（退出码 2）：\n      l3\n      l4\n      l5\n      l6\n      l7");
  // As soon as stderr holds something, stdout is left out of the message.
  EXPECT_EQ(what_thrown([&] { r->run("echo out; echo err >&2; exit 1", c); }),
            "解压失败（退出码 1）：\n      err");
  // A shell killed by a signal has no exit status to report; run gives -1 for it.
  EXPECT_EQ(r->run("kill -9 $$").code, -1);
  // sshd may send the exit status before the last output: nothing is lost.
  for (int i = 0; i < 5; ++i) {
    RunResult big = r->run("head -c 3000000 /dev/zero | tr '\\0' x; echo; echo done >&2");
    // 3000000 times "x" plus the newline from echo. Five rounds give a lost tail, which depends on
    // timing, more chances to show.
    EXPECT_EQ(big.out.size(), 3000001u);
    EXPECT_EQ(big.err, "done\n");
  }
  // A background process that keeps the output open does not hold run up.
  double t0 = mono_now();
  EXPECT_EQ(trim(r->run("sleep 30 & echo started").out), "started");
  // The background sleep holds the output open for 30 seconds, so returning within 5 means that
  // run did not wait for the output to close.
  EXPECT_LT(mono_now() - t0, 5);
}

// Input larger than the channel's window for a command that ends without
// reading it: the write meets a channel the server has closed, which is the
// command's own ending, not a lost connection (a sudo probe refused at once
// for want of a terminal used to end the job as an unexpected error).
TEST(RemoteRun, InputACommandNeverReadsLeavesItsExitStatus) {
  NEED_BENCH();
  auto r = login("rmain", "root");
  RunRawOptions o;
  o.stdin_text = std::string(8 << 20, 'x');
  RunResult res = r->run_raw("echo gone; exit 3", o);
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(trim(res.out), "gone");
  // The connection has to remain usable after the abandoned write, otherwise the early ending
  // would have cost more than the one command.
  EXPECT_EQ(trim(r->run_raw("echo still").out), "still");
}

TEST(RemoteRun, LinesStreamAsTheyArriveAndTimeLimitsHold) {
  NEED_BENCH();
  auto r = login("rmain", "root");
  std::vector<double> at;
  double t0 = mono_now();
  RunOptions o;
  o.on_line = [&](const std::string&) { at.push_back(mono_now() - t0); };
  r->run("echo a; sleep 1; printf 'b\\n\\nc'", o);
  // The server prints a, b, an empty line and a c without a newline, but three callbacks are
  // expected: the empty line is not passed on, and the unterminated last one is.
  ASSERT_EQ(at.size(), 3u);
  // The first line comes a second before the rest, as the server printed
  // it, and not with them at the end; counted between the lines, since a
  // loaded machine may be slow to open the channel.
  EXPECT_GT(at[1] - at[0], 0.5);
  EXPECT_GT(at[1], 0.9);

  RunOptions t;
  t.timeout = 1;
  t0 = mono_now();
  EXPECT_EQ(what_thrown([&] { r->run("sleep 20", t); }), "服务器命令超时（1 秒）");
  EXPECT_LT(mono_now() - t0, 3);
  // A timed-out command gives up its own channel, not the connection, so the next command still
  // gets its answer.
  EXPECT_EQ(trim(r->run("echo still").out), "still");
}

TEST(RemoteRun, CancellableCommandStopsOnTheStopButton) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  auto r = login("rmain", "root");
  // Sets the flag from another thread, as the stop button would, while the main thread is blocked
  // in run.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    job.stop = true;
  });
  RunOptions o;
  // With 0 there is no time limit, so nothing but the stop flag can end the 30-second sleep early.
  o.timeout = 0;
  o.cancellable = true;
  double t0 = mono_now();
  bool cancelled = false;
  try {
    r->run("sleep 30", o);
  } catch (const JobCancelled&) {
    cancelled = true;
  }
  stopper.join();
  EXPECT_TRUE(cancelled);
  EXPECT_LT(mono_now() - t0, 3);
  // Every command checks the flag before it starts.
  EXPECT_THROW(r->run("true"), JobCancelled);
}

// The command closes its output and runs on: the server sends the end of
// the output long before the exit status. That wait is bounded by the time
// limit and the stop button like the rest of the command.
TEST(RemoteRun, ExitStatusWaitAfterClosedOutputMeetsTimeLimitAndStop) {
  NEED_BENCH();
  auto r = login("rmain", "root");
  const std::string closes_output = "exec >&- 2>&-; sleep 20";
  RunOptions t;
  t.timeout = 1;
  double t0 = mono_now();
  EXPECT_EQ(what_thrown([&] { r->run(closes_output, t); }), "服务器命令超时（1 秒）");
  EXPECT_LT(mono_now() - t0, 5);

  {
    // The job lives in a block of its own because its stop flag stays set: if it were still
    // current, the last run of this test would be cancelled before it started.
    ScriptedJob job;
    CurrentJobScope scope(&job);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      job.stop = true;
    });
    RunOptions c;
    c.timeout = 0;
    c.cancellable = true;
    t0 = mono_now();
    EXPECT_THROW(r->run(closes_output, c), JobCancelled);
    stopper.join();
    EXPECT_LT(mono_now() - t0, 5);
  }
  // Without a limit the status is awaited, however late it comes.
  EXPECT_EQ(r->run("exec >&- 2>&-; sleep 2; exit 3").code, 3);
}

TEST(RemoteRun, CutConnectionFailsTheCommandAndTheNextReconnects) {
  NEED_BENCH();
  auto r = login("rmain", "root");
  // The cut comes 700 ms in, while the sleep is running on the server.
  std::thread cutter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    sh(BENCH + " host fault rmain cut-ssh >/dev/null 2>&1");
  });
  // The interrupted command is reported as failed and not run a second time; only the next command
  // brings the connection back.
  EXPECT_THROW(r->run("sleep 20"), ConnectionError);
  cutter.join();
  EXPECT_EQ(trim(r->run("echo back").out), "back");
}

namespace {
// Refuses new SSH connections to the host (established ones stay).
void block_ssh(const std::string& host, bool on) {
  // Rejecting with a TCP reset makes a client see "Connection refused" at once instead of waiting
  // for its time limit. The table holds nothing but this rule, so deleting it lifts the whole
  // block.
  bench_exec(
      host,
      on ? "nft add table inet rblock && nft add chain inet rblock in '{ type filter hook input "
           "priority 0; }' && nft add rule inet rblock in tcp dport 22 ct state new reject with "
           "tcp reset"
         : "nft delete table inet rblock");
}
}  // namespace

TEST(RemoteLogin, ServerWithoutPasswordMethodsNamesWhatItAllows) {
  NEED_BENCH();
  bench_exec(
      "rkey",
      "sed -i 's/^PasswordAuthentication yes/PasswordAuthentication no/' /etc/ssh/sshd_config");
  // Restarted so that sshd offers publickey alone, which is the list the message has to repeat.
  sh(BENCH + " host fault rkey restart-sshd >/dev/null 2>&1");
  Remote r("", pw_cfg("rkey", "root"), password(pw("rkey", "root")));
  try {
    r.connect();
    ADD_FAILURE();
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(), "服务器不允许密码登录（允许的方式：publickey）");
    EXPECT_EQ(e.hint().value_or(""), "请删除这台服务器后重新添加，登录方式选「密钥文件」");
  }
  bench_exec(
      "rkey",
      "sed -i 's/^PasswordAuthentication no/PasswordAuthentication yes/' /etc/ssh/sshd_config");
  sh(BENCH + " host fault rkey restart-sshd >/dev/null 2>&1");
  // Later tests use rkey with a password again, so the undo is checked by a real login.
  EXPECT_NO_THROW(login("rkey", "root"));
}

TEST(RemoteLogin, SilentServerTimesOutAfterFifteenSeconds) {
  NEED_BENCH();
  bench_exec("rkey",
             "nft add table inet rdrop && nft add chain inet rdrop in '{ type filter hook input "
             "priority 0; }' && "
             "nft add rule inet rdrop in tcp dport 22 drop");
  // The packets are dropped without an answer, so only the client's own time limit can end the
  // attempt; a reset would fail at once.
  Remote r("", pw_cfg("rkey", "root"), password(pw("rkey", "root")));
  double t0 = mono_now();
  try {
    r.connect();
    ADD_FAILURE();
  } catch (const DeployError& e) {
    EXPECT_EQ(std::string(e.what()), "连接 " + addr("rkey") + ":22 超时");
    EXPECT_EQ(e.hint().value_or(""), "检查 IP/端口是否正确、网络是否通、防火墙是否放行 SSH");
  }
  double took = mono_now() - t0;
  bench_exec("rkey", "nft delete table inet rdrop");
  // The lower bound shows that the full 15 seconds were waited, the upper one that no second
  // attempt followed, which would have brought the total to about 30.
  EXPECT_GT(took, 14.5);
  EXPECT_LT(took, 17);
}

TEST(RemoteReconnect, RetriesWithGrowingWaitsThenGivesUp) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  auto r = login("rmain", "root");
  std::string refused =
      "重连失败（无法连接 " + addr("rmain") + ":22（连接被拒绝：Connection refused））";
  // Block first, cut second: the other way round a reconnection could slip in before the rule is
  // there.
  block_ssh("rmain", true);
  sh(BENCH + " host fault rmain cut-ssh >/dev/null 2>&1");
  std::thread unblock([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    block_ssh("rmain", false);
  });
  EXPECT_NO_THROW(r->reconnect());
  unblock.join();
  EXPECT_EQ(trim(r->run("echo back").out), "back");
  auto warns = job.texts("warn");
  ASSERT_GE(warns.size(), 1u);
  EXPECT_EQ(warns[0], refused + "，5 秒后重试 …");
  // Whether a second attempt also fails depends on when the other thread lifts the block, so the
  // second warning is checked only if it came.
  if (warns.size() > 1) {
    EXPECT_EQ(warns[1], refused + "，8 秒后重试 …");
  }

  ScriptedJob j2;
  CurrentJobScope s2(&j2);
  block_ssh("rmain", true);
  sh(BENCH + " host fault rmain cut-ssh >/dev/null 2>&1");
  EXPECT_EQ(what_thrown([&] { r->reconnect(); }), "与服务器的连接断开且无法恢复");
  block_ssh("rmain", false);
  warns = j2.texts("warn");
  // Ten attempts have nine waits between them. The waits grow by three seconds, 5, 8, 11 and so
  // on, which makes the ninth 5 + 8 × 3 = 29.
  ASSERT_EQ(warns.size(), 9u);  // no retry is announced after the tenth failure
  EXPECT_EQ(warns[8], refused + "，29 秒后重试 …");

  // A stop during the waits ends the reconnection.
  ScriptedJob j3;
  CurrentJobScope s3(&j3);
  block_ssh("rmain", true);
  sh(BENCH + " host fault rmain cut-ssh >/dev/null 2>&1");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    j3.stop = true;
  });
  // The flag is set about 300 ms in, while the host still refuses every attempt, so the
  // reconnection can end only by being cancelled or by running out of attempts.
  EXPECT_THROW(r->reconnect(), JobCancelled);
  stopper.join();
  block_ssh("rmain", false);
}

TEST(RemoteRun, SessionLogHoldsCommandAndTailsWithoutTheSudoPassword) {
  NEED_BENCH();
  auto r = login("rmain", "sudopw");
  RunOptions o;
  o.sudo = true;
  r->run("echo DB_PASSWORD=hunter2; echo marker-for-log", o);
  std::ifstream in(*LOG().path());
  std::string log((std::istreambuf_iterator<char>(in)), {});
  // The command line is logged in full, with sudo's options. The password is not among them, since
  // -S makes sudo read it from standard input.
  EXPECT_NE(log.find("  [" + addr("rmain") + "] $ sudo -k -S -p '' -- bash -c "),
            std::string::npos);
  // The value behind a name ending in PASSWORD is replaced with stars although it is not one of
  // this connection's own secrets; the harmless line after it stays as it is.
  EXPECT_NE(log.find("    → exit 0\n    DB_PASSWORD=***\n    marker-for-log"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  // A tail that starts inside the name still hides the value: the last 1500
  // characters begin with "WORD=hunter3 ", and the same for stderr's 800.
  r->run("printf 'DB_PASSWORD=hunter3 %1487s' x; printf 'DB_PASSWORD=hunter4 %787s' y >&2");
  // The first printf writes 20 + 1487 = 1507 characters, so a tail of 1500 loses the leading
  // "DB_PASS". On stderr 20 + 787 = 807 loses the same seven to the limit of 800. The log is
  // reopened to read it again from the start.
  in.close();
  in.open(*LOG().path());
  log.assign(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(log.find("hunter3"), std::string::npos);
  EXPECT_EQ(log.find("hunter4"), std::string::npos);

  // The tails are counted in characters.
  r->run(
      "for i in $(seq 2000); do printf '中'; done; for i in $(seq 1000); do printf '错' >&2; done");
  in.close();
  in.open(*LOG().path());
  log.assign(std::istreambuf_iterator<char>(in), {});
  auto zh = [](const char* c, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += c;
    return s;
  };
  // Each of these characters takes three bytes in UTF-8. A tail counted in bytes would hold 500 of
  // them instead of 1500, and could begin in the middle of one.
  EXPECT_NE(
      log.find("    → exit 0\n    " + zh("中", 1500) + "\n    [stderr] " + zh("错", 800) + "\n"),
      std::string::npos);
}

// ---------------------------------------------------------------- files

TEST(RemoteFiles, HomeDirsReadWriteAndChecksums) {
  NEED_BENCH();
  auto r = login("rmain", "sudopw");
  EXPECT_EQ(r->home(), "/home/sudopw");
  // The trailing slash is deliberate: the path must be created just the same, along with the
  // parents that do not exist yet.
  r->mkdirs("/home/sudopw/a/b/c/");
  r->write_file("/home/sudopw/a/b/c/f.txt", "héllo\n", 0600);
  EXPECT_EQ(r->read_file("/home/sudopw/a/b/c/f.txt").value_or("?"), "héllo\n");
  EXPECT_EQ(trim(r->run("stat -c %a /home/sudopw/a/b/c/f.txt").out), "600");
  // A file that does not exist and one the account may not read both give no value rather than an
  // exception. Passing true reads with sudo, which opens the second kind but still finds nothing
  // for the first.
  EXPECT_FALSE(r->read_file("/home/sudopw/missing").has_value());
  EXPECT_FALSE(r->read_file("/etc/shadow").has_value());
  EXPECT_TRUE(starts_with(r->read_file("/etc/shadow", true).value_or(""), "root:"));
  EXPECT_FALSE(r->read_file("/etc/none", true).has_value());
  EXPECT_THROW(r->mkdirs("/root/forbidden/x"), DeployError);

  std::string want = sh("printf 'héllo\\n' | sha256sum").substr(0, 64);
  for (const char* host : {"rmain", "rkbd", "rnofwd"}) {  // sha256sum, openssl, neither
    SCOPED_TRACE(host);
    auto h = login(host, "root");
    h->write_file("/root/f.txt", "héllo\n");
    // The second path does not exist and contains a blank. It must be left out of the result
    // without spoiling the sum of the first, while a host with no tool for the job gives no result
    // at all.
    auto sums = h->remote_sha256({"/root/f.txt", "/root/no file"});
    if (std::string(host) == "rnofwd") {
      EXPECT_FALSE(sums.has_value());
    } else {
      ASSERT_TRUE(sums.has_value());
      EXPECT_EQ(*sums, (std::map<std::string, std::string>{{"/root/f.txt", want}}));
    }
  }
}

TEST(RemoteFiles, SftpOnAConnectionThatDiedWhileIdleReconnects) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  auto r = login("rmain", "sudopw");
  // Asked once up front, so that an SFTP session is already open when the first cut comes.
  EXPECT_EQ(r->home(), "/home/sudopw");
  // The order matters: mkdirs makes the folder that write_file needs, and the two readers open the
  // file it wrote.
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"home", [&] { EXPECT_EQ(r->home(), "/home/sudopw"); }},
      {"mkdirs", [&] { r->mkdirs("/home/sudopw/idle/a"); }},
      {"write_file", [&] { r->write_file("/home/sudopw/idle/a/f", "x\n"); }},
      {"read_file", [&] { EXPECT_EQ(r->read_file("/home/sudopw/idle/a/f").value_or("?"), "x\n"); }},
      {"open_reader", [&] { EXPECT_NE(r->open_reader("/home/sudopw/idle/a/f"), nullptr); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // The server drops the connection while nothing runs on it.
    sh(BENCH + " host fault rmain cut-ssh >/dev/null 2>&1");
    EXPECT_NO_THROW(op());
  }
  // Nothing was in progress when the connection went, so the reconnection is not worth a warning
  // to the operator.
  EXPECT_TRUE(job.texts("warn").empty()) << join(job.texts("warn"), "\n");
}

TEST(RemoteIdle, ALongQuestionKeepsTheConnection) {
  NEED_BENCH();
  // ralive drops a client that leaves its keepalives unanswered for a few
  // seconds (7 on this bench); the operator takes longer than that.
  Job job("idle", "test", Json::object());
  // A real Job here, not a ScriptedJob, because the question has to stay open until another thread
  // answers it.
  CurrentJobScope scope(&job);
  auto r = login("ralive", "root");
  EXPECT_EQ(r->home(), "/root");  // an open SFTP channel gets the server's requests too
  // The parent of the shell is the sshd process that serves this connection, so the same number
  // after the wait means the same connection.
  const std::string session = trim(r->run("echo $PPID").out);
  std::thread operator_([&] {
    std::string qid;
    // The id exists only once confirm() has put its question, so the thread polls the snapshots
    // until one appears.
    while (qid.empty()) {
      Json snap = job.snapshot(0, 1.0);
      if (snap["question"].is_object()) qid = snap["question"]["qid"];
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    job.answer(qid, Json(true), false);
  });
  EXPECT_TRUE(confirm("继续吗？"));
  operator_.join();
  EXPECT_EQ(r->home(), "/root");
  // The same connection: no reconnection was needed.
  EXPECT_EQ(trim(r->run("echo $PPID").out), session);
  EXPECT_TRUE(r->connected());
}

TEST(RemoteFiles, FailedHomeLookupIsADeployError) {
  NEED_BENCH();
  // An SFTP server that refuses to resolve paths.
  bench_exec("rkey",
             "sed -i 's|^Subsystem sftp .*|Subsystem sftp /usr/lib/openssh/sftp-server -P "
             "realpath|' /etc/ssh/sshd_config");
  sh(BENCH + " host fault rkey restart-sshd >/dev/null 2>&1");
  auto r = login("rkey", "root");
  try {
    r->home();
    ADD_FAILURE() << "home() gave an answer";
  } catch (const DeployError& e) {
    // The server's refusal must arrive as a DeployError carrying the server's own reason; callers
    // that handle DeployError would not catch another type.
    EXPECT_STREQ(e.what(), "无法读取服务器上的主目录（Permission denied）");
  } catch (...) {
    ADD_FAILURE() << "home() threw a type outside Remote's contract";
  }
  // Puts the plain sftp-server line back, because uploads and file reads on rkey would otherwise
  // keep the restriction.
  bench_exec("rkey",
             "sed -i 's|^Subsystem sftp .*|Subsystem sftp /usr/lib/openssh/sftp-server|' "
             "/etc/ssh/sshd_config");
  sh(BENCH + " host fault rkey restart-sshd >/dev/null 2>&1");
}

TEST(RemoteUpload, WholeResumedAndOversizedPart) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  auto r = login("rmain", "root");
  // All three sizes go to the same target, so the second and third also replace an existing file,
  // once with a smaller one.
  for (size_t size : {size_t(3) << 20, size_t(1000), size_t(12) << 20}) {
    SCOPED_TRACE(size);
    std::string f = make_file("up-" + std::to_string(size), size);
    r->upload(f, "/root/up.bin", "上传测试");
    EXPECT_EQ(r->remote_sha256({"/root/up.bin"})->at("/root/up.bin"), local_sha256(f));
    // The .part is renamed into place at the end, so nothing may be left under its name.
    EXPECT_FALSE(r->read_file("/root/up.bin.part").has_value());
  }
  std::string f = make_file("up-part", 6 << 20);
  // A partial .part resumes, an exact one is only renamed, an oversized one restarts.
  for (const char* prep :
       {"head -c 2000000 /tmp/src > /root/t.bin.part", "cp /tmp/src /root/t.bin.part",
        "head -c 7000000 /dev/zero > /root/t.bin.part"}) {
    SCOPED_TRACE(prep);
    ScriptedJob j;
    CurrentJobScope s(&j);
    // Uploaded once under /tmp/src so that the shell commands can build a .part from the file's
    // real bytes.
    r->upload(f, "/tmp/src", "src");
    r->run(prep);
    r->upload(f, "/root/t.bin", "断点");
    EXPECT_EQ(r->remote_sha256({"/root/t.bin"})->at("/root/t.bin"), local_sha256(f));
    auto infos = j.texts("info");
    // The sizes are shown in units of 1048576 bytes: 2000000 becomes 1.9, and the complete copy of
    // 6 << 20 bytes becomes 6.0. The third .part has 7000000 bytes, more than the file's 6291456,
    // so no resume may be announced.
    bool resumed =
        std::find(infos.begin(), infos.end(), "断点续传：已有 1.9 MB，从中断处继续") !=
            infos.end() ||
        std::find(infos.begin(), infos.end(), "断点续传：已有 6.0 MB，从中断处继续") != infos.end();
    EXPECT_EQ(resumed, std::string(prep).find("/dev/zero") == std::string::npos);
  }
}

TEST(RemoteUpload, ServerWithoutDdGetsSftpWrites) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  auto r = login("rnocurl", "root");
  std::string f = make_file("no-dd", 9 << 20);
  r->upload(f, "/root/no-dd.bin", "无 dd");
  // A second upload on the same connection, after the first has already gone through without dd.
  r->upload(f, "/root/no-dd2.bin", "无 dd");
  EXPECT_EQ(r->remote_sha256({"/root/no-dd.bin"})->at("/root/no-dd.bin"), local_sha256(f));
  EXPECT_EQ(r->remote_sha256({"/root/no-dd2.bin"})->at("/root/no-dd2.bin"), local_sha256(f));
  EXPECT_TRUE(job.texts("warn").empty());
  // A .part with a record of ranges (a parallel upload's, the record
  // claiming bytes the .part does not hold) is not resumed by its size.
  r->run(
      "head -c 5000000 /dev/zero > /root/no-dd3.bin.part && printf 'inode x\\nhave 0 5000000\\n' "
      "> /root/no-dd3.bin.part.ranges");
  r->upload(f, "/root/no-dd3.bin", "无 dd");
  EXPECT_EQ(r->remote_sha256({"/root/no-dd3.bin"})->at("/root/no-dd3.bin"), local_sha256(f));
  // The .part is full of zeros, so resuming behind them would leave a file with the wrong content.
  // The checksum above and the absence of the message both show a fresh start.
  for (const auto& i : job.texts("info")) EXPECT_FALSE(starts_with(i, "断点续传")) << i;
  EXPECT_EQ(trim(r->run("ls /root/no-dd3.bin.part.ranges 2>/dev/null").out), "");
}

TEST(RemoteUpload, CutMidUploadResumesFromThePart) {
  NEED_BENCH();
  // rmain streams the bulk through dd; rnocurl has no dd, so the cut hits
  // open SFTP writes.
  for (const char* host : {"rmain", "rnocurl"}) {
    SCOPED_TRACE(host);
    ScriptedJob job;
    CurrentJobScope scope(&job);
    auto r = login(host, "root");
    std::string f = make_file(std::string("up-cut-") + host, 200 << 20);
    std::atomic<bool> cut{false};
    std::thread cutter([&] {
      // Wait until some of the file is on the server, then cut.
      for (int i = 0; i < 400 && !cut; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::string sz =
            sh(BENCH + " host exec " + host + " -- stat -c %s /root/cut.bin.part 2>/dev/null");
        if (to_int(std::string_view(sz)) > (30 << 20)) {
          sh(BENCH + " host fault " + host + " cut-ssh >/dev/null 2>&1");
          cut = true;
        }
      }
    });
    r->upload(f, "/root/cut.bin", "大文件");
    cutter.join();
    // Without this a file that arrived before the cut would let the test pass with nothing tested.
    ASSERT_TRUE(cut);
    auto warns = job.texts("warn");
    ASSERT_FALSE(warns.empty());
    EXPECT_TRUE(starts_with(warns[0], "传输中断（")) << warns[0];
    EXPECT_TRUE(ends_with(warns[0], "），第 1 次重连 …")) << warns[0];
    bool resumed = false;
    for (const auto& i : job.texts("info")) resumed |= starts_with(i, "断点续传：已有 ");
    EXPECT_TRUE(resumed);
    EXPECT_EQ(r->remote_sha256({"/root/cut.bin"})->at("/root/cut.bin"), local_sha256(f));
  }
}

namespace {

// The ranges the server's record claims for `part`, each with the SHA-256
// of what the .part holds there: "offset length digest" lines, and first
// "inode-ok" when the record names this very .part.
std::vector<std::string> claimed_ranges(const std::string& host, const std::string& part) {
  // The record begins with "inode DEVICE:NUMBER", followed by lines of the form "have OFFSET
  // LENGTH". The skip_bytes and count_bytes flags make dd count in bytes, so a range need not line
  // up with the 1 MiB blocks. Without a record the script prints nothing.
  const std::string script =
      "P=" + shell_quote(part) +
      "; R=$P.ranges; [ -f \"$R\" ] || exit 0; I=\"inode $(stat -c %d:%i \"$P\")\";"
      " [ \"$(head -n1 \"$R\")\" = \"$I\" ] && echo inode-ok;"
      " awk '$1==\"have\"{print $2, $3}' \"$R\" | while read -r o l; do"
      " h=$(dd if=\"$P\" bs=1048576 skip=$o count=$l iflag=skip_bytes,count_bytes status=none |"
      " sha256sum | cut -c1-64); echo \"$o $l $h\"; done;"
      // The upload may have ended meanwhile and moved the .part away.
      " [ \"inode $(stat -c %d:%i \"$P\" 2>/dev/null)\" = \"$I\" ] || echo moved";
  return split_lines(
      trim(sh(BENCH + " host exec " + host + " -- sh -c " + shell_quote(script) + " 2>/dev/null")));
}

// How many ranges the record of `part` claims (0 without one).
size_t claimed_count(const std::string& host, const std::string& part) {
  // Only counts lines and hashes nothing, which keeps it cheap enough to be polled every few
  // milliseconds during an upload.
  return static_cast<size_t>(to_int(std::string_view(
      sh(BENCH + " host exec " + host + " -- sh -c " +
         shell_quote("grep -c '^have ' " + shell_quote(part + ".ranges") + " 2>/dev/null")))));
}

// Reads with the same dd flags as claimed_ranges, so both digests cover exactly the same bytes.
std::string local_range_sha256(const std::string& path, long long off, long long len) {
  return sh(strprintf("dd if=%s bs=1048576 skip=%lld count=%lld iflag=skip_bytes,count_bytes "
                      "status=none | sha256sum | cut -c1-64",
                      shell_quote(path).c_str(), off, len))
      .substr(0, 64);
}

// Stops the job as soon as a progress report passes `at` bytes.
class StopAt : public ScriptedJob {
 public:
  explicit StopAt(long long at) : at_(at) {}
  // The flag is set before the event is passed on. The defaults given to value() let events of
  // other kinds, which lack these fields, go through untouched.
  void emit(Json event) override {
    if (event.value("t", "") == "progress" && event.value("done", 0LL) > at_) stop = true;
    ScriptedJob::emit(std::move(event));
  }

 private:
  long long at_;
};

// upload_lanes is static and applies to every Remote in the process. The destructor puts 0, the
// automatic choice, back even when a failed ASSERT or an exception leaves the test early.
struct LanesScope {
  explicit LanesScope(int n) { Remote::upload_lanes = n; }
  ~LanesScope() { Remote::upload_lanes = 0; }
};

}  // namespace

TEST(RemoteUpload, ParallelUploadCutAtRandomPointsClaimsOnlyWhatWasWritten) {
  NEED_BENCH();
  LanesScope lanes(4);
  ScriptedJob job;
  CurrentJobScope scope(&job);
  // A link with a 10 ms round trip: long enough that cuts land while data
  // is on its way, and one where several lanes are what the upload uses.
  auto r = login("rslow", "root");
  // A .part or record left by an earlier run would turn the first upload into a resumed one.
  r->run("rm -f /root/par.bin /root/par.bin.part /root/par.bin.part.ranges");
  const std::string f = make_file("par-cut", 200 << 20);
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  // The seed differs on every run; the trace prints it with a failure so that the same delays can
  // be tried again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<int> delays_ms = {static_cast<int>(rng() % 150), static_cast<int>(rng() % 150)};
  std::atomic<bool> done{false};
  std::atomic<int> cuts{0};
  std::atomic<int> checks{0};
  std::vector<std::string> bad;  // written by the cutter, read after join
  std::thread cutter([&] {
    // The number of ranges the last check saw. The wait below asks for more than seen + 1, so at
    // least two new ranges exist before each cut: two for the first, and for example seven if five
    // were seen.
    size_t seen = 0;
    for (int delay : delays_ms) {
      // Some ranges recorded beyond what the last check saw, then a random
      // moment later, the cut; the client waits at least 3 s before it
      // reconnects, which leaves the record as the cut left it.
      for (int i = 0; i < 2000 && !done; ++i) {
        if (claimed_count("rslow", "/root/par.bin.part") > seen + 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      // Once the upload has returned, a cut would only hit the checks that the test makes on the
      // same connection.
      if (done) return;
      sh(BENCH + " host fault rslow cut-ssh >/dev/null 2>&1");
      ++cuts;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::vector<std::string> claims = claimed_ranges("rslow", "/root/par.bin.part");
      if (!claims.empty() && claims.back() == "moved") return;  // the cut came too late
      if (claims.empty() || claims[0] != "inode-ok") {
        bad.push_back("record does not name the .part: " + join(claims, "|"));
        continue;
      }
      ++checks;
      // Starts at 1 because entry 0 is the "inode-ok" line.
      for (size_t k = 1; k < claims.size(); ++k) {
        const std::string& c = claims[k];
        // The first and the last blank separate the three fields. In "0 8388608 ab…" they are at 1
        // and 9, so the length is the 9 - 1 - 1 = 7 characters from position 2.
        const size_t a = c.find(' '), b = c.rfind(' ');
        const long long off = to_int(std::string_view(c).substr(0, a));
        const long long len = to_int(std::string_view(c).substr(a + 1, b - a - 1));
        // A mismatch means the record claims bytes that the .part does not hold. A resumed upload
        // would skip them and leave a damaged file.
        if (c.substr(b + 1) != local_range_sha256(f, off, len)) bad.push_back("claimed " + c);
      }
      seen = claims.size() - 1;
    }
  });
  std::optional<std::string> digest;
  try {
    digest = r->upload(f, "/root/par.bin", "并行上传", /*read_back=*/true);
  } catch (...) {
    // The thread must be joined before the exception leaves this function, since destroying a
    // running std::thread ends the process. Setting the flag first lets the cutter stop waiting.
    done = true;
    cutter.join();
    throw;
  }
  done = true;
  cutter.join();
  EXPECT_TRUE(bad.empty()) << join(bad, "\n");
  // A run in which every cut came too late has proved nothing about the record, so it counts as a
  // failure and not as a pass.
  ASSERT_GE(checks.load(), 1) << "no cut came while data was on its way";
  const auto warns = job.texts("warn");
  EXPECT_GE(warns.size(), 1u);
  for (const auto& w : warns) EXPECT_TRUE(starts_with(w, "传输中断（")) << w;
  bool resumed = false;
  for (const auto& i : job.texts("info")) resumed |= starts_with(i, "断点续传：已有 ");
  EXPECT_TRUE(resumed);
  // The digest that upload returns and the one asked for separately must both match the local
  // file.
  EXPECT_EQ(digest, local_sha256(f));
  EXPECT_EQ(r->remote_sha256({"/root/par.bin"})->at("/root/par.bin"), local_sha256(f));
  EXPECT_EQ(trim(r->run("ls /root/par.bin.part /root/par.bin.part.ranges 2>/dev/null").out), "");
}

TEST(RemoteUpload, StopKeepsThePartAndItsRecordForTheNextUpload) {
  NEED_BENCH();
  LanesScope lanes(3);
  // Behind the 10 ms link the stop comes long before the last byte (the
  // progress reports, which carry the stop, come every quarter second).
  auto r = login("rslow", "root");
  r->run("rm -f /root/stop.bin /root/stop.bin.part /root/stop.bin.part.ranges");
  const std::string f = make_file("par-stop", 120 << 20);
  {
    // Stops the upload after 40 of its 120 MiB. The block ends this job before the next upload,
    // which would otherwise start with the stop flag already set.
    StopAt job(40 << 20);
    CurrentJobScope scope(&job);
    EXPECT_THROW(r->upload(f, "/root/stop.bin", "停止"), JobCancelled);
  }
  std::vector<std::string> claims = claimed_ranges("rslow", "/root/stop.bin.part");
  ASSERT_FALSE(claims.empty());
  EXPECT_EQ(claims[0], "inode-ok");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  EXPECT_EQ(r->upload(f, "/root/stop.bin", "继续", /*read_back=*/true), local_sha256(f));
  const auto infos = job.texts("info");
  // One message and no more: the resume. A cancelled upload must not look like a broken connection
  // to the one that follows.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(starts_with(infos[0], "断点续传：已有 ")) << infos[0];
  EXPECT_EQ(r->remote_sha256({"/root/stop.bin"})->at("/root/stop.bin"), local_sha256(f));
  // The progress of the resumed upload starts where the record ended.
  long long start = -1;
  for (const auto& e : job.events) {
    if (e.value("t", "") == "progress") {
      start = e.value("done", 0LL);
      break;
    }
  }
  // At least 8 MiB were already counted at the first report, so the upload did not begin at zero;
  // the upper bound shows that some was left to send. Without any progress event start stays -1
  // and fails here.
  EXPECT_GE(start, 8LL << 20);
  EXPECT_LT(start, 120LL << 20);
}

TEST(RemoteUpload, FullDiskAndDeniedAccessFailAtOnce) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  auto r = login("rdisk", "root");
  for (size_t size : {size_t(16) << 20, size_t(2) << 20}) {
    SCOPED_TRACE(size);
    // /data holds 8 MiB, that is 8388608 bytes. The filler leaves at most 1388608 of them, so
    // neither the 16 MiB nor the 2 MiB file fits.
    r->run("rm -f /data/*; head -c 7000000 /dev/zero > /data/fill");
    std::string f = make_file("disk-" + std::to_string(size), size);
    std::string e = what_thrown([&] { r->upload(f, "/data/big.bin", "满"); });
    EXPECT_TRUE(starts_with(e, "写入服务器失败：/data/big.bin（")) << e;
    // The system's reason is required only for the larger file; for the small one the common
    // prefix is enough.
    if (size > (4 << 20)) {
      EXPECT_NE(e.find("No space left on device"), std::string::npos) << e;
    }
    // The .part stays after the failure. The listing is the second chance for a file that
    // read_file gives no value for.
    EXPECT_TRUE(r->read_file("/data/big.bin.part").has_value() ||
                trim(r->run("ls /data/big.bin.part").out) == "/data/big.bin.part");
  }
  // A full disk is not a lost connection: a warning here would mean that the upload had tried to
  // reconnect and go on.
  EXPECT_TRUE(job.texts("warn").empty()) << join(job.texts("warn"), "\n");
  auto u = login("rmain", "nosudo");
  std::string f = make_file("denied", 100);
  EXPECT_EQ(what_thrown([&] { u->upload(f, "/root/x.bin", "拒绝"); }), "没有权限写入 /root/x.bin");
}

// ----------------------------------------------------------------- http

namespace {
// Starts two web servers that listen on the host's loopback address alone, so a request has to be
// forwarded or made on the host. setsid detaches them from the shell that started them. The loop
// waits up to 100 × 0.1 s for each port, so that no test asks too early.
void serve_health(const std::string& host) {
  bench_exec(
      host,
      "mkdir -p /tmp/www/api/app /tmp/www/v2/api && cd /tmp/www && "
      "printf '{\"status\":\"UP\",\"mode\":\"normal\",\"data\":{\"x\":1}}' > api/health && "
      "printf '{\"data\":{\"status\":\"UP\",\"bootstrapped\":false}}' > v2/api/health && "
      "printf '{\"data\":{\"build\":{\"version\":\"2.3.1\"}}}' > api/app/version && "
      "(setsid python3 -m http.server 18080 --bind 127.0.0.1 >/dev/null 2>&1 &) ; "
      "(cd /tmp/www/v2 && setsid python3 -m http.server 18081 --bind 127.0.0.1 >/dev/null "
      "2>&1 &); for p in 18080 18081; do for i in $(seq 100); do"
      " bash -c \"exec 3<>/dev/tcp/127.0.0.1/$p\" 2>/dev/null && break; sleep 0.1; done; done");
}
}  // namespace

TEST(RemoteHttp, ForwardedRequestsAndFallbacks) {
  NEED_BENCH();
  for (const char* host : {"rmain", "rnofwd", "rnocurl"}) {
    SCOPED_TRACE(host);
    serve_health(host);
    auto r = login(host, "sudopw");
    HttpResponse resp = r->http_get(18080, "/api/health");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(Json::parse(resp.body)["mode"], "normal");
    // Set once the host has refused to forward. The answer is the same either way, but the other
    // two hosts must have fetched it by a command on the server.
    EXPECT_EQ(r->no_forward(), std::string(host) != "rmain");
    auto h = r->health(18080);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ((*h)["mode"], "normal");
    auto h2 = r->health(18081);
    ASSERT_TRUE(h2.has_value());
    // On 18080 the status stands at the top, beside an unrelated "data" object; on 18081 it is
    // inside "data". health() has to return the object with the status in both cases.
    EXPECT_EQ((*h2)["bootstrapped"], false);
    EXPECT_EQ(r->app_version(18080).value_or("?"), "2.3.1");
    EXPECT_FALSE(r->app_version(18080, "/missing").has_value());
    // Nothing listens on this port, and status 0 stands for "no answer".
    EXPECT_EQ(r->http_get(18099, "/api/health").status, 0);
    EXPECT_FALSE(r->health(18099).has_value());
    // Asked again after the refused port: on rmain a closed port must not be mistaken for a server
    // that forbids forwarding.
    EXPECT_EQ(r->no_forward(), std::string(host) != "rmain");
  }
}

// The shell method turns a failed request into "no answer", but not a
// connection that cannot come back nor a server whose key changed: those
// end the job (swallowed, the next command would only go through the same
// ten reconnection attempts, or miss the changed key).
TEST(RemoteHttp, FallbackLetsALostConnectionAndAChangedKeyThrough) {
  NEED_BENCH();
  ScriptedJob job;
  CurrentJobScope scope(&job);
  auto r = login("rnofwd", "root");
  // This first request makes the connection learn that forwarding is refused, so the ones below go
  // straight to the shell method.
  EXPECT_EQ(r->http_get(18099, "/api/health").status, 0);
  ASSERT_TRUE(r->no_forward());

  // The transport is gone and every reconnection is refused.
  block_ssh("rnofwd", true);
  r->close();
  EXPECT_THROW(r->http_get(18099, "/api/health"), ReconnectFailed);
  block_ssh("rnofwd", false);

  // The server answers again, under another host key than the pinned one.
  sh(BENCH + " host fault rnofwd rekey >/dev/null");
  r->close();
  // Refuses the question about the changed key, so the expected result is HostKeyError and not a
  // connection under the new key.
  job.cancel_next();
  try {
    r->http_get(18099, "/api/health");
    ADD_FAILURE() << "a changed host key passed for no answer";
  } catch (const HostKeyError& e) {
    EXPECT_STREQ(e.what(), "已中止：服务器指纹不符");
  }
}

// A request sets its own time limit for opening the forwarding channel and
// must give the connection its own one back: with traffic to sshd dropped
// afterwards, the next command fails after the connection's limit.
TEST(RemoteHttp, RequestGivesTheConnectionItsTimeLimitBack) {
  NEED_BENCH();
  // The short limit is set around the login alone and the static default is put back at once, so
  // the 3 seconds belong to this connection only.
  Remote::io_timeout = 3;
  auto r = login("rmain", "root");
  Remote::io_timeout = 90;
  EXPECT_EQ(r->http_get(18099, "/api/health").status, 0);  // nothing listens there
  bench_exec("rmain",
             "nft add table inet rhttp && nft add chain inet rhttp in '{ type filter hook input "
             "priority 0; }' && nft add rule inet rhttp in tcp dport 22 drop");
  double t0 = mono_now();
  EXPECT_THROW(r->run("true"), ConnectionError);
  double took = mono_now() - t0;
  bench_exec("rmain", "nft delete table inet rhttp");
  // Well above the connection's 3 seconds and well below the default of 90, so a limit that was
  // not given back shows up here.
  EXPECT_LT(took, 15);
}

// ---------------------------------------------------------------- jobs

TEST(HostJobs, AddTestEditAndOpen) {
  NEED_BENCH();
  fs::path conf = g_tmp / "jobs-conf";
  Store store(conf);
  ScriptedJob job;
  CurrentJobScope scope(&job);
  std::string a = addr("rmain");

  // Blanks around the address and empty fields come as a form would send them. Port, user and name
  // then fall back to 22, root and the address itself.
  Json res = add_host(store, Json{{"host", " " + a + " "},
                                  {"port", ""},
                                  {"user", ""},
                                  {"auth", "password"},
                                  {"password", pw("rmain", "root")},
                                  {"name", ""}});
  EXPECT_EQ(res["name"], a);
  EXPECT_EQ(job.texts("step"), std::vector<std::string>{"连接 root@" + a + ":22"});
  auto oks = job.texts("ok");
  ASSERT_EQ(oks.size(), 2u);
  EXPECT_EQ(oks[0], "连接成功（root 账号）");
  EXPECT_EQ(oks[1], "已保存为「" + a + "」（密码加密保存在本机）");
  EXPECT_NE(job.texts("info").back().find("Linux x86_64 / "), std::string::npos);
  auto rec = store.get(a);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["host_key"], H("rmain")["host_key"]);
  EXPECT_EQ(store.secrets(a)["password"], pw("rmain", "root"));

  // A sudo account: sudo proven, the working sudo password stored.
  ScriptedJob j2;
  CurrentJobScope s2(&j2);
  res =
      add_host(store, Json{{"host", a}, {"user", "sudotty"}, {"password", pw("rmain", "sudotty")}});
  // The plain address is already the name of the root entry, so the default name for a second
  // account takes the user in front.
  EXPECT_EQ(res["name"], "sudotty@" + a);
  EXPECT_EQ(j2.texts("ok")[0], "连接成功（普通账号，将通过 sudo 执行需要管理员权限的操作）");
  EXPECT_EQ(j2.texts("ok")[1], "sudo 可用");
  EXPECT_EQ(store.secrets("sudotty@" + a)["sudo_password"], pw("rmain", "sudotty"));

  // The name of another server is refused after the test, nothing stored.
  std::string before = sh("cat " + (conf / "hosts.json").string());
  EXPECT_EQ(what_thrown([&] {
              add_host(store, Json{{"host", a},
                                   {"user", "nopass"},
                                   {"password", pw("rmain", "nopass")},
                                   {"name", a}});
            }),
            "名字「" + a + "」已被另一台服务器使用，请换一个名字");
  EXPECT_EQ(
      what_thrown([&] {
        add_host(store, Json{{"host", a}, {"user", "nosudo"}, {"password", pw("rmain", "nosudo")}});
      }),
      "账号 nosudo 没有 sudo 权限，无法安装系统服务");
  EXPECT_EQ(before, sh("cat " + (conf / "hosts.json").string()));

  // test_host: root never probes sudo.
  ScriptedJob j3;
  CurrentJobScope s3(&j3);
  EXPECT_EQ(test_host(store, a)["root"], true);
  EXPECT_EQ(j3.texts("ok").back(), "连接正常（root）");
  EXPECT_EQ(j3.texts("info")[0], "连接 root@" + a + " …");
  EXPECT_EQ(test_host(store, "sudotty@" + a)["root"], false);
  EXPECT_EQ(j3.texts("ok").back(), "连接正常（sudo 账号）");

  // edit_host: a wrong password fails at once, nothing changes.
  ScriptedJob j4;
  CurrentJobScope s4(&j4);
  Json secrets_before = store.secrets("sudotty@" + a);
  EXPECT_EQ(what_thrown([&] {
              edit_host(store, Json{{"name", "sudotty@" + a}, {"password", "wrong"}});
            }),
            "登录 " + a + " 失败：用户名或密码不对");
  // Unlike a login during a job, an edit does not ask again: the password just typed in is the
  // thing being tested.
  EXPECT_TRUE(j4.questions.empty());
  EXPECT_EQ(store.secrets("sudotty@" + a), secrets_before);
  EXPECT_EQ(edit_host(store,
                      Json{{"name", "sudotty@" + a}, {"password", pw("rmain", "sudotty")}})["name"],
            "sudotty@" + a);
  EXPECT_EQ(j4.texts("ok").back(), "已更新并验证通过");
  EXPECT_EQ(j4.texts("step").back(), "用新密码连接 sudotty@" + a);

  // Key login; an empty passphrase is not stored.
  ScriptedJob j5;
  CurrentJobScope s5(&j5);
  add_host(store, Json{{"host", a},
                       {"user", "nopass"},
                       {"auth", "key"},
                       {"key_file", key_path("ecdsa")},
                       {"key_passphrase", ""},
                       {"name", "k"}});
  EXPECT_FALSE(store.secrets("k").contains("key_passphrase"));
  auto r = open_host(store, "k");
  // The label joins the stored name with user and address, in full-width brackets.
  EXPECT_EQ(r->label(), "k（nopass@" + a + "）");
  EXPECT_EQ(trim(r->run("whoami").out), "nopass");
  r->close();
  EXPECT_EQ(what_thrown([&] { open_host(store, "nope"); }), "没有名为「nope」的服务器");

  // No secret in the clear in the store file.
  std::string doc = sh("cat " + (conf / "hosts.json").string());
  for (const char* acct : {"root", "sudotty", "nopass", "nosudo"})
    EXPECT_EQ(doc.find(pw("rmain", acct)), std::string::npos);
}

// Runs last: nothing secret reached the session log.
// ------------------------------------------------------- connection reuse

namespace {

// The client ports of the SSH connections the host has open: the same port
// is the same connection.
std::vector<std::string> ssh_clients(const std::string& host) {
  // Given a single state to filter on, ss leaves out the State column, which makes field 4 the
  // peer's address and port. Sorting lets two listings be compared directly.
  return split_lines(
      trim(sh(BENCH + " host exec " + host + " -- sh -c " +
              shell_quote("ss -Htn state established '( sport = :22 )' | awk '{print $4}' | sort") +
              " 2>/dev/null")));
}

size_t open_sockets() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // The error_code form does not throw when a descriptor has gone by the time its link is read;
    // the empty path it returns is simply not counted.
    std::error_code ec;
    n += starts_with(fs::read_symlink(e.path(), ec).string(), "socket:");
  }
  return n;
}

// Drops the kept connection on both ends of a test, since IdleConnections is shared by the whole
// process and one test's connection would otherwise be reused by the next.
struct KeepFixture {
  fs::path conf = g_tmp / "keep-conf";
  Store store{conf};
  std::string name = "keep";
  KeepFixture() {
    IdleConnections::instance().drop_all();
    ScriptedJob job;
    CurrentJobScope scope(&job);
    add_host(store, Json{{"host", addr("rkeep")},
                         {"auth", "password"},
                         {"password", pw("rkeep", "root")},
                         {"name", name}});
  }
  ~KeepFixture() { IdleConnections::instance().drop_all(); }
  // One status job; its round trips (the login's included).
  long status(ScriptedJob& job) {
    CurrentJobScope scope(&job);
    Ctx ctx{store};
    // The tally covers every Remote in the process, so the difference is this job's own only while
    // no other job runs.
    const long t0 = Remote::all_round_trips();
    Json res = job_status(ctx, Json{{"host", name}});
    EXPECT_EQ(res["products"].size(), 3u);
    return Remote::all_round_trips() - t0;
  }
};

}  // namespace

// A closed Remote, and one whose login failed, leave no connection behind:
// not on the server (an sshd waiting for a client that is gone), not here
// (a socket). libssh stopped closing a socket it is handed.
TEST(ConnectionReuse, CloseEndsTheConnectionOnBothSides) {
  NEED_BENCH();
  // A connection kept by an earlier test would count among the server's clients and this process's
  // sockets.
  IdleConnections::instance().drop_all();
  const size_t sockets = open_sockets();
  {
    auto r = login("rkeep", "root");
    EXPECT_EQ(ssh_clients("rkeep").size(), 1u);
    r->close();
  }
  Remote wrong("", pw_cfg("rkeep", "root"), password("wrong"));
  EXPECT_THROW(wrong.connect(false), DeployError);
  // Covers both the closed Remote and the refused one, which is still in scope here: a failed
  // login must let go of its socket without waiting for the destructor.
  EXPECT_TRUE(ssh_clients("rkeep").empty());
  EXPECT_EQ(open_sockets(), sockets);
}

TEST(ConnectionReuse, ASecondJobWithinAMinuteUsesTheSameConnection) {
  NEED_BENCH();
  KeepFixture f;
  ScriptedJob j1, j2, j3;
  const long first = f.status(j1);
  EXPECT_EQ(IdleConnections::instance().kept(), f.name);
  const std::vector<std::string> clients = ssh_clients("rkeep");
  ASSERT_EQ(clients.size(), 1u);
  const long second = f.status(j2);
  // The login makes the difference: reusing the connection has to save at least ten round trips,
  // not just one or two.
  EXPECT_LE(second, first - 10) << "first " << first << ", second " << second;
  EXPECT_EQ(ssh_clients("rkeep"), clients) << "a new connection was opened";
  // What the operator sees is the same.
  EXPECT_EQ(j2.texts("info"),
            std::vector<std::string>{"连接 keep（root@" + addr("rkeep") + "） …"});
  EXPECT_TRUE(j2.texts("warn").empty());

  // Idle for less than the limit it stays, for the limit it goes.
  IdleConnections::instance().expire(mono_now() + IdleConnections::kIdleLimit - 1);
  EXPECT_EQ(IdleConnections::instance().kept(), f.name);
  // Passing a later "now" saves the real wait. Reaching the limit exactly already counts as
  // expired, while one second less does not.
  IdleConnections::instance().expire(mono_now() + IdleConnections::kIdleLimit);
  EXPECT_FALSE(IdleConnections::instance().kept());
  EXPECT_TRUE(ssh_clients("rkeep").empty());
  EXPECT_GE(f.status(j3), first);  // a login of its own
}

TEST(ConnectionReuse, AChangedCredentialOrHostKeyNeverGetsTheKeptConnection) {
  NEED_BENCH();
  KeepFixture f;
  ScriptedJob j1;
  f.status(j1);
  ASSERT_EQ(IdleConnections::instance().kept(), f.name);
  // Another stored password: the kept connection is closed and the login
  // is tried anew, which the server refuses (the password is re-asked).
  const Json rec = *f.store.get(f.name);
  f.store.put(f.name, rec, Json{{"password", "not-the-password"}});
  {
    ScriptedJob j;
    CurrentJobScope scope(&j);
    Ctx ctx{f.store};
    // No answer is queued for the repeated password question, so the job ends as aborted by the
    // user.
    EXPECT_THROW(job_status(ctx, Json{{"host", f.name}}), UserAbort);
    EXPECT_EQ(j.texts("fail"), std::vector<std::string>{"登录失败：用户名或密码不对"});
  }
  EXPECT_FALSE(IdleConnections::instance().kept());

  // Another pinned host key: the fresh connection meets the host-key check.
  f.store.put(f.name, rec, Json{{"password", pw("rkeep", "root")}});
  ScriptedJob j2;
  f.status(j2);
  ASSERT_EQ(IdleConnections::instance().kept(), f.name);
  // Same address and password but rmain's host key. Reusing the kept connection would skip the
  // check that must fail here.
  Json other = rec;
  other["host_key"] = H("rmain")["host_key"];
  f.store.put(f.name, other, Json{{"password", pw("rkeep", "root")}});
  {
    ScriptedJob j;
    CurrentJobScope scope(&j);
    Ctx ctx{f.store};
    EXPECT_THROW(job_status(ctx, Json{{"host", f.name}}), HostKeyError);
  }
  EXPECT_FALSE(IdleConnections::instance().kept());
  f.store.put(f.name, rec, Json{{"password", pw("rkeep", "root")}});

  // A test of the host connects for real, and the kept connection goes.
  ScriptedJob j3;
  f.status(j3);
  ASSERT_EQ(IdleConnections::instance().kept(), f.name);
  const std::vector<std::string> before = ssh_clients("rkeep");
  {
    ScriptedJob j;
    CurrentJobScope scope(&j);
    const long t0 = Remote::all_round_trips();
    test_host(f.store, f.name);
    // A reused connection would cost far fewer, so this shows that the test of the host really
    // logged in.
    EXPECT_GE(Remote::all_round_trips() - t0, 10);
  }
  EXPECT_FALSE(IdleConnections::instance().kept());
  EXPECT_TRUE(ssh_clients("rkeep").empty()) << join(before, " ");

  // So does an edit of its password.
  ScriptedJob j4;
  f.status(j4);
  ASSERT_EQ(IdleConnections::instance().kept(), f.name);
  {
    ScriptedJob j;
    CurrentJobScope scope(&j);
    // The password is the same as before, and the kept connection is closed all the same.
    edit_host(f.store, Json{{"name", f.name}, {"password", pw("rkeep", "root")}});
  }
  EXPECT_FALSE(IdleConnections::instance().kept());
  EXPECT_TRUE(ssh_clients("rkeep").empty());
}

TEST(ConnectionReuse, DeletingTheHostClosesItsKeptConnection) {
  NEED_BENCH();
  IdleConnections::instance().drop_all();
  // The app has a store folder of its own, so removing the host does not touch the entry that
  // KeepFixture uses.
  App app(std::make_unique<Store>(g_tmp / "keep-app"), JobTable{});
  {
    ScriptedJob j;
    CurrentJobScope scope(&j);
    add_host(app.store(), Json{{"host", addr("rkeep")},
                               {"auth", "password"},
                               {"password", pw("rkeep", "root")},
                               {"name", "gone"}});
    job_status(app.ctx(), Json{{"host", "gone"}});
  }
  ASSERT_EQ(IdleConnections::instance().kept(), "gone");
  EXPECT_TRUE(app.remove_host("gone"));
  EXPECT_FALSE(IdleConnections::instance().kept());
  EXPECT_TRUE(ssh_clients("rkeep").empty());
}

TEST(ConnectionReuse, ADeadKeptConnectionIsReplacedSilently) {
  NEED_BENCH();
  KeepFixture f;
  ScriptedJob j1, j2;
  const long first = f.status(j1);
  ASSERT_EQ(IdleConnections::instance().kept(), f.name);
  sh(BENCH + " host fault rkeep cut-ssh >/dev/null 2>&1");
  // At least the cost of a first job, since the dead connection has to be noticed and a full login
  // made. The operator sees neither a warning nor a failure.
  EXPECT_GE(f.status(j2), first);
  EXPECT_TRUE(j2.texts("warn").empty()) << join(j2.texts("warn"), "\n");
  EXPECT_TRUE(j2.texts("fail").empty());
  EXPECT_EQ(ssh_clients("rkeep").size(), 1u);
}

TEST(ConnectionReuse, JobsOnTheSameHostAtTheSameTimeEachHaveTheirOwn) {
  NEED_BENCH();
  KeepFixture f;
  ScriptedJob j0, j1;
  // The two calls measure the two prices in order: the first logs in, the second takes the
  // connection the first one left.
  const long fresh = f.status(j0);
  const long reused = f.status(j1);
  // Two jobs at once: one takes the kept connection, the other logs in
  // (the tally counts both jobs).
  ScriptedJob a, b;
  // Measured around both jobs, because inside status() each would also count the other's round
  // trips. One login and one reuse must add up to fresh + reused exactly.
  const long t0 = Remote::all_round_trips();
  std::thread other([&] { f.status(b); });
  f.status(a);
  other.join();
  EXPECT_EQ(Remote::all_round_trips() - t0, fresh + reused);
  EXPECT_TRUE(a.texts("warn").empty());
  EXPECT_TRUE(b.texts("warn").empty());
  // The one released last is kept, the other closed.
  EXPECT_EQ(IdleConnections::instance().kept(), f.name);
  EXPECT_EQ(ssh_clients("rkeep").size(), 1u);
  ScriptedJob c;
  // The connection that was kept is in working order: a later job pays no more than the reuse
  // price.
  EXPECT_EQ(f.status(c), reused);
}

TEST(ZSecrets, NoSecretInTheSessionLog) {
  NEED_BENCH();
  std::ifstream in(*LOG().path());
  std::string log((std::istreambuf_iterator<char>(in)), {});
  // Guards the searches below: in an empty or unreadable log nothing would be found either.
  // GoogleTest runs suites in the order they are defined, so by now the other tests have written
  // theirs.
  EXPECT_GT(log.size(), 1000u);
  for (const auto& [name, h] : g_hosts) {
    for (const auto& [acct, a] : h["accounts"].items()) {
      EXPECT_EQ(log.find(a["password"].get<std::string>()), std::string::npos)
          << name << " " << acct;
    }
  }
  EXPECT_EQ(log.find(passphrase()), std::string::npos);
}
