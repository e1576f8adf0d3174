// The first installation end to end on real sshd hosts of the bench: the
// fake products' own install.sh on the bench's systemd layer, the
// background start on a host without systemd, and the datalink product's
// setup token. Needs root (exit 77 otherwise); the hosts come from CTest
// fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "core/products.h"
#include "deploy/first_install.h"
#include "hosts/ctx.h"
#include "hosts/store.h"
#include "jobs/deploy.h"
#include "jobs/status.h"
#include "packages/package.h"
#include "support/bench_host.h"
#include "support/install_job.h"
#include "support/scripted_job.h"

namespace fs = std::filesystem;
using namespace ondrix;

namespace {

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    dir_ = bench::open_suite_log("install-e2e");
    int rc = 0;
    const std::string out =
        bench::sh(bench::command() + " products build " + (dir_ / "pkgs").string() + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
    store_ = new Store(dir_ / "conf");
    for (const char* name : {"instd", "instp", "instfw", "instfd"}) {
      bench::store_login(*store_, name, name);
    }
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
    LOG().close();
    std::error_code ec;
    if (std::getenv("INSTALL_E2E_KEEP")) {
      std::cerr << "session log kept in " << dir_ << "\n";
    } else if (!dir_.empty()) {
      fs::remove_all(dir_, ec);
    }
  }
  void SetUp() override { need_hosts({"instd", "instp"}); }
  void need_hosts(std::initializer_list<const char*> hosts) {
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root";
    for (const char* h : hosts) {
      ASSERT_TRUE(bench::host_json(h).is_object()) << "bench host " << h << " is not up";
    }
  }
  static Package package(const std::string& file) { return Package(dir_ / "pkgs" / file); }
  static std::string log_text() {
    std::ifstream in(*LOG().path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static Json form(const std::string& dir, int port) { return install_form(dir, port); }
  static fs::path dir_;
  static Store* store_;
  // The health wait polls every 3 s of the test clock; here that is 0.3 s.
  TimeScale fast_{10};
};
fs::path Install::dir_;
Store* Install::store_ = nullptr;

TEST_F(Install, SystemdHostNonDefaultPortWritesTheDropinAndStartsTheUnit) {
  Package pkg = package("ondrix-report-2.0.71.zip");
  auto r = bench::login("instd");
  InstallJob job(form("/opt/ondrix-report/", 19391));
  CurrentJobScope scope(&job);
  std::optional<HostProductRecord> rec;
  const size_t before = log_text().size();
  InstallOutcome out = do_install(*r, pkg, Settings(), nullptr, &rec);
  // A figure for the README, not a check: the commands the flow sent.
  size_t commands = 0;
  for (const std::string& l : split_lines(log_text().substr(before))) {
    commands += l.find("] $ ") != std::string::npos;
    // The wait's restart baseline comes from the installation script: no
    // command of its own.
    EXPECT_EQ(l.find("] $ systemctl show -p NRestarts"), std::string::npos) << l;
  }
  std::cout << "remote commands of the first installation: " << commands << "\n";
  // Without a database the report is not set up yet: the address is its
  // setup page, and it prints no token, so none is searched.
  EXPECT_EQ(out.result, Json({{"url", "http://" + r->host() + ":19391/setup"}}));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->install_dir, "/opt/ondrix-report");
  EXPECT_EQ(rec->port, 19391);
  EXPECT_EQ(rec->version, "2.0.71");

  const std::string dropin = bench::on_host(
      "instd", "cat /etc/systemd/system/ondrix-report.service.d/10-ondrix-deploy.conf");
  EXPECT_EQ(dropin,
            "# 由 ondrix-deploy 生成（端口等覆盖项）；改完执行 systemctl daemon-reload && "
            "systemctl restart <服务>\n[Service]\nEnvironment=CHECK_PORT=19391\n"
            "Environment=SERVER_PORT=19391\n");
  EXPECT_EQ(trim(bench::on_host("instd", "systemctl is-active ondrix-report")), "active");
  const std::string marker =
      bench::on_host("instd",
                     "stat -c %a /opt/ondrix-report/.ondrix-deploy.json; cat "
                     "/opt/ondrix-report/.ondrix-deploy.json");
  EXPECT_EQ(marker.rfind("600\n", 0), 0u) << marker;
  EXPECT_NE(marker.find("\"SERVER_PORT\": \"19391\""), std::string::npos) << marker;
  EXPECT_EQ(trim(bench::on_host("instd",
                                "test -e /opt/ondrix-report/.ondrix-staging/pkg && echo "
                                "left")),
            "")
      << "the staged package stays on the server";
  bench::on_host("instd", "systemctl stop ondrix-report");
}

TEST_F(Install, TheDefaultPortRemovesALeftoverDropin) {
  const std::string conf = "/etc/systemd/system/ondrix-report.service.d/10-ondrix-deploy.conf";
  bench::on_host("instd", "mkdir -p " + conf.substr(0, conf.rfind('/')) +
                              " && printf '[Service]\\nEnvironment=SERVER_PORT=1\\n' > " + conf);
  Package pkg = package("ondrix-report-2.0.71.zip");
  auto r = bench::login("instd");
  InstallJob job(form("/opt/ondrix-report", 9091));
  CurrentJobScope scope(&job);
  InstallOutcome out = do_install(*r, pkg, Settings(), nullptr, nullptr);
  EXPECT_EQ(out.result["url"], "http://" + r->host() + ":9091/setup");
  EXPECT_EQ(trim(bench::on_host("instd", "test -e " + conf + " && echo left")), "");
  const std::string marker = bench::on_host("instd", "cat /opt/ondrix-report/.ondrix-deploy.json");
  EXPECT_NE(marker.find("\"env\": {}"), std::string::npos) << marker;
  bench::on_host("instd", "systemctl stop ondrix-report");
}

TEST_F(Install, HostWithoutSystemdStartsInTheBackgroundWithTheFullStartEnvironment) {
  Package pkg = package("ondrix-datalink-1.3.0.zip");
  auto r = bench::login("instp");
  InstallJob job(form("/opt/ondrix-datalink", 18680));
  CurrentJobScope scope(&job);
  std::optional<HostProductRecord> rec;
  InstallOutcome out = do_install(*r, pkg, Settings(), nullptr, &rec);
  ASSERT_TRUE(rec);
  // Without a database the product waits for its setup: the address is the
  // setup page and the token reached the page's kv block.
  const std::string token = out.result.value("setup_token", Json()).is_string()
                                ? out.result["setup_token"].get<std::string>()
                                : "";
  EXPECT_FALSE(token.empty()) << out.result;
  bool in_kv = false;
  for (const Json& e : job.events) {
    if (e.value("t", "") == "kv" && e.dump().find(token) != std::string::npos) in_kv = true;
  }
  EXPECT_TRUE(in_kv);
  const std::string log = log_text();
  EXPECT_EQ(log.find(token), std::string::npos) << "the token reached the session log";
  EXPECT_NE(log.find("  [初始化令牌] ***（已显示在界面上，日志里不记录）"), std::string::npos);

  const std::string marker =
      bench::on_host("instp", "cat /opt/ondrix-datalink/.ondrix-deploy.json");
  EXPECT_NE(marker.find("\"VQR_DATA_DIR\": \"/opt/ondrix-datalink/data\""), std::string::npos)
      << marker;
  EXPECT_NE(marker.find("\"PATH\": \""), std::string::npos) << marker;
  bool warned = false;
  for (const auto& t : job.texts("warn")) {
    warned |= t ==
              "服务器没有 systemd：已用后台进程启动，服务器重启后需要手动运行 "
              "/opt/ondrix-datalink/start.sh";
  }
  EXPECT_TRUE(warned);
  bench::on_host("instp", "pkill -f /opt/ondrix-datalink/ondrix-datalink.jar");
}

TEST_F(Install, SudoAccountOnABusyPortGetsTheNextPortAndOwnsOnlyDataAndLogs) {
  bench::start_listener("instd", 18680);
  Package pkg = package("ondrix-datalink-1.3.0.zip");
  auto r = bench::login("instd", "sudopw");
  InstallJob job(form("/opt/ondrix-datalink", 18680));
  CurrentJobScope scope(&job);
  std::optional<HostProductRecord> rec;
  InstallOutcome out = do_install(*r, pkg, Settings(), nullptr, &rec);
  bench::stop_listener("instd", 18680);
  EXPECT_EQ(job.texts("fail"), std::vector<std::string>{"端口 18680 已被占用"});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->port, 18682);
  EXPECT_EQ(json_text(out.result["url"]).find("http://" + r->host() + ":18682/"), 0u) << out.result;
  EXPECT_EQ(bench::on_host("instd",
                           "cd /opt/ondrix-datalink && stat -c '%n %U' "
                           "ondrix-datalink.jar install.sh data logs"),
            "ondrix-datalink.jar root\ninstall.sh root\ndata sudopw\nlogs sudopw\n");
  EXPECT_NE(bench::on_host("instd",
                           "cat /etc/systemd/system/ondrix-datalink.service.d/"
                           "10-ondrix-deploy.conf")
                .find("Environment=CHECK_PORT=18682\nEnvironment=SERVER_PORT=18682\n"),
            std::string::npos);
  EXPECT_TRUE(out.result["setup_token"].is_string()) << out.result;
  EXPECT_EQ(log_text().find(json_text(out.result["setup_token"])), std::string::npos);
  bench::on_host("instd", "systemctl stop ondrix-datalink");
}

