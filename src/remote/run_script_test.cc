// The rule that decides whether a script's run is a read at all, and the
// scripts of the remote layer (checksums, the in-server HTTP fallback, the
// system line) run by real bash.
#include "remote/run_script.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/errors.h"
#include "core/scripts.h"
#include "core/text.h"
#include "remote/remote.h"
#include "support/local_bash.h"

namespace ondrix {
namespace {

namespace fs = std::filesystem;

std::string end_line() { return std::string("\n") + SCRIPT_END + "\n"; }

TEST(ScriptResult, OnlyACompleteRunIsARead) {
  const ScriptRun how{.what = "查找 OndrixReport 的安装位置", .sudo = true};
  EXPECT_EQ(script_result({0, "cand=/opt/a|unit\n" + end_line(), ""}, how), "cand=/opt/a|unit\n");
  EXPECT_EQ(script_result({0, end_line(), ""}, how), "");

  struct Case {
    RunResult res;
    std::string message;
  } cases[] = {
      // sudo refused the script: nothing printed, exit 1.
      {{1, "", "sudo: a password is required\n"},
       "查找 OndrixReport 的安装位置失败（退出码 1）：\n      sudo: a password is required"},
      // Killed by a signal: no exit status at all.
      {{-1, "cand=/opt/a|unit\n", ""}, "查找 OndrixReport 的安装位置失败：命令被中止，没有运行完"},
      // Exit 0 but cut short before its closing line.
      {{0, "cand=/opt/a|unit\n", ""},
       "查找 OndrixReport 的安装位置失败：脚本没有运行完（输出缺少结束行）"},
      // The closing line, but a failing status (a shell that ran on after an
      // error): still no read.
      {{2, "x=1\n" + end_line(), "line 3: syntax error\n"},
       "查找 OndrixReport 的安装位置失败（退出码 2）：\n      line 3: syntax error"},
  };
  for (const auto& c : cases) {
    try {
      script_result(c.res, how);
      ADD_FAILURE() << "accepted: " << c.res.out;
    } catch (const ScriptFailed& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.hint().value_or(""), "服务器未做任何改动；请确认该账号的 sudo 权限后重试");
    }
  }
  // The data read never goes into the message.
  try {
    script_result({0, "pid_env_JVM_OPTS=-Dpw=secret\n", ""}, {.what = "读"});
  } catch (const ScriptFailed& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    EXPECT_EQ(e.hint().value_or(""), "服务器未做任何改动；可以稍后重试");
  }
}

class RemoteScripts : public ::testing::Test {
 protected:
  // What the script printed before its closing line, as the runner reads it.
  std::string run(const std::string& name, const ScriptValues& values) {
    LocalBash::Result r = bash_.run(script_source(name, values));
    return script_result({r.code, r.out, ""}, {.what = name});
  }
  LocalBash bash_{"remote-scripts"};
  const fs::path root_ = bash_.root();
};

TEST_F(RemoteScripts, Sha256WithEitherToolOrNone) {
  const fs::path a = root_ / "a file's $(x).bin";
  const fs::path b = root_ / "b.bin";
  bash_.write(a, "hello\n");
  bash_.write(b, "");
  const std::vector<std::string> paths = {a.string(), (root_ / "missing").string(), b.string()};
  const std::string ha = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
  const std::string hb = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const auto sums = [&](const std::string& meter = "0") {
    return run("sha256.sh", {{"paths", paths}, {"meter", meter}});
  };

  bash_.tool("sha256sum");
  EXPECT_EQ(sums(), ha + "  " + a.string() + "\n" + hb + "  " + b.string() + "\n");
  // openssl's own lines where it has them (and it comes first when both are there).
  bash_.tool("openssl");
  EXPECT_EQ(sums(), ha + " *" + a.string() + "\n" + hb + " *" + b.string() + "\n");
  // Progress: the total first, then the bytes read so far, never going
  // back, ending with all of them; files at least METER bytes large are read
  // one by one (while they are read, more progress lines may come).
  std::string digests;
  long long last = -1;
  for (const auto& line : split_lines(sums("1"))) {
    if (starts_with(line, ">> hashed ")) {
      const long long n = parse_int(line.substr(10)).value_or(-2);
      EXPECT_GE(n, last);
      last = n;
    } else {
      digests += line + "\n";
    }
  }
  EXPECT_EQ(digests, "total=6\n" + hb + " *" + b.string() + "\n" + ha + "  " + a.string() + "\n");
  EXPECT_EQ(last, 6);
  bash_.hide("sha256sum");
  EXPECT_EQ(sums(), ha + " *" + a.string() + "\n" + hb + " *" + b.string() + "\n");
  bash_.hide("openssl");
  EXPECT_EQ(sums(), "tool=none\n");
  EXPECT_EQ(sums("1"), "tool=none\n");
}

// Answers one HTTP request on a loopback port with `answer` and keeps the
// request it got.
class OneAnswer {
 public:
  explicit OneAnswer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, n);
      }
      (void)!::write(c, answer_.data(), answer_.size());
      ::close(c);
    });
  }
  ~OneAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Only after the answer was sent (the script has finished).
  const std::string& request() const { return request_; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST_F(RemoteScripts, HttpFallbackThroughCurlAndDevTcp) {
  // A body without a final line break arrives exactly.
  const std::string answer =
      "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"UP\"}";
  bash_.tool("timeout");
  for (bool curl : {true, false}) {
    SCOPED_TRACE(curl ? "curl" : "/dev/tcp");
    if (curl) {
      bash_.tool("curl");
      if (!fs::exists(root_ / "bin/curl")) continue;
    } else {
      bash_.hide("curl");
    }
    std::string out;
    {
      OneAnswer server(answer);
      out = run("http_get.sh", {{"port", std::to_string(server.port())},
                                {"path", "/api/health?a=1&b='2'"},
                                {"timeout", "5"}});
      if (!curl) {
        EXPECT_TRUE(starts_with(server.request(),
                                "GET /api/health?a=1&b='2' HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
            << server.request();
      }
    }
    EXPECT_EQ(out, answer);
    HttpResponse resp = parse_http(out);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "{\"status\":\"UP\"}");
    // Nothing listening: no answer, and still a complete run.
    EXPECT_EQ(run("http_get.sh", {{"port", "1"}, {"path", "/"}, {"timeout", "2"}}), "");
  }
}

TEST_F(RemoteScripts, SystemLine) {
  bash_.tool("uptime");
  Json kv = parse_kv(run("os_info.sh", {}));
  EXPECT_TRUE(starts_with(first_of(kv["uname"]), "Linux ")) << kv.dump();
  EXPECT_TRUE(kv.contains("distro"));
  EXPECT_TRUE(kv.contains("uptime"));
}

// Several scripts in one command: each piece's output in order, each judged
// on its own, and a piece killed with its process group leaves the others.
TEST_F(RemoteScripts, BatchGivesEachPieceItsOwnResult) {
  bash_.tool("uptime");
  const std::string mark = "#:piece-end:test:#";
  const std::vector<ScriptPiece> pieces = {
      {"is_file.sh", {{"file", "/"}}, {.what = "一"}},
      {"os_info.sh", {}, {.what = "读取服务器系统信息"}},
      {"is_file.sh", {{"file", (root_ / "bin" / "bash").string()}}, {.what = "三"}},
  };
  LocalBash::Result r = bash_.run(batch_source(pieces, mark));
  std::vector<std::string> out = batch_results({r.code, r.out, ""}, pieces, mark);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "file=0\n");
  EXPECT_TRUE(starts_with(first_of(parse_kv(out[1])["uname"]), "Linux ")) << out[1];
  EXPECT_EQ(out[2], "file=1\n");

  // The system query's uname kills its whole process group: that piece is a
  // killed run, the pieces before and after it are whole.
  bash_.hide("uname");
  bash_.write(root_ / "bin" / "uname", "#!/bin/bash\nkill -KILL 0\n", 0755);
  r = bash_.run(batch_source(pieces, mark));
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("file=1\n"), std::string::npos) << r.out;
  try {
    batch_results({r.code, r.out, ""}, pieces, mark);
    ADD_FAILURE() << "a killed piece passed";
  } catch (const ScriptFailed& e) {
    EXPECT_EQ(std::string(e.what()), "读取服务器系统信息失败：命令被中止，没有运行完");
  }
}

