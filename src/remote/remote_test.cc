// The pure parts of Remote: HTTP answers, health records, key search, the
// logged command text, and the key loader against keys made by ssh-keygen.
#include "remote/remote.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/text.h"
#include "remote/ssh_handles.h"
#include "remote/ssh_login.h"

namespace fs = std::filesystem;
using namespace ondrix;

TEST(ParseHttp, HeadBodyAndStatus) {
  struct Case {
    std::string data;
    int status;
    std::string body;
  } cases[] = {
      {"", 0, ""},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n{\"x\":1}", 200, "{\"x\":1}"},
      {"HTTP/1.0 404 Not Found\n\nnope", 404, "nope"},  // bare LF LF (shell method)
      {"HTTP/2 503\r\n\r\nbusy", 503, "busy"},
      {"HTTP/1.1 200 OK\r\nX: 1\n\nbody\r\n\r\nmore", 200, "body\r\n\r\nmore"},  // LF LF first
      {"HTTP/1.1 200 OK\r\nno end", 200, ""},
      {"garbage\r\n\r\nHTTP/1.1 200 OK", 0, "HTTP/1.1 200 OK"},
      {" HTTP/1.1 200 OK\r\n\r\nx", 0, "x"},
      {"HTTP/1.1 200 OK\r\n\r\n\xff", 200, "\xEF\xBF\xBD"},
  };
  // Status and body are checked separately because they are independent: the "garbage" case has
  // status 0 and still yields a body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    HttpResponse r = parse_http(c.data);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(HealthRecord, TopLevelStatusWinsAndDataIsUnwrapped) {
  // The two levels carry different values, so the result shows which one was returned.
  Json top = Json::parse(R"({"status":"UP","data":{"status":"DOWN"}})");
  EXPECT_EQ((*health_record(top))["status"], "UP");
  Json wrapped = Json::parse(R"({"code":0,"data":{"status":"UP","mode":"setup"}})");
  EXPECT_EQ((*health_record(wrapped))["mode"], "setup");
  // In turn: data without a status, data that is no object, an array, and a bare string.
  for (const char* bad : {R"({"data":{"mode":"x"}})", R"({"data":"UP"})", "[1]", "\"UP\""}) {
    EXPECT_FALSE(health_record(Json::parse(bad)).has_value()) << bad;
  }
}

TEST(HealthRecord, BodiesThatAreNotAHealthAnswer) {
  EXPECT_EQ((*health_from_body(R"({"data":{"status":"UP"}})"))["status"], "UP");
  EXPECT_FALSE(health_from_body("<html>"));
  EXPECT_FALSE(health_from_body(""));
  // A product answering with absurdly nested JSON must not take the job down.
  EXPECT_FALSE(
      health_from_body("{\"status\":" + std::string(300000, '[') + std::string(300000, ']') + "}"));
}

TEST(FindKey, DepthFirstFirstNonEmpty) {
  EXPECT_EQ(find_key(Json::parse(R"({"version":"1.2"})"), "version").value(), "1.2");
  // The empty string under "a" is passed over, the search moves on into the array under "b", and
  // the number 3 comes back as the text "3".
  EXPECT_EQ(find_key(Json::parse(R"({"a":{"version":""},"b":[{"x":1},{"version":3}]})"), "version")
                .value(),
            "3");
  EXPECT_EQ(find_key(Json::parse(R"({"version":{"version":"inner"}})"), "version").value(),
            "inner");
  // The null at the top level is no value, so the children are searched, and "a" comes before "b".
  EXPECT_EQ(
      find_key(Json::parse(R"({"a":{"version":"first"},"version":null,"b":{"version":"second"}})"),
               "version")
          .value(),
      "first");
  EXPECT_FALSE(find_key(Json::parse(R"({"version":true,"x":[]})"), "version").has_value());
}