TEST_F(Install, AProductThatNeverStartsShowsItsLogsAndIsStoredAllTheSame) {
  bench::on_host("instp",
                 "mkdir -p /srv/rep/data && echo exit_at_start=3 > "
                 "/srv/rep/data/fake-behaviour.properties");
  InstallJob job(form("/srv/rep", 19394));
  CurrentJobScope scope(&job);
  TimeScale fast(20);
  Ctx ctx{*store_};
  try {
    job_deploy(ctx, Json{{"hosts", {"instp"}},
                         {"package", (dir_ / "pkgs" / "ondrix-report-2.0.71.zip").string()}});
    FAIL() << "the job succeeded";
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(), "服务没能正常启动");
    EXPECT_EQ(e.hint(), "看上面的日志；修正后可在产品卡上点「启动」或「重启」");
  }
  bool logs_shown = false;
  for (const auto& t : job.texts("info")) logs_shown |= t.find("—— ") == 0;
  EXPECT_TRUE(logs_shown);
  const Json stored =
      store_->get("instp")->value("products", Json()).value("ondrix-report", Json());
  EXPECT_EQ(stored.value("install_dir", ""), "/srv/rep") << stored;
  EXPECT_EQ(stored.value("version", ""), "2.0.71") << stored;
}

TEST_F(Install, WaitingModeSearchesNoTokenAndSaysTheServiceWaits) {
  bench::on_host("instp",
                 "mkdir -p /srv/dlw/data && echo waiting=true > "
                 "/srv/dlw/data/fake-behaviour.properties");
  Package pkg = package("ondrix-datalink-1.3.0.zip");
  auto r = bench::login("instp");
  InstallJob job(form("/srv/dlw", 18690));
  CurrentJobScope scope(&job);
  InstallOutcome out = do_install(*r, pkg, Settings(), nullptr, nullptr);
  EXPECT_EQ(out.result["mode"], "waiting") << out.result;
  EXPECT_TRUE(out.result["setup_token"].is_null()) << out.result;
  const std::vector<std::string> warns = job.texts("warn");
  EXPECT_NE(std::find(warns.begin(), warns.end(),
                      "元数据库连不上，服务在等待并自动重试；数据库恢复后会自动启动，无需重启服务"),
            warns.end());
  bench::on_host("instp", "pkill -f /srv/dlw/ondrix-datalink.jar");
}