TEST(BatchResults, ARefusedOrCutBatchFailsThePieceItReached) {
  const std::string mark = "#:m:#";
  const std::string end = std::string("\n") + SCRIPT_END + "\n";
  const std::vector<ScriptPiece> pieces = {
      {"os_info.sh", {}, {.what = "读取服务器系统信息"}},
      {"detect.sh", {}, {.what = "查找 OndrixReport 的安装位置", .sudo = true}},
      {"detect.sh", {}, {.what = "查找 OndrixWall 的安装位置", .sudo = true}},
  };
  struct Case {
    RunResult res;
    std::string message;
  } cases[] = {
      // sudo refused the whole command: the first piece with sudo says so.
      {{1, "", "sudo: a password is required\n"},
       "查找 OndrixReport 的安装位置失败（退出码 1）：\n      sudo: a password is required"},
      // Cut after the first piece: the next one did not run to its end.
      {{-1, "uname=Linux\n" + end + "\n" + mark + " 0\ncand=/x|dir\n", ""},
       "查找 OndrixReport 的安装位置失败：命令被中止，没有运行完"},
      // A piece that ended without its closing line.
      {{0,
        "uname=Linux\n" + end + "\n" + mark + " 0\n" + end + "\n" + mark + " 0\nx\n\n" + mark +
            " 0\n",
        ""},
       "查找 OndrixWall 的安装位置失败：脚本没有运行完（输出缺少结束行）"},
      // A piece's own exit status.
      {{0, "uname=Linux\n" + end + "\n" + mark + " 3\n", "oops\n"},
       "读取服务器系统信息失败（退出码 3）：\n      oops"},
  };
  for (const auto& c : cases) {
    try {
      batch_results(c.res, pieces, mark);
      ADD_FAILURE() << c.message;
    } catch (const ScriptFailed& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  std::vector<std::string> ok = batch_results({0,
                                               "a=1\n" + end + "\n" + mark + " 0\n" + end + "\n" +
                                                   mark + " 0\nb=2" + end + "\n" + mark + " 0\n",
                                               ""},
                                              pieces, mark);
  EXPECT_EQ(ok, (std::vector<std::string>{"a=1\n", "", "b=2"}));
}

}  // namespace
}  // namespace ondrix