// The mark appears from 600 characters on, not from 601. A text of exactly 600 therefore keeps all
// its characters and still gets the ellipsis.
TEST(LogCommandText, CutAtSixHundred) {
  EXPECT_EQ(log_command_text(std::string(599, 'a')), std::string(599, 'a'));
  EXPECT_EQ(log_command_text(std::string(600, 'a')), std::string(600, 'a') + " …");
  EXPECT_EQ(log_command_text(std::string(601, 'a') + "b"), std::string(600, 'a') + " …");
  // Characters, not bytes.
  auto zh = [](int n) {
    // Each of these characters takes three bytes in UTF-8, so 599 of them are 1797 bytes and must
    // still come back uncut.
    std::string s;
    for (int i = 0; i < n; ++i) s += "中";
    return s;
  };
  EXPECT_EQ(log_command_text(zh(599)), zh(599));
  EXPECT_EQ(log_command_text(zh(600)), zh(600) + " …");
  // The leading "a" counts as one character, leaving room for 599 more, and puts the later
  // character boundaries off multiples of three bytes.
  EXPECT_EQ(log_command_text("a" + zh(700)), "a" + zh(599) + " …");
}

// An alias that is empty or merely repeats the host or the login form adds nothing and is left
// out. Any other alias goes first, with the login form in full-width parentheses. A record without
// a user shows root.
TEST(Label, LoginFormOrAliasWithIt) {
  HostRecord cfg{.host = "10.0.0.5", .user = "ops"};
  EXPECT_EQ(Remote("", cfg, {}).label(), "ops@10.0.0.5");
  EXPECT_EQ(Remote("10.0.0.5", cfg, {}).label(), "ops@10.0.0.5");
  EXPECT_EQ(Remote("ops@10.0.0.5", cfg, {}).label(), "ops@10.0.0.5");
  EXPECT_EQ(Remote("生产", cfg, {}).label(), "生产（ops@10.0.0.5）");
  EXPECT_EQ(Remote("", HostRecord{.host = "h"}, {}).label(), "root@h");
}

// Gives a test a scratch directory for freshly generated keys and removes it with everything in it
// afterwards.
class LoadPkey : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("ondrix-pkey-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Returns the path of the private key. The arguments reach the shell unquoted, so callers quote
  // them where needed, and only the path is quoted here. Names must differ within a test, because
  // ssh-keygen asks before it overwrites a file. A failed run is recorded but does not stop the
  // test.
  std::string keygen(const std::string& name, const std::string& args) {
    std::string p = (dir / name).string();
    std::string cmd = "ssh-keygen -q " + args + " -f " + shell_quote(p) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return p;
  }
  fs::path dir;
};

TEST_F(LoadPkey, EveryKindAndTheTwoErrors) {
  // The last two are both RSA and differ in the container: -m PEM writes the older PEM form
  // instead of OpenSSH's own.
  const std::pair<const char*, const char*> kinds[] = {{"ed", "-t ed25519"},
                                                       {"ec", "-t ecdsa"},
                                                       {"rsa", "-t rsa -b 2048"},
                                                       {"pem", "-t rsa -b 2048 -m PEM"}};
  for (const auto& [name, args] : kinds) {
    SCOPED_TRACE(name);
    // The quoted empty string survives the shell as an empty argument, which makes ssh-keygen
    // write an unencrypted key without prompting.
    std::string plain = keygen(std::string(name) + "_plain", std::string(args) + " -N ''");
    EXPECT_TRUE(load_pkey(plain, std::nullopt));
    // A passphrase given for a key that has none must not make loading fail.
    EXPECT_TRUE(load_pkey(plain, std::string("ignored")));
    std::string pp = keygen(std::string(name) + "_pp", std::string(args) + " -N s3cret");
    EXPECT_TRUE(load_pkey(pp, std::string("s3cret")));
    // No passphrase and an empty one must lead to the same request for a passphrase, not to the
    // message for an unreadable key.
    for (const std::optional<std::string>& none :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
      try {
        load_pkey(pp, none);
        // Reached only when load_pkey did not throw. Without it, a missing exception would pass
        // unnoticed, and the same holds for the other try blocks in these tests.
        ADD_FAILURE();
      } catch (const DeployError& e) {
        EXPECT_STREQ(e.what(), "私钥有密码保护，请在服务器管理里填写私钥密码");
      }
    }
    try {
      // A wrong passphrase is reported as an unreadable key, unlike a missing one, which asks the
      // operator to fill it in.
      load_pkey(pp, std::string("wrong"));
      ADD_FAILURE();
    } catch (const DeployError& e) {
      EXPECT_EQ(std::string(e.what()), "无法读取私钥：" + pp);
    }
  }
  // The file exists but holds no key, which must read differently from the path that does not
  // exist, tested last.
  std::string junk = (dir / "junk").string();
  FILE* f = fopen(junk.c_str(), "w");
  fputs("not a key\n", f);
  fclose(f);
  try {
    load_pkey(junk, std::nullopt);
    ADD_FAILURE();
  } catch (const DeployError& e) {
    EXPECT_EQ(std::string(e.what()), "无法读取私钥：" + junk);
  }
  try {
    load_pkey((dir / "missing").string(), std::nullopt);
    ADD_FAILURE();
  } catch (const DeployError& e) {
    EXPECT_EQ(std::string(e.what()), "私钥文件不存在：" + (dir / "missing").string());
  }
}