TEST_F(Install, RefusalsNameWhatIsInTheWay) {
  // Another folder is already the wall's unit.
  int rc = 0;
  const std::string placed = bench::sh(
      bench::command() + " products place instd ondrix-wall /opt/ondrix-wall --systemd 2>&1", &rc);
  ASSERT_EQ(rc, 0) << placed;
  bench::on_host("instd", "systemctl stop ondrix-wall");
  // A file where the package needs a folder: the copy chain fails.
  bench::on_host("instp", "mkdir -p /srv/cpfail && touch /srv/cpfail/config");
  struct Case {
    std::string host, pkg, dir, message;
  } cases[] = {
      {"instd", "ondrix-wall-2.0.71.zip", "/srv/wall2",
       "这台服务器已有 ondrix-wall 系统服务，指向 /opt/ondrix-wall"},
      {"instp", "ondrix-report-2.0.71.zip", "/srv/cpfail", "复制程序文件失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Package pkg = package(c.pkg);
    auto r = bench::login(c.host);
    InstallJob job(form(c.dir, 19395));
    CurrentJobScope scope(&job);
    try {
      do_install(*r, pkg, Settings(), nullptr, nullptr);
      FAIL() << "installed";
    } catch (const DeployError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST_F(Install, ALoneJarIsRefusedBeforeAnyQuestion) {
  Package pkg(dir_ / "pkgs" / "jars" / "ondrix-wall-2.0.71" / "ondrix-wall.jar");
  auto r = bench::login("instd");
  ScriptedJob job;
  CurrentJobScope scope(&job);
  try {
    do_install(*r, pkg, Settings(), nullptr, nullptr);
    FAIL() << "a lone jar was installed";
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(),
                 "首次安装需要完整安装包 ondrix-wall-版本.zip（单独的 jar 只能用于升级）");
  }
  EXPECT_TRUE(job.questions.empty());
}

TEST_F(Install, DeployJobStopsAfterAFailedHostWhenTheOperatorDeclines) {
  // On the second host a file stands where the package needs a folder, so
  // its copy fails. The third is not in the store at all, so touching it
  // would fail loudly.
  bench::on_host("instd",
                 "systemctl stop ondrix-wall 2>/dev/null; rm -rf /opt/ondrix-wall "
                 "/etc/systemd/system/ondrix-wall.service; systemctl daemon-reload; mkdir -p "
                 "/opt/ondrix-wall && touch "
                 "/opt/ondrix-wall/config");
  InstallJob job(form("/opt/ondrix-wall", 19393));
  CurrentJobScope scope(&job);
  Ctx ctx{*store_};
  const Json params{{"hosts", {"instp", "instd", "nowhere"}},
                    {"package", (dir_ / "pkgs" / "ondrix-wall-2.0.71.zip").string()},
                    {"product", "ondrix-wall"}};
  try {
    job_deploy(ctx, params);
    FAIL() << "the job succeeded";
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(), "有 1 台没有完成");
    EXPECT_EQ(e.hint(), "看上方时间线里对应服务器的说明");
  }
  EXPECT_EQ(job.texts("ok").back(), "instp  完成");
  EXPECT_EQ(job.texts("fail").back(), "instd  失败");
  bool asked = false;
  for (const Json& q : job.questions) {
    asked |= q.dump().find("instd 没有成功，继续处理剩下的 1 台？") != std::string::npos;
  }
  EXPECT_TRUE(asked);
  // Stored for the host it was installed on, once.
  const Json stored = store_->get("instp")->value("products", Json()).value("ondrix-wall", Json());
  EXPECT_EQ(stored.value("install_dir", ""), "/opt/ondrix-wall") << stored;
  EXPECT_EQ(stored.value("port", 0), 19393) << stored;
  bench::on_host("instp", "pkill -f /opt/ondrix-wall/ondrix-wall.jar");
  bench::on_host("instd", "rm -rf /opt/ondrix-wall");
}

TEST_F(Install, DeployJobRefusesAPackageOfAnotherProductBeforeAnyServer) {
  ScriptedJob job;
  CurrentJobScope scope(&job);
  Ctx ctx{*store_};
  try {
    job_deploy(ctx, Json{{"hosts", {"nowhere"}},
                         {"package", (dir_ / "pkgs" / "ondrix-wall-2.0.71.zip").string()},
                         {"product", "ondrix-report"}});
    FAIL() << "the job went on";
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(),
                 "选错了安装包：这是 OndrixWall 的包，但你要升级的是 "
                 "OndrixReport（没有对服务器做任何改动）");
  }
}

// Installations behind a firewall and through sudo accounts (a test of
// its own in CTest, so that each stays short).
class InstallAccounts : public Install {
 protected:
  void SetUp() override { need_hosts({"instfw", "instfd"}); }
};

// The firewall question comes once the product answers, from the probe's
// findings: yes opens the port with the server's own tool, so that this
// computer reaches the product; no leaves the firewall as it was, and the
// flow says the product cannot be reached from here.
TEST_F(InstallAccounts, TheFirewallQuestionOpensThePortOnlyOnYes) {
  struct Case {
    const char *host, *account, *pkg, *product, *dir;
    int port;
    bool yes;
    const char *fw, *is_open;  // a command that succeeds when the firewall lets the port in
  } cases[] = {
      {"instfw", "root", "ondrix-wall-2.0.71.zip", "ondrix-wall", "/opt/ondrix-wall", 9090, true,
       "ufw", "ufw status | grep -Eq '^9090/tcp +ALLOW'"},
      {"instfd", "sudopw", "ondrix-report-2.0.71.zip", "ondrix-report", "/srv/report-fw", 19396,
       false, "firewalld", "firewall-cmd --query-port=19396/tcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    remove_install(c.host, c.product, c.dir);
    const std::string addr = bench::host_json(c.host)["addr"];
    Package pkg = package(c.pkg);
    auto r = bench::login(c.host, c.account);
    InstallJob job(form(c.dir, c.port), {{"服务器防火墙", c.yes}});
    CurrentJobScope scope(&job);
    InstallOutcome out = do_install(*r, pkg, Settings(), client_can_reach, nullptr);
    EXPECT_TRUE(out.result["url"].is_string()) << out.result;

    EXPECT_TRUE(
        job.has("warn", strprintf("防火墙    %s 未放行 %d（安装完成后可自动放行）", c.fw, c.port)));
    const std::vector<Json> q = job.asked("服务器防火墙");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]["title"],
              strprintf("服务器防火墙（%s）还没放行端口 %d，现在放行？", c.fw, c.port));
    EXPECT_EQ(q[0]["default"], true);
    int rc = 0;
    bench::on_host(c.host, c.is_open, &rc);
    EXPECT_EQ(rc == 0, c.yes) << "the firewall rule";
    EXPECT_EQ(client_can_reach(addr, c.port), c.yes);
    const std::vector<std::string> oks = job.texts("ok");
    const auto opened = std::find(oks.begin(), oks.end(), strprintf("防火墙放行 %d 完成", c.port));
    EXPECT_EQ(opened != oks.end(), c.yes);
    if (c.yes) {
      // Opened after the start, before the closing lines.
      const auto ready = std::find_if(oks.begin(), oks.end(), [](const std::string& t) {
        return starts_with(t, "服务已就绪");
      });
      EXPECT_LT(ready, opened);
      EXPECT_EQ(oks.back(), product(c.product).name + " 2.0.71 已安装并启动");
    }
    EXPECT_EQ(job.has("warn", strprintf("从本机连不上 %s:%d —— 服务在服务器上已正常，可能是网络/"
                                        "安全组/防火墙没放行",
                                        addr.c_str(), c.port)),
              !c.yes);
    remove_install(c.host, c.product, c.dir);
  }
  bench::on_host("instfw", "ufw delete allow 9090/tcp");
}

// The report and the wall through each kind of sudo account: the whole
// folder is the account's, the product runs as the account (a unit's
// User= with systemd, the background start without), the staged package
// is gone from the account's home, and the sudo password is nowhere in the
// session log.
TEST_F(InstallAccounts, ReportAndWallThroughEverySudoMode) {
  struct Case {
    const char *host, *account, *product, *dir;
    int port;
    bool systemd;
  } cases[] = {
      {"instfw", "sudotty", "ondrix-report", "/opt/ondrix-report", 9091, true},
      {"instfw", "nopass", "ondrix-wall", "/opt/ondrix-wall", 19390, true},
      {"instfd", "sudopw", "ondrix-wall", "/srv/wall-sudo", 19397, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " as " + c.account);
    remove_install(c.host, c.product, c.dir);
    Package pkg = package(std::string(c.product) + "-2.0.71.zip");
    auto r = bench::login(c.host, c.account);
    InstallJob job(form(c.dir, c.port));
    CurrentJobScope scope(&job);
    std::optional<HostProductRecord> rec;
    do_install(*r, pkg, Settings(), nullptr, &rec);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->install_dir, c.dir);

    const std::string a = c.account;
    // Everything but the marker, which only the assistant reads (through
    // sudo): without systemd its second write, with the start environment,
    // comes after the hand-over.
    EXPECT_EQ(bench::on_host(c.host, std::string("cd ") + c.dir + " && stat -c %U " + c.product +
                                         ".jar install.sh config/application.properties data "
                                         "logs | sort -u; find . ! -user " +
                                         a + " ! -name .ondrix-deploy.json"),
              a + "\n");
    EXPECT_EQ(json_text(bench::fake_info(c.host, c.port)["user"]), a);
    if (c.systemd) {
      EXPECT_EQ(trim(bench::on_host(c.host, std::string("systemctl is-active ") + c.product)),
                "active");
      EXPECT_NE(
          bench::on_host(c.host, std::string("cat /etc/systemd/system/") + c.product + ".service")
              .find("User=" + a + "\n"),
          std::string::npos);
    }
    EXPECT_EQ(trim(bench::on_host(c.host, "ls -A /home/" + a + "/.ondrix-staging/" + c.product)),
              "")
        << "the staged package stays in the account's home";
    const std::string pw = bench::host_json(c.host)["accounts"][a]["password"];
    EXPECT_EQ(log_text().find(pw), std::string::npos) << "the password reached the session log";
    for (const Json& e : job.events) EXPECT_EQ(e.dump().find(pw), std::string::npos) << e;
    remove_install(c.host, c.product, c.dir);
  }
}