// A loopback listener that takes one connection, sends `reply` and then
// either closes it or keeps it open saying nothing more.
class LoopbackServer {
 public:
  // The port stays zero in the cleared address, so the kernel picks a free one and getsockname
  // reads it back. Listening starts before the thread does, so a client may connect as soon as the
  // constructor returns, even if accept has not been reached.
  LoopbackServer(std::string reply, bool close_after) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, close_after] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The negation uses the result of write, since GCC can still warn about an ignored result
      // when it is merely cast to void.
      if (!reply_.empty()) (void)!::write(c, reply_.data(), reply_.size());
      // The pause puts the close after the client's connect and gives the reply time to arrive, so
      // that the two closing cases stay distinct.
      if (close_after) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      while (!close_after && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::close(c);
    });
  }
  // The order matters. The flag ends a thread that is holding a connection open, within about 20
  // ms, and the shutdown wakes one still blocked in accept when no client came. Only after the
  // join is the descriptor closed, so the thread never uses a number that has been reused.
  ~LoopbackServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor and read by the thread, hence atomic.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// What the operator reads when the port is not a working SSH server: a
// Chinese reason and hint, the library's own words kept in parentheses.
TEST(Handshake, ServersThatAreNotSshGetAReasonAndAHint) {
  set_time_scale(10);  // the 30-second limits become 3 seconds
  const char* const not_ssh_hint =
      "检查端口是否是服务器的 SSH 端口（不是网页、数据库等其他服务的端口）";
  struct Case {
    const char* name;
    std::string reply;
    bool close_after;
    std::string reason;
    std::string hint_start;
    bool waits;  // runs into the banner or key-exchange limit
  } cases[] = {
      {"silent", "", false, "这个端口上的服务没有按 SSH 协议应答", not_ssh_hint, true},
      // Lines before the SSH greeting are allowed, so a mail server's
      // greeting only means waiting for one that never comes.
      {"greets in another protocol", "220 mail.example.com ESMTP\r\n", false,
       "这个端口上的服务没有按 SSH 协议应答", not_ssh_hint, true},
      {"closes at once", "", true, "连接一建立就被对方关闭了", "检查端口是否是服务器的 SSH 端口；",
       false},
      {"greets, then silent", "SSH-2.0-OpenSSH_9.2\r\n", false, "服务器在握手中途不再应答",
       "检查网络是否稳定", true},
      {"greets, then closes", "SSH-2.0-OpenSSH_9.2\r\n", true, "服务器在握手中途断开了连接",
       "服务器可能限制了来访地址", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own server because one accepts a single connection. It is declared
    // before the Remote and so outlives it.
    LoopbackServer server(c.reply, c.close_after);
    HostRecord cfg{.host = "127.0.0.1", .port = server.port(), .user = "root"};
    Remote r("", cfg, HostSecrets{.password = "x"});
    double t0 = mono_now();
    try {
      r.connect(false);
      ADD_FAILURE() << "connected to a server that is none";
    } catch (const DeployError& e) {
      std::string msg = e.what();
      EXPECT_TRUE(msg.starts_with("SSH 握手失败：" + c.reason + "（")) << msg;
      EXPECT_TRUE(msg.ends_with("）")) << msg;
      // Compares with the length of the same message with empty parentheses, so this holds only if
      // some detail stands between them.
      EXPECT_GT(msg.size(), ("SSH 握手失败：" + c.reason + "（）").size()) << "no detail: " << msg;
      EXPECT_TRUE(e.hint().value_or("").starts_with(c.hint_start)) << e.hint().value_or("");
    }
    double took = mono_now() - t0;
    // The scaled limit is 3 seconds. Waiting cases must come close to it, with slack up to 8 for a
    // slow machine, while closing cases must finish sooner, which shows that the close was noticed
    // and not waited out.
    if (c.waits) {
      EXPECT_GT(took, 2.5);
      EXPECT_LT(took, 8);
    } else {
      EXPECT_LT(took, 2.5);
    }
  }
  // The scale outlives this test, so it is put back for those that run after it in the same
  // process.
  set_time_scale(1);
}

// Nothing listens on the port, or the name does not resolve.
TEST(Handshake, RefusedAndUnknownAddressesSayWhy) {
  int port = 0;
  {
    // Closes the listener: the port is free and refuses.
    LoopbackServer gone("", true);
    port = gone.port();
  }
  Remote refused("", HostRecord{.host = "127.0.0.1", .port = port}, HostSecrets{.password = "x"});
  try {
    refused.connect(false);
    ADD_FAILURE();
  } catch (const DeployError& e) {
    EXPECT_EQ(std::string(e.what()),
              "无法连接 127.0.0.1:" + std::to_string(port) + "（连接被拒绝：Connection refused）");
    EXPECT_EQ(e.hint().value_or(""), "检查 IP/端口是否正确、sshd 是否在运行");
  }
  // The .invalid top-level domain is reserved and does not resolve, so the lookup fails without
  // depending on a real name.
  Remote unknown("", HostRecord{.host = "no-such-host.invalid", .port = 22},
                 HostSecrets{.password = "x"});
  try {
    unknown.connect(false);
    ADD_FAILURE();
  } catch (const DeployError& e) {
    // Only the start is compared, because the text after the colon comes from the system's
    // resolver and varies between systems.
    EXPECT_TRUE(
        std::string(e.what()).starts_with("无法连接 no-such-host.invalid:22（找不到这个地址："))
        << e.what();
    EXPECT_EQ(e.hint().value_or(""),
              "检查服务器地址是否写对；填的是域名时，检查本机能否解析它（DNS）");
  }
}

// A session option the library refuses ends the attempt with a message
// instead of connecting with a setting we did not ask for.
TEST(Handshake, RefusedSessionOptionFails) {
  // No connection is needed: libssh checks the value when the option is set.
  SshSession s(ssh_new());
  EXPECT_THROW(set_option(s.get(), SSH_OPTIONS_HOSTKEYS, "no-such-algorithm", "HOSTKEYS"),
               DeployError);
  // The same option takes a list of known names, so the failure above comes from the value and not
  // from the option.
  EXPECT_NO_THROW(
      set_option(s.get(), SSH_OPTIONS_HOSTKEYS, "ssh-ed25519,rsa-sha2-256", "HOSTKEYS"));
}

// Either order offers the same ciphers, each one libssh accepts, and nothing
// weaker than the CTR modes: only which comes first depends on the processor.
TEST(Handshake, CipherOrderFollowsTheProcessor) {
  const std::string with = cipher_order(true), without = cipher_order(false);
  EXPECT_EQ(with.substr(0, with.find(',')), "aes128-gcm@openssh.com");
  EXPECT_EQ(without.substr(0, without.find(',')), "chacha20-poly1305@openssh.com");
  auto sorted = [](const std::string& list) {
    std::vector<std::string> v;
    // The min turns npos into the list's length, so the last name is taken too and the loop then
    // ends. For "a,b", at goes 0, 2, 4 and stops past the length 3. A trailing comma would yield
    // an empty name, which fails the check below.
    for (size_t at = 0; at <= list.size();) {
      size_t end = std::min(list.find(',', at), list.size());
      v.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    std::sort(v.begin(), v.end());
    return v;
  };
  // Comparing sorted lists ignores the order but still catches a name that is missing from one
  // list or doubled in it.
  EXPECT_EQ(sorted(with), sorted(without));
  for (const std::string& c : sorted(with)) {
    // A CBC cipher, for example, would match none of the three and be printed as the failure.
    EXPECT_TRUE(c.find("gcm") != std::string::npos || c.find("chacha20") != std::string::npos ||
                c.find("-ctr") != std::string::npos)
        << c;
  }
  SshSession s(ssh_new());
  EXPECT_NO_THROW(set_option(s.get(), SSH_OPTIONS_CIPHERS_C_S, with.c_str(), "CIPHERS_C_S"));
  EXPECT_NO_THROW(set_option(s.get(), SSH_OPTIONS_CIPHERS_S_C, without.c_str(), "CIPHERS_S_C"));
}

// Keyboard-interactive prompts: the login password is sent only where the
// server asks for a password; everything else goes to the operator.
TEST(KbdintPrompt, PasswordPromptsAreToldFromCodes) {
  // Some of the false cases contain a true one: "动态口令：" ends in "口令：", and the OATH prompt
  // includes the word password. Finding a password word is therefore not enough; signs of a
  // one-time code have to rule it out.
  struct Case {
    const char* prompt;
    bool password;
  } cases[] = {
      {"Password: ", true},
      {"root@10.0.0.5's password: ", true},
      {"密码：", true},
      {"口令：", true},
      {"(ops@bastion) Password:", true},
      {"Verification code: ", false},
      {"OTP:", false},
      {"动态口令：", false},
      {"请输入验证码：", false},
      {"One-time password (OATH) for `ops': ", false},
      {"Enter PASSCODE:", false},
      {"Token: ", false},
      {"", false},
      {"Enter the number shown in your app: ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_password_prompt(c.prompt), c.password) << c.prompt;
}

// A jump host that is down or is no SSH server: the message names the hop
// and the stage; the server behind it is never tried.
TEST(JumpHandshake, RefusedOrSilentJumpHostNamesTheHop) {
  set_time_scale(10);
  int port = 0;
  {
    // The inner scope shuts the listener down before its port is used, so connecting to it is
    // refused.
    LoopbackServer gone("", true);
    port = gone.port();
  }
  // Builds a target reached through one hop on loopback. The two passwords differ: "x" is for the
  // target and "y" for the hop, whose secrets sit at index 0.
  auto behind = [](int hop_port) {
    HostRecord cfg{.host = "10.214.250.2", .port = 22, .user = "root"};
    cfg.jump = std::vector<JumpHop>{JumpHop{.host = "127.0.0.1", .port = hop_port, .user = "ops"}};
    HostSecrets s{.password = "x"};
    s.hop(0).password = "y";
    return Remote("", cfg, s);
  };
  Remote refused = behind(port);
  try {
    refused.connect(false);
    ADD_FAILURE();
  } catch (const DeployError& e) {
    // The full text is compared, so it also shows that the target's address does not appear in the
    // message.
    EXPECT_EQ(std::string(e.what()), "无法连接跳板机 127.0.0.1:" + std::to_string(port) +
                                         "（连接被拒绝：Connection refused）");
    EXPECT_EQ(e.hint().value_or(""), "检查跳板机的 IP/端口是否正确、跳板机的 sshd 是否在运行");
  }
  LoopbackServer closes("", true);
  Remote not_ssh = behind(closes.port());
  try {
    not_ssh.connect(false);
    ADD_FAILURE();
  } catch (const DeployError& e) {
    // Here the TCP connection succeeded and the SSH stage failed, so the message gives the hop
    // with its user name, unlike the refused case, which gives just host and port.
    std::string want = "跳板机 ops@127.0.0.1:" + std::to_string(closes.port()) +
                       " SSH 握手失败：连接一建立就被对方关闭了（";
    EXPECT_TRUE(std::string(e.what()).starts_with(want)) << e.what();
  }
  set_time_scale(1);
}