// Several servers of the product that upgrades no cluster on its own: the
// warning and the dangerous confirmation come before any server is
// touched, no ends the job there, and yes handles the servers in order.
TEST_F(Install, SeveralDatalinkServersAskTheClusterConfirmationFirst) {
  const std::string datalink = (dir_ / "pkgs" / "ondrix-datalink-1.3.0.zip").string();
  Ctx ctx{*store_};
  {
    ScriptedJob job;
    job.answer(false);
    CurrentJobScope scope(&job);
    const size_t before = log_text().size();
    EXPECT_THROW(job_deploy(ctx, Json{{"hosts", {"instp", "instd"}}, {"package", datalink}}),
                 UserAbort);
    ASSERT_EQ(job.questions.size(), 1u);
    const Json& q = job.questions[0];
    EXPECT_EQ(q["kind"], "confirm");
    EXPECT_EQ(q["title"], "已按集群升级的顺序准备好，继续依次处理 2 台？");
    EXPECT_EQ(q["default"], false);
    EXPECT_EQ(q["danger"], true);
    EXPECT_EQ(q["detail"],
              Json::array({"集群（多台共用一个外部元数据库）请这样升级：",
                           "1. 先把所有服务器上的 Ondrix DodaDivu 全部停止；",
                           "2. 先只升级第一台，等它启动完成（数据库结构迁移完成）；",
                           "3. 再升级其余服务器。",
                           "本工具这一期不做自动集群编排：选「确定」会按列表顺序依次处理，"
                           "每台都会单独确认。",
                           "互相独立的几台（各用各的数据库）可以直接继续。"}));
    EXPECT_EQ(job.texts("step").back(), "多台服务器：Ondrix DodaDivu 不做自动滚动升级");
    EXPECT_EQ(job.texts("warn"),
              std::vector<std::string>{"如果这几台是 Ondrix DodaDivu "
                                       "集群（共用一个外部元数据库），不能边运行边逐台升级"});
    // No server was connected to, let alone changed.
    for (const std::string& t : job.texts("info")) EXPECT_FALSE(starts_with(t, "连接 ")) << t;
    EXPECT_EQ(log_text().substr(before).find("] $ "), std::string::npos);
  }
  {  // yes: one server after the other (neither is in the store, so each fails at once)
    ScriptedJob job;
    job.answer(true);
    job.answer(true);
    CurrentJobScope scope(&job);
    EXPECT_THROW(job_deploy(ctx, Json{{"hosts", {"gone1", "gone2"}}, {"package", datalink}}),
                 DeployError);
    ASSERT_EQ(job.questions.size(), 2u);
    EXPECT_EQ(job.questions[1]["title"], "gone1 没有成功，继续处理剩下的 1 台？");
    const std::vector<std::string> steps = job.texts("step");
    EXPECT_NE(std::find(steps.begin(), steps.end(), "第 1/2 台：gone1"), steps.end());
    EXPECT_NE(std::find(steps.begin(), steps.end(), "第 2/2 台：gone2"), steps.end());
  }
  {  // the report upgrades server by server: no cluster question
    ScriptedJob job;
    job.answer(false);
    CurrentJobScope scope(&job);
    EXPECT_THROW(
        job_deploy(ctx, Json{{"hosts", {"gone1", "gone2"}},
                             {"package", (dir_ / "pkgs" / "ondrix-report-2.0.71.zip").string()}}),
        DeployError);
    ASSERT_EQ(job.questions.size(), 1u);
    EXPECT_EQ(job.questions[0]["title"], "gone1 没有成功，继续处理剩下的 1 台？");
  }
}

}  // namespace
