// The upgrade end to end through the deploy job, on real sshd hosts of the
// bench: fake products placed in one version and upgraded to the next, on
// the systemd layer and as background processes, as root and as a sudo
// account with a password, against the bench's PostgreSQL for the
// data-integration product's dump.
//
// The fault matrix: every fault the upgrade must survive, each cell ending
// in a known state of the server (the old version running with its files
// byte for byte as before, or the new one running) and the operator told.
// The test command runs one representative cell per fault;
// ONDRIX_UPGRADE_MATRIX=1 runs every cell (the benchmark upgrade_matrix).
//
// Faults at a precise moment of the server-side task come from stand-ins
// for du, tar and systemctl in the hosts' /usr/local/bin, which the task
// finds first on its PATH: armed by a file in /tmp, one holds the task at
// that command (so that the test can cut the connection or kill the task
// there) or fails once; unarmed, each runs the real tool. Needs root (exit
// 77 otherwise); the hosts come from CTest fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/output.h"
#include "hosts/ctx.h"
#include "hosts/store.h"
#include "jobs/backups.h"
#include "jobs/deploy.h"
#include "support/archives.h"
#include "support/bench_host.h"
#include "support/scripted_job.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::bench;

namespace {

constexpr const char* kSd = "upd";  // systemd layer
constexpr const char* kPr = "upp";  // no systemd
constexpr const char* kRp = "/opt/ondrix-report";
constexpr const char* kRpBackups = "/opt/ondrix-backups/ondrix-report";
constexpr const char* kDl = "/opt/ondrix-datalink";
constexpr const char* kDlBackups = "/opt/ondrix-backups/ondrix-datalink";

// The stand-in for a tool, installed as /usr/local/bin/<tool>. With
// /tmp/hold-<tool> holding a text that its arguments contain, it writes
// /tmp/held-<tool> and waits until the hold file is gone; with
// /tmp/fail-<tool> likewise, it removes that file and fails once.
const char* kStandIn = R"SH(#!/bin/bash
t=${0##*/}
if [ -f "/tmp/hold-$t" ] && [[ " $* " == *"$(cat "/tmp/hold-$t")"* ]]; then
  touch "/tmp/held-$t"
  while [ -f "/tmp/hold-$t" ]; do sleep 0.05; done
fi
if [ -f "/tmp/fail-$t" ] && [[ " $* " == *"$(cat "/tmp/fail-$t")"* ]]; then
  rm -f "/tmp/fail-$t"
  echo "Failed to $*: Connection timed out" >&2
  exit 1
fi
exec "/usr/bin/$t" "$@"
)SH";

void fault(const std::string& host, const std::string& args) {
  int rc = 0;
  const std::string out = sh(command() + " host fault " + host + " " + args + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << args << ": " << out;
}

// The host's link: "--delay MS" or "--off".
void fault_link(const std::string& host, const std::string& args) {
  int rc = 0;
  const std::string out = sh(command() + " host link " + host + " " + args + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << args << ": " << out;
}

// Waits (up to `seconds`) until a file exists inside the host.
bool wait_file(const std::string& host, const std::string& path, double seconds = 30) {
  return trim(on_host(host, "for i in $(seq " + std::to_string(static_cast<int>(seconds * 20)) +
                                "); do [ -e " + shell_quote(path) +
                                " ] && { echo yes; break; }; sleep 0.05; done")) == "yes";
}

// What the product on `port` says of itself once it answers (up to 15 s);
// null when it does not.
Json fake_info(const std::string& host, int port) {
  Json j = Json::parse(
      on_host(host, "for i in $(seq 150); do curl -fs -m 1 http://127.0.0.1:" +
                        std::to_string(port) + "/api/fake/info && break; sleep 0.1; done"),
      nullptr, false);
  return j.is_object() ? j : Json();
}

// The installation's files with their checksums, data/ and the marker
// included; left out are what a run writes (logs, the pid file), the
// staging folder and the bench's filling of a disk.
std::string files_of(const std::string& host, const std::string& dir) {
  return on_host(host, "cd " + dir +
                           " && find . -path ./logs -prune -o -path ./.ondrix-staging -prune -o "
                           "-path './*.pid' -prune -o -name '.bench-fill*' -prune -o "
                           "-type f -print0 | sort -z | xargs -0 sha256sum");
}

std::string data_of(const std::string& host, const std::string& dir) {
  return on_host(host,
                 "cd " + dir + " && find data -type f -print0 | sort -z | xargs -0 sha256sum");
}

// Answers every question with its default unless a reply names a text of
// its title, and runs the actions tied to events and questions (once each,
// on the job's own thread, at the moment the flow reaches them).
class UpgradeJob : public ScriptedJob {
 public:
  std::pair<bool, Json> ask(Json q) override {
    const std::string title = q.value("title", "");
    for (auto& [text, action] : on_question) {
      if (action && title.find(text) != std::string::npos) std::exchange(action, nullptr)();
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stop) throw JobCancelled{};
      questions.push_back(q);
    }
    for (const auto& [text, value] : replies) {
      if (title.find(text) != std::string::npos) return {false, value};
    }
    const std::string kind = q.value("kind", "");
    if (kind == "form") return {false, Json{{"backed_up", "1"}}};
    if (kind == "typed") return {false, Json("")};
    return {false, q.value("default", Json())};
  }
  void emit(Json ev) override {
    // A transfer under way reads "progress <file>".
    std::string text = ev.value("text", "");
    if (ev.value("t", "") == "progress" && ev.value("done", 0LL) > 0 &&
        ev.value("done", 0LL) < ev.value("total", 0LL)) {
      text = "progress " + ev.value("label", "");
    }
    ScriptedJob::emit(std::move(ev));
    for (auto& [prefix, action] : on_event) {
      if (action && starts_with(text, prefix)) std::exchange(action, nullptr)();
    }
  }
  bool said(const std::string& t, const std::string& text) const {
    for (const auto& s : texts(t))
      if (s == text) return true;
    return false;
  }
  bool asked(const std::string& title) const {
    for (const Json& q : questions)
      if (q.value("title", "") == title) return true;
    return false;
  }

  std::vector<std::pair<std::string, Json>> replies;
  std::vector<std::pair<std::string, std::function<void()>>> on_event, on_question;
  std::mutex mu;
};

// Shortens the waits of the test clock for one scope.
struct TimeScale {
  explicit TimeScale(double s) { set_time_scale(s); }
  ~TimeScale() { set_time_scale(1); }
};

struct Variant {
  const char* host;
  const char* account;
  bool systemd;
  std::string alias() const {
    return std::string(host) + (std::string(account) == "root" ? "" : "-" + std::string(account));
  }
  std::string label() const {
    return std::string(systemd ? "systemd" : "no-systemd") + "/" +
           (std::string(account) == "root" ? "root" : "sudo");
  }
};
const Variant kVariants[] = {
    {kSd, "root", true}, {kPr, "sudopw", false}, {kSd, "sudopw", true}, {kPr, "root", false}};

class UpgradeBench : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    tmp_ = open_suite_log("upgrade-e2e");
    int rc = 0;
    const std::string out =
        sh(command() + " products build " + (tmp_ / "pkgs").string() +
               " --version ondrix-report=2.0.71 --version ondrix-report=2.0.72"
               " --version ondrix-datalink=1.3.0 --version ondrix-datalink=1.3.1 2>&1",
           &rc);
    ASSERT_EQ(rc, 0) << out;
    // 2.0.72 once more with a library large enough to be sent resumably,
    // so that a connection can be cut while it travels.
    const fs::path big = tmp_ / "big";
    sh("mkdir -p " + big.string() + " && cd " + big.string() + " && unzip -q " +
       pkg("ondrix-report", "2.0.72") + " && head -c 40M /dev/urandom > " +
       "ondrix-report-2.0.72/lib-big.bin");
    std::vector<ondrix::testing::ArchiveEntry> entries;
    for (const auto& e : fs::recursive_directory_iterator(big / "ondrix-report-2.0.72")) {
      if (e.is_regular_file()) {
        entries.push_back({fs::relative(e.path(), big).string(), "", e.path(), true});
      }
    }
    fs::create_directories(tmp_ / "pkgs" / "big");
    ondrix::testing::write_zip(tmp_ / "pkgs" / "big" / "ondrix-report-2.0.72.zip", entries);
    store_ = new Store(tmp_ / "conf");
    store_->update_settings(Json{{"health_timeout", 60}, {"keep_backups", 3}});
    for (const char* host : {kSd, kPr}) register_host(host);
    for (const char* host : {kSd, kPr}) {
      if (!host_json(host).is_object()) continue;
      std::string tools = "du tar";
      if (std::string(host) == kSd) tools += " systemctl";
      for (const std::string t : {"du", "tar", "systemctl"}) {
        if (tools.find(t) == std::string::npos) continue;
        on_host(host, "printf '%s' " + shell_quote(kStandIn) + " > /usr/local/bin/" + t +
                          " && chmod 755 /usr/local/bin/" + t);
      }
    }
  }
  static void TearDownTestSuite() {
    if (!cells_.empty()) {
      std::cout << "\nfault matrix (" << cells_.size() << " cells):\n";
      size_t passed = 0;
      for (const auto& [cell, ok] : cells_) {
        std::cout << "  " << (ok ? "passed  " : "FAILED  ") << cell << "\n";
        passed += ok;
      }
      std::cout << "  " << passed << " of " << cells_.size() << " cells passed\n";
    }
    delete store_;
    store_ = nullptr;
    close_suite_log(tmp_);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root";
    for (const char* h : {kSd, kPr}) {
      ASSERT_TRUE(host_json(h).is_object()) << "bench host " << h << " is not up";
      reset(h);
    }
  }

  // The host's entries in the store, one per account, without a pinned
  // host key.
  static void register_host(const std::string& host) {
    if (!host_json(host).is_object()) return;
    for (const Variant& v : kVariants) {
      if (v.host != host) continue;
      store_->remove(v.alias());
      store_login(*store_, v.alias(), host, v.account);
    }
  }

  // Every product stopped and gone, with its backups, staging, drop-ins
  // and the stand-ins' switches.
  static void reset(const std::string& host) {
    on_host(host,
            "rm -f /tmp/hold-* /tmp/held-* /tmp/fail-*; "
            "for u in ondrix-report ondrix-datalink; do systemctl stop $u 2>/dev/null; done; "
            "pkill -9 -f '[.]jar --spring' ; for i in $(seq 50); do pgrep -f '[.]jar --spring' "
            ">/dev/null || break; sleep 0.1; done; "
            "rm -rf /etc/systemd/system/ondrix-*; systemctl daemon-reload 2>/dev/null; "
            "rm -rf /opt/ondrix-report/* /opt/ondrix-report/.[!.]* /opt/ondrix-datalink "
            "/opt/ondrix-backups/* /home/*/.ondrix-staging /data/backups; true");
    fault(host, "free-disk /opt/ondrix-report");
    fault(host, "free-disk /opt/ondrix-backups");
  }

  static std::string pkg(const std::string& key, const std::string& version) {
    return (tmp_ / "pkgs" / (key + "-" + version + ".zip")).string();
  }

  // OndrixReport 2.0.71 as the variant runs it, with the behaviour lines
  // and a little data.
  static void place_report(const Variant& v, const std::vector<std::string>& behaviours = {}) {
    std::string args = std::string("ondrix-report ") + kRp + " --version 2.0.71 " +
                       (v.systemd ? "--systemd" : "--process");
    for (const auto& b : behaviours) args += " --behaviour " + shell_quote(b);
    place(v.host, args);
    // The marker a first installation leaves.
    const std::string marker =
        "{\"installed_at\": \"2025-01-01 10:00:00\", \"product\": \"ondrix-report\", "
        "\"version\": \"2.0.71\", \"port\": 9091, \"profile\": \"prod\", \"env\": {}, "
        "\"updated_at\": \"2025-01-01 10:00:00\", \"tool\": \"ondrix-deploy 2.2.1\"}";
    on_host(v.host, std::string("mkdir -p ") + kRp + "/data/work && echo kept > " + kRp +
                        "/data/work/note.txt && head -c 300000 /dev/urandom > " + kRp +
                        "/data/blob.bin && printf '%s\\n' " + shell_quote(marker) + " > " + kRp +
                        "/.ondrix-deploy.json && chmod 600 " + kRp + "/.ondrix-deploy.json");
  }
  // OndrixReport 2.0.71 where the port the inspection settles on is one the
  // process listens on, but not where it answers: the web port was moved to
  // 19491 in the profile's own file, which the inspection does not read, and
  // 9091 (still in application.properties) is held by another part of the
  // process that serves no health.
  static void place_report_on_moved_port(const Variant& v,
                                         std::vector<std::string> behaviours = {}) {
    on_host(v.host, std::string("mkdir -p ") + kRp + "/config && echo server.port=19491 > " + kRp +
                        "/config/application-prod.properties");
    behaviours.insert(behaviours.begin(), {"second_port=9091", "second_port_health=false"});
    place_report(v, behaviours);
    ASSERT_EQ(fake_info(v.host, 19491).value("port", 0), 19491);
    ASSERT_EQ(on_host(v.host,
                      "curl -s -o /dev/null -w '%{http_code}' "
                      "http://127.0.0.1:9091/api/health"),
              "404")
        << "9091 is held but serves no health";
  }
  // Ondrix DodaDivu 1.3.0 on the bench's PostgreSQL; `password` is the one
  // written into its properties file (the cluster's own by default).
  static void place_datalink(const Variant& v, const std::vector<std::string>& behaviours,
                             const std::string& password = "") {
    const Json pg = pg_json();
    ASSERT_TRUE(pg.is_object()) << "no bench PostgreSQL (BENCH_PG_JSON)";
    std::string args = std::string("ondrix-datalink ") + kDl + " --version 1.3.0 " +
                       (v.systemd ? "--systemd" : "--process") + " --db " +
                       pg.value("hosts_jdbc_url", "");
    for (const auto& b : behaviours) args += " --behaviour " + shell_quote(b);
    place(v.host, args,
          "PLACE_DB_USER=" + shell_quote(pg.value("user", "")) + " PLACE_DB_PASSWORD=" +
              shell_quote(password.empty() ? pg.value("password", "") : password));
  }

  // Runs the deploy job for one host; the error's message ("" when none).
  std::string deploy(UpgradeJob& job, const std::string& alias, const std::string& package,
                     const std::string& product, std::optional<std::string>* hint = nullptr,
                     Json* result = nullptr) {
    CurrentJobScope scope(&job);
    Ctx ctx{*store_};
    try {
      Json res =
          job_deploy(ctx, Json{{"hosts", {alias}}, {"package", package}, {"product", product}});
      if (result) *result = res;
    } catch (const DeployError& e) {
      if (hint) *hint = e.hint();
      return e.what();
    } catch (const UserAbort&) {
      return "UserAbort";
    }
    return "";
  }

  Json run_job(const std::function<Json(Ctx&, const Json&)>& handler, const Json& params) {
    ScriptedJob job;
    CurrentJobScope scope(&job);
    Ctx ctx{*store_};
    return handler(ctx, params);
  }

  static std::string log_text() {
    std::ifstream in(*LOG().path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static fs::path tmp_;
  static Store* store_;
  static std::vector<std::pair<std::string, bool>> cells_;
};
fs::path UpgradeBench::tmp_;
Store* UpgradeBench::store_ = nullptr;
std::vector<std::pair<std::string, bool>> UpgradeBench::cells_;

// ---------------------------------------------------------------------------
// The road without faults.

TEST_F(UpgradeBench, SystemdRootUpgradeKeepsDataListsTheBackupPrunesAndRollsBack) {
  const Variant v = kVariants[0];
  place_report(v);
  // Four older backups of the installation (one a copy), the oldest first.
  on_host(v.host, std::string("mkdir -p ") + kRpBackups + " && cd " + kRpBackups +
                      " && for s in 20240101 20240201 20240301; do echo x > "
                      "ondrix-report-2.0.70-$s-000000.tar.gz && echo '{}' > "
                      "ondrix-report-2.0.70-$s-000000.tar.gz.json; done && mkdir "
                      "ondrix-report-2.0.70-20240401-000000.dir && touch -d '2024-01-01' *2024010* "
                      "&& touch -d '2024-02-01' *2024020* && touch -d '2024-03-01' *2024030* && "
                      "touch -d '2024-04-01' *2024040*");
  const std::string data = data_of(v.host, kRp);
  const Json before = fake_info(v.host, 9091);
  ASSERT_EQ(before.value("manifestVersion", ""), "2.0.71");

  UpgradeJob job;
  Json result;
  EXPECT_EQ(
      deploy(job, v.alias(), pkg("ondrix-report", "2.0.72"), "ondrix-report", nullptr, &result),
      "");
  const std::string url = "http://" + host_json(v.host)["host"].get<std::string>() + ":9091/";
  EXPECT_EQ(result, (Json{{"results", {{{"host", v.alias()}, {"status", "完成"}, {"url", url}}}}}));
  EXPECT_TRUE(job.said("step", "升级 OndrixReport：2.0.71 → 2.0.72"));
  EXPECT_TRUE(job.said("ok", "版本确认：2.0.72"));
  EXPECT_TRUE(job.said("ok", "OndrixReport 2.0.71 → 2.0.72"));
  EXPECT_TRUE(job.said("info", "访问地址：" + url));
  EXPECT_TRUE(job.said("info", "已清理 2 份较早的备份（保留最近 3 份）"))
      << Json(job.texts("info"));
  EXPECT_EQ(fake_info(v.host, 9091).value("manifestVersion", ""), "2.0.72");
  EXPECT_EQ(data_of(v.host, kRp), data);

  // The backup, its metadata and what the plan said.
  std::string bfile;
  for (const auto& t : job.texts("info"))
    if (starts_with(t, "升级前备份：")) bfile = t.substr(std::string("升级前备份：").size());
  ASSERT_TRUE(starts_with(bfile, std::string(kRpBackups) + "/ondrix-report-2.0.71-")) << bfile;
  const Json meta = Json::parse(on_host(v.host, "cat " + bfile + ".json"), nullptr, false);
  EXPECT_EQ(meta.value("version", ""), "2.0.71");
  EXPECT_EQ(meta.value("upgraded_to", ""), "2.0.72");
  EXPECT_EQ(meta.value("install_dir", ""), kRp);
  EXPECT_FALSE(meta.contains("schema_version"));
  EXPECT_EQ(trim(on_host(v.host, std::string("ls ") + kRpBackups + " | sort")),
            "ondrix-report-2.0.70-20240301-000000.tar.gz\n"
            "ondrix-report-2.0.70-20240301-000000.tar.gz.json\n"
            "ondrix-report-2.0.70-20240401-000000.dir\n" +
                bfile.substr(bfile.rfind('/') + 1) + "\n" + bfile.substr(bfile.rfind('/') + 1) +
                ".json");
  EXPECT_EQ(trim(on_host(v.host, std::string("ls -A ") + kRp + "/.ondrix-staging")),
            "upgrade.log\nupgrade.sh\nupgrade.status\nupgrade.status.pid")
      << "the staged package is removed";
  const std::string marker = on_host(v.host, std::string("cat ") + kRp + "/.ondrix-deploy.json");
  EXPECT_NE(marker.find("\"version\": \"2.0.72\""), std::string::npos) << marker;
  EXPECT_NE(marker.find("\"env\": {}"), std::string::npos) << marker;
  EXPECT_EQ(trim(on_host(v.host, "ls /etc/systemd/system/ondrix-report.service.d 2>&1")),
            "ls: cannot access '/etc/systemd/system/ondrix-report.service.d': No such file or "
            "directory")
      << "the default port leaves the drop-in alone";
  const Json stored = store_->get(v.alias())->at("products").at("ondrix-report");
  EXPECT_EQ(stored.value("version", ""), "2.0.72");
  EXPECT_EQ(stored.value("backup_dir", ""), kRpBackups);
  EXPECT_EQ(stored.value("install_dir", ""), kRp);

  // The backup is listed first and rolls back to 2.0.71.
  Json list = run_job(job_list_backups, {{"host", v.alias()}, {"product", "ondrix-report"}});
  ASSERT_GE(list["backups"].size(), 1u) << list;
  EXPECT_EQ(list["backups"][0]["file"], bfile);
  EXPECT_EQ(list["backups"][0]["version"], "2.0.71");
  run_job(job_rollback,
          {{"host", v.alias()}, {"product", "ondrix-report"}, {"file", bfile}, {"full", true}});
  EXPECT_EQ(fake_info(v.host, 9091).value("manifestVersion", ""), "2.0.71");
  EXPECT_EQ(data_of(v.host, kRp), data);
}

TEST_F(UpgradeBench, SudoAccountBackgroundProcessOnAnotherPortKeepsItsStartEnvironment) {
  const Variant v = kVariants[1];
  place(v.host, std::string("ondrix-report ") + kRp + " --version 2.0.71 --process --port 19491");
  UpgradeJob job;
  EXPECT_EQ(deploy(job, v.alias(), pkg("ondrix-report", "2.0.72"), "ondrix-report"), "");
  const Json info = fake_info(v.host, 19491);
  EXPECT_EQ(info.value("manifestVersion", ""), "2.0.72");
  EXPECT_EQ(info["env"].value("SERVER_PORT", ""), "19491") << info;
  const std::string marker = on_host(v.host, std::string("cat ") + kRp + "/.ondrix-deploy.json");
  EXPECT_NE(marker.find("\"port\": 19491"), std::string::npos) << marker;
  EXPECT_NE(marker.find("\"SERVER_PORT\": \"19491\""), std::string::npos) << marker;
  EXPECT_TRUE(job.said(
      "info", "访问地址：http://" + host_json(v.host)["host"].get<std::string>() + ":19491/"));
  // Staged in the account's home, the package gone afterwards.
  EXPECT_EQ(trim(on_host(v.host, "ls -A /home/sudopw/.ondrix-staging/ondrix-report")),
            "upgrade.log\nupgrade.sh\nupgrade.status\nupgrade.status.pid");
  EXPECT_EQ(log_text().find(host_json(v.host)["accounts"]["sudopw"]["password"].get<std::string>()),
            std::string::npos);
}

TEST_F(UpgradeBench, DatalinkDumpIsMadeRecordedAndRestorableAndItsPasswordStaysOut) {
  const Variant v = kVariants[0];
  const Json pg = pg_json();
  place_datalink(v, {"schema_version=5", "schema_version@1.3.1=6"});
  UpgradeJob job;
  job.replies = {{"升级前确认：元数据库已备份", Json{{"pg_dump", true}, {"backed_up", false}}}};
  EXPECT_EQ(deploy(job, v.alias(), pkg("ondrix-datalink", "1.3.1"), "ondrix-datalink"), "");
  EXPECT_TRUE(job.said(
      "info", "数据库结构版本：5 → 6（外部库的结构升级不可逆，回滚前请先用数据库备份恢复）"))
      << Json(job.texts("info"));
  std::string dump;
  for (const auto& t : job.texts("info"))
    if (starts_with(t, "元数据库备份（pg_dump）："))
      dump = t.substr(std::string("元数据库备份（pg_dump）：").size());
  ASSERT_TRUE(starts_with(dump, std::string(kDlBackups) + "/ondrix-datalink-db-1.3.0-")) << dump;
  // A custom-format archive pg_restore reads.
  EXPECT_NE(
      on_host(v.host, pg.value("bin", "") + "/pg_restore -l " + dump).find("flyway_schema_history"),
      std::string::npos);
  std::string bfile;
  for (const auto& t : job.texts("info"))
    if (starts_with(t, "升级前备份：")) bfile = t.substr(std::string("升级前备份：").size());
  const Json meta = Json::parse(on_host(v.host, "cat " + bfile + ".json"), nullptr, false);
  EXPECT_EQ(meta.value("schema_version", Json()), "5") << meta;
  EXPECT_EQ(meta.value("db_dump", Json()), dump) << meta;
  // The password: in no event, question or line of the session log.
  const std::string password = pg.value("password", "");
  ASSERT_FALSE(password.empty());
  for (const Json& e : job.events) EXPECT_EQ(e.dump().find(password), std::string::npos) << e;
  for (const Json& q : job.questions) EXPECT_EQ(q.dump().find(password), std::string::npos) << q;
  EXPECT_EQ(log_text().find(password), std::string::npos);
}

TEST_F(UpgradeBench, DatalinkInWaitingModeFailsAfterItsMinuteAndOffersTheRollback) {
  const Variant v = kVariants[1];
  place_datalink(v, {"waiting@1.3.1=true", "last_error@1.3.1=FATAL: password=hunter2 refused"});
  const std::string before = files_of(v.host, kDl);
  // The default wait, so that the minute of waiting mode ends it first.
  store_->update_settings(Json{{"health_timeout", 300}});
  TimeScale fast(20);
  UpgradeJob job;
  job.replies = {{"新版本没有正常运行，回滚到升级前？", Json(false)}};
  std::optional<std::string> hint;
  EXPECT_EQ(deploy(job, v.alias(), pkg("ondrix-datalink", "1.3.1"), "ondrix-datalink", &hint),
            "升级后服务未就绪");
  EXPECT_EQ(hint, "稍后点「刷新」「日志」查看；需要时用「回滚」");
  bool waited_out = false;
  for (const auto& t : job.texts("fail"))
    waited_out |= starts_with(t, "服务已启动但连不上元数据库（等待模式，已持续 1:0");
  EXPECT_TRUE(waited_out) << Json(job.texts("fail"));
  EXPECT_TRUE(job.said("info", "最近一次连接错误：FATAL: password=*** refused"))
      << Json(job.texts("info"));
  EXPECT_TRUE(job.said(
      "info",
      "请检查元数据库是否在运行、网络 / 防火墙是否放行、连接配置（data/datalink.properties 或 "
      "DB_URL）是否正确；数据库恢复后服务会自动继续启动，也可以回滚到升级前"));
  EXPECT_TRUE(job.asked("新版本没有正常运行，回滚到升级前？"));
  EXPECT_EQ(fake_info(v.host, 18680).value("manifestVersion", ""), "1.3.1")
      << "declined: the new version is left running";
  EXPECT_NE(files_of(v.host, kDl), before);
  store_->update_settings(Json{{"health_timeout", 60}});
}

// ---------------------------------------------------------------------------
// The preparation changes nothing.

TEST_F(UpgradeBench, PreparationAnswersThatDeclineLeaveTheServerAsItWas) {
  const Variant v = kVariants[0];
  place_report(v);
  const std::string before = files_of(v.host, kRp);
  const std::string pid = json_text(fake_info(v.host, 9091)["pid"]);
  auto unchanged = [&] {
    EXPECT_EQ(files_of(v.host, kRp), before);
    EXPECT_EQ(json_text(fake_info(v.host, 9091)["pid"]), pid);
    EXPECT_EQ(trim(on_host(v.host, std::string("ls -A ") + kRp + "/.ondrix-staging " + kRpBackups +
                                       " 2>/dev/null")),
              "");
  };
  {  // The same version with the same jar, declined.
    UpgradeJob job;
    EXPECT_EQ(deploy(job, v.alias(), pkg("ondrix-report", "2.0.71"), "ondrix-report"), "UserAbort");
    EXPECT_TRUE(job.said("info", "服务器上已经是 2.0.71（文件完全相同）"));
    EXPECT_TRUE(job.asked("仍然重新覆盖安装？"));
    unchanged();
  }
  {  // A downgrade answered with anything but the word.
    on_host(v.host, "systemctl stop ondrix-report");
    place(v.host, std::string("ondrix-report ") + kRp + " --version 2.0.72 --systemd");
    UpgradeJob job;
    job.replies = {{"仍然要降级到 2.0.71？", Json(" 降 级 ")}};
    const std::string now = files_of(v.host, kRp);
    EXPECT_EQ(deploy(job, v.alias(), pkg("ondrix-report", "2.0.71"), "ondrix-report"), "UserAbort");
    EXPECT_TRUE(job.said("fail", "你选的版本 2.0.71 比服务器上的 2.0.72 更旧（降级）"));
    EXPECT_EQ(files_of(v.host, kRp), now);
  }
  {  // Another port; a full backup disk asks for another folder; declining
     // the final question.
    on_host(v.host, "systemctl stop ondrix-report");
    place(v.host, std::string("ondrix-report ") + kRp + " --version 2.0.71 --systemd --port 19499");
    fault(v.host, "fill-disk /opt/ondrix-backups");
    UpgradeJob job;
    job.replies = {{"换一个空间充足的备份目录", Json("/data/backups/")},
                   {"开始升级？", Json(false)}};
    const std::string now = files_of(v.host, kRp);
    EXPECT_EQ(deploy(job, v.alias(), pkg("ondrix-report", "2.0.72"), "ondrix-report"), "UserAbort");
    bool refused_disk = false;
    for (const auto& t : job.texts("fail"))
      refused_disk |= starts_with(t, std::string("备份目录 ") + kRpBackups + " 所在磁盘剩余 ");
    EXPECT_TRUE(refused_disk) << Json(job.texts("fail"));
    ASSERT_FALSE(job.questions.empty());
    const Json& last = job.questions.back();
    EXPECT_EQ(last["title"], "开始升级？");
    const std::string detail = last["detail"].dump();
    EXPECT_NE(detail.find("服务：systemd 服务 ondrix-report，端口 19499，运行中"),
              std::string::npos)
        << detail;
    EXPECT_NE(detail.find("升级前备份：/data/backups/ondrix-report-2.0.71-"), std::string::npos)
        << detail;
    EXPECT_EQ(files_of(v.host, kRp), now);
    EXPECT_EQ(trim(on_host(v.host, "ls -A /data/backups 2>/dev/null")), "");
    fault(v.host, "free-disk /opt/ondrix-backups");
  }
  {  // Running, but answering on no port: refused.
    on_host(v.host, std::string("echo never_healthy=true >> ") + kRp +
                        "/data/fake-behaviour.properties; sleep 0.5");
    UpgradeJob job;
    std::optional<std::string> hint;
    EXPECT_EQ(deploy(job, v.alias(), pkg("ondrix-report", "2.0.72"), "ondrix-report", &hint),
              "服务在运行，但在端口 19499 上健康检查没有响应，已中止（服务器未做任何改动）");
    EXPECT_EQ(hint, "先点「日志」确认服务正常后再升级");
  }
}

// The upgrade finds the answering port before it changes anything and
// carries it through: the plan, the drop-in's CHECK_PORT or the start
// environment, the health wait, the version check, the marker, the store
// and the address.
TEST_F(UpgradeBench, ServiceAnsweringOnAnotherListeningPortIsUpgradedOnThatPort) {
  for (const Variant& v : {kVariants[0], kVariants[1]}) {
    SCOPED_TRACE(v.label());
    place_report_on_moved_port(v);
    const std::string data = data_of(v.host, kRp);

    UpgradeJob job;
    Json result;
    EXPECT_EQ(
        deploy(job, v.alias(), pkg("ondrix-report", "2.0.72"), "ondrix-report", nullptr, &result),
        "")
        << Json(job.texts("fail"));
    EXPECT_TRUE(job.said("info", "检测到服务实际端口为 19491")) << Json(job.texts("info"));
    ASSERT_TRUE(job.asked("开始升级？"));
    std::string detail;
    for (const Json& q : job.questions)
      if (q.value("title", "") == "开始升级？") detail = q["detail"].dump();
    const std::string service = v.systemd ? "服务：systemd 服务 ondrix-report，端口 19491，运行中"
                                          : "服务：后台进程，端口 19491，运行中";
    EXPECT_NE(detail.find(service), std::string::npos) << detail;
    EXPECT_TRUE(job.said("ok", "版本确认：2.0.72")) << Json(job.texts("ok"));

    const std::string url = "http://" + host_json(v.host)["host"].get<std::string>() + ":19491/";
    EXPECT_EQ(result,
              (Json{{"results", {{{"host", v.alias()}, {"status", "完成"}, {"url", url}}}}}));
    const Json info = fake_info(v.host, 19491);
    EXPECT_EQ(info.value("manifestVersion", ""), "2.0.72") << info;
    EXPECT_EQ(info["env"]["CHECK_PORT"], Json("19491")) << info;
    if (v.systemd) {
      EXPECT_EQ(trim(on_host(v.host,
                             "cat /etc/systemd/system/ondrix-report.service.d/*.conf | grep "
                             "^Environment=")),
                "Environment=CHECK_PORT=19491");
    } else {
      EXPECT_EQ(info["env"]["SERVER_PORT"], Json("19491")) << info;
    }
    const std::string marker = on_host(v.host, std::string("cat ") + kRp + "/.ondrix-deploy.json");
    EXPECT_NE(marker.find("\"port\": 19491"), std::string::npos) << marker;
    EXPECT_EQ(store_->get(v.alias())->at("products").at("ondrix-report").value("port", 0), 19491);
    EXPECT_EQ(data_of(v.host, kRp), data);
  }
}

// Recorded (marker) and configured (application.properties) as 9091, but
// listening only on 19491: the inspection already settles on the port it
// listens on, so the upgrade has nothing to correct and runs there.
TEST_F(UpgradeBench, ServiceListeningOnlyOnAnotherPortThanRecordedIsUpgradedThere) {
  const Variant v = kVariants[3];
  on_host(v.host, std::string("mkdir -p ") + kRp + "/config && echo server.port=19491 > " + kRp +
                      "/config/application-prod.properties");
  place_report(v);
  ASSERT_EQ(fake_info(v.host, 19491).value("port", 0), 19491);
  UpgradeJob job;
  Json result;
  EXPECT_EQ(
      deploy(job, v.alias(), pkg("ondrix-report", "2.0.72"), "ondrix-report", nullptr, &result), "")
      << Json(job.texts("fail"));
  EXPECT_FALSE(job.said("info", "检测到服务实际端口为 19491"));
  const std::string url = "http://" + host_json(v.host)["host"].get<std::string>() + ":19491/";
  EXPECT_EQ(result, (Json{{"results", {{{"host", v.alias()}, {"status", "完成"}, {"url", url}}}}}));
  const Json info = fake_info(v.host, 19491);
  EXPECT_EQ(info.value("manifestVersion", ""), "2.0.72") << info;
  EXPECT_EQ(info["env"]["SERVER_PORT"], Json("19491")) << info;
}

// The offered rollback after an unhealthy new version waits on the port
// found, where the old version answers again.
TEST_F(UpgradeBench, RollbackAfterAnUpgradeOnAnotherListeningPortWaitsOnThatPort) {
  const Variant v = kVariants[2];
  place_report_on_moved_port(v, {"never_healthy@2.0.72=true"});
  const std::string files = files_of(v.host, kRp);
  TimeScale fast(20);
  UpgradeJob job;
  EXPECT_EQ(deploy(job, v.alias(), pkg("ondrix-report", "2.0.72"), "ondrix-report"),
            "升级失败，已回滚到 2.0.71")
      << Json(job.texts("fail"));
  EXPECT_TRUE(job.said("info", "检测到服务实际端口为 19491"));
  EXPECT_TRUE(job.said("ok", "已回滚到 2.0.71")) << Json(job.texts("ok"));
  EXPECT_EQ(fake_info(v.host, 19491).value("manifestVersion", ""), "2.0.71");
  EXPECT_EQ(files_of(v.host, kRp), files);
}

// A running service that answers on none of its listening ports is not
// touched, and the refusal names the port the installation is known by,
// not the last one tried.
TEST_F(UpgradeBench, RunningServiceAnsweringOnNoListeningPortIsRefusedUntouched) {
  const Variant v = kVariants[3];
  place_report(v, {"never_healthy=true", "second_port=19491"});
  const std::string before = files_of(v.host, kRp);
  const std::string pid = json_text(fake_info(v.host, 9091)["pid"]);
  ASSERT_FALSE(pid.empty());
  UpgradeJob job;
  std::optional<std::string> hint;
  EXPECT_EQ(deploy(job, v.alias(), pkg("ondrix-report", "2.0.72"), "ondrix-report", &hint),
            "服务在运行，但在端口 9091 上健康检查没有响应，已中止（服务器未做任何改动）");
  EXPECT_EQ(hint, "先点「日志」确认服务正常后再升级");
  EXPECT_FALSE(job.said("info", "检测到服务实际端口为 19491"));
  EXPECT_FALSE(job.asked("开始升级？"));
  EXPECT_EQ(files_of(v.host, kRp), before);
  EXPECT_EQ(json_text(fake_info(v.host, 9091)["pid"]), pid);
  EXPECT_EQ(trim(on_host(v.host, std::string("ls -A ") + kRp + "/.ondrix-staging " + kRpBackups +
                                     " 2>/dev/null")),
            "");
}

TEST_F(UpgradeBench, TwoDatalinkHostsAskTheDangerousClusterQuestionFirstDefaultNo) {
  UpgradeJob job;
  CurrentJobScope scope(&job);
  Ctx ctx{*store_};
  EXPECT_THROW(job_deploy(ctx, Json{{"hosts", {kSd, kPr}},
                                    {"package", pkg("ondrix-datalink", "1.3.1")},
                                    {"product", "ondrix-datalink"}}),
               UserAbort);
  ASSERT_EQ(job.questions.size(), 1u);
  EXPECT_EQ(job.questions[0]["title"], "已按集群升级的顺序准备好，继续依次处理 2 台？");
  EXPECT_EQ(job.questions[0]["default"], false);
  EXPECT_EQ(job.questions[0]["danger"], true);
}

// ---------------------------------------------------------------------------
// The fault matrix.

struct Cell {
  std::string fault;
  Variant v;
};

// What a cell must see: an error message (exact; "" for success) and the
// server's end state.
enum class End { old_untouched, old_restarted, new_running };

class UpgradeFault : public UpgradeBench, public ::testing::WithParamInterface<Cell> {
 protected:
  void TearDown() override {
    if (IsSkipped()) return;
    cells_.emplace_back(GetParam().fault + " × " + GetParam().v.label(), !HasFailure());
  }

  // Places the report, runs the upgrade with `arm` set up on the job, and
  // checks the message and the end state.
  void report_cell(const std::function<void(UpgradeJob&, const Variant&)>& arm,
                   const std::string& message, End end,
                   const std::vector<std::string>& behaviours = {},
                   const std::function<void(const Variant&)>& settle = nullptr,
                   const std::string& package = "") {
    const Variant v = GetParam().v;
    place_report(v, behaviours);
    const std::string files = files_of(v.host, kRp);
    const std::string pid = json_text(fake_info(v.host, 9091)["pid"]);
    ASSERT_FALSE(pid.empty());
    TimeScale fast(20);
    UpgradeJob job;
    arm(job, v);
    EXPECT_EQ(deploy(job, v.alias(), package.empty() ? pkg("ondrix-report", "2.0.72") : package,
                     "ondrix-report"),
              message)
        << Json(job.texts("fail")) << Json(job.texts("info"));
    if (side_.joinable()) side_.join();
    if (settle) settle(v);
    const Json info = fake_info(v.host, 9091);
    switch (end) {
      case End::old_untouched:
        EXPECT_EQ(json_text(info["pid"]), pid) << "the old version was never stopped";
        [[fallthrough]];
      case End::old_restarted:
        EXPECT_EQ(info.value("manifestVersion", ""), "2.0.71") << info;
        EXPECT_EQ(files_of(v.host, kRp), files);
        break;
      case End::new_running:
        EXPECT_EQ(info.value("manifestVersion", ""), "2.0.72") << info;
        EXPECT_EQ(trim(on_host(v.host, std::string("cat ") + kRp + "/data/work/note.txt")), "kept");
        break;
    }
    job_ = std::move(job.events);
  }
  bool saw(const std::string& t, const std::string& prefix) const {
    for (const Json& e : job_)
      if (e.value("t", "") == t && starts_with(e.value("text", ""), prefix)) return true;
    return false;
  }
  std::vector<Json> job_;
  std::thread side_;  // a fault that comes a moment after its event
};

// Arms a stand-in on the host of `v`: the tool holds (or fails) on
// arguments holding `args`.
void arm(const Variant& v, const std::string& mode, const std::string& tool,
         const std::string& args) {
  on_host(v.host, "printf '%s' " + shell_quote(args) + " > /tmp/" + mode + "-" + tool);
}
void release(const Variant& v, const std::string& tool) {
  on_host(v.host, "rm -f /tmp/hold-" + tool);
}
const std::string kBackupStarts = "服务已停止，开始备份（程序 + data/）…";

TEST_P(UpgradeFault, EndsInAKnownState) {
  const std::string f = GetParam().fault;
  if (f == "cut during the upload") {
    // Over a 20 ms link the library takes about a second, so that the
    // transfer's progress shows while it travels (on the bench link it is
    // over before the first report).
    const std::string host = GetParam().v.host;
    fault_link(host, "--delay 20");
    auto cut = std::make_shared<bool>(false);
    report_cell(
        [cut](UpgradeJob& job, const Variant& v) {
          job.on_event = {{"progress lib-big.bin", [cut, v] {
                             fault(v.host, "cut-ssh");
                             *cut = true;
                           }}};
        },
        "", End::new_running, {}, nullptr,
        (tmp_ / "pkgs" / "big" / "ondrix-report-2.0.72.zip").string());
    fault_link(host, "--off");
    EXPECT_TRUE(*cut) << "the cut came while the library travelled";
    EXPECT_TRUE(saw("ok", "上传完成，sha256 校验一致"));
  } else if (f == "cut during the task") {
    report_cell(
        [this](UpgradeJob& job, const Variant& v) {
          job.on_question = {{"开始升级？", [v] { arm(v, "hold", "du", " -sh "); }}};
          // The cut comes while the poller's look waits on the server.
          job.on_event = {{kBackupStarts, [this, v] {
                             EXPECT_TRUE(wait_file(v.host, "/tmp/held-du"));
                             side_ = std::thread([v] {
                               usleep(500000);
                               fault(v.host, "cut-ssh");
                               release(v, "du");
                             });
                           }}};
        },
        "", End::new_running);
    EXPECT_TRUE(saw("warn", "与服务器的连接中断，服务器上的任务会继续执行；正在重连 …"));
  } else if (f == "cut during the health wait") {
    report_cell(
        [](UpgradeJob& job, const Variant& v) {
          job.on_event = {{"等待新版本就绪", [v] { fault(v.host, "cut-ssh"); }}};
        },
        "", End::new_running, {"healthy_after_ms@2.0.72=1500"});
  } else if (f == "sshd restarted mid-task") {
    report_cell(
        [](UpgradeJob& job, const Variant& v) {
          job.on_question = {{"开始升级？", [v] { arm(v, "hold", "du", " -sh "); }}};
          job.on_event = {{kBackupStarts, [v] {
                             EXPECT_TRUE(wait_file(v.host, "/tmp/held-du"));
                             fault(v.host, "restart-sshd");
                             release(v, "du");
                           }}};
        },
        "", End::new_running);
  } else if (f == "task killed before the backup") {
    report_cell(
        [](UpgradeJob& job, const Variant& v) {
          job.on_question = {{"开始升级？", [v] { arm(v, "hold", "tar", " -czf "); }}};
          job.on_event = {{kBackupStarts, [v] {
                             EXPECT_TRUE(wait_file(v.host, "/tmp/held-tar"));
                             fault(v.host, "kill-task upgrade.sh --exe bash");
                             fault(v.host, "kill-task /usr/local/bin/tar --exe bash");
                           }}};
        },
        "升级未完成（FAIL:killed）", End::old_restarted);
    EXPECT_TRUE(saw("warn", "后台任务在备份阶段中止，程序文件未改动，正在重新启动服务 …"));
  } else if (f == "task killed after the backup") {
    report_cell(
        [](UpgradeJob& job, const Variant& v) {
          job.on_question = {{"开始升级？", [v] { arm(v, "hold", "du", " -sh "); }}};
          job.on_event = {{kBackupStarts, [v] {
                             EXPECT_TRUE(wait_file(v.host, "/tmp/held-du"));
                             fault(v.host, "kill-task upgrade.sh --exe bash");
                             fault(v.host, "kill-task /usr/local/bin/du --exe bash");
                           }}};
        },
        "升级未完成（FAIL:killed）", End::old_restarted);
    EXPECT_TRUE(saw("warn", "后台任务意外中止，正在用刚做的备份恢复旧版本程序 …"));
    EXPECT_TRUE(saw("ok", "已回滚到 2.0.71"));
  } else if (f == "disk full during the backup") {
    report_cell(
        [](UpgradeJob& job, const Variant& v) {
          job.on_question = {
              {"开始升级？", [v] { fault(v.host, "fill-disk /opt/ondrix-backups"); }}};
        },
        "升级未完成（FAIL:backup）", End::old_restarted);
    EXPECT_TRUE(saw("fail", "升级步骤失败：FAIL:backup"));
    EXPECT_TRUE(saw("info", "已恢复为旧版本 2.0.71 并重新启动，数据未改动。"));
    EXPECT_EQ(trim(on_host(GetParam().v.host, std::string("ls ") + kRpBackups)), "")
        << "no backup, no leftover";
  } else if (f == "disk full during the swap") {
    report_cell(
        [](UpgradeJob& job, const Variant& v) {
          job.on_question = {{"开始升级？", [v] { arm(v, "hold", "du", " -sh "); }}};
          job.on_event = {{kBackupStarts, [v] {
                             EXPECT_TRUE(wait_file(v.host, "/tmp/held-du"));
                             fault(v.host, "fill-disk /opt/ondrix-report");
                             release(v, "du");
                           }}};
        },
        "升级未完成（FAIL:swap）", End::old_restarted);
    EXPECT_TRUE(saw("info", "替换失败（磁盘满或权限问题？），从备份恢复程序文件并启动旧版本 …"));
  } else if (f == "stop during the task") {
    report_cell(
        [](UpgradeJob& job, const Variant&) {
          // The first line of the task has reached the timeline.
          job.on_event = {{"停止服务 …", [&job] { job.stop = true; }}};
        },
        "已停止等待（服务器上的任务仍在继续执行，不受影响）", End::new_running, {},
        [](const Variant& v) {
          // The task goes on without the assistant and ends by itself.
          const std::string staging = std::string(v.account) == "root"
                                          ? std::string(kRp) + "/.ondrix-staging"
                                          : "/home/sudopw/.ondrix-staging/ondrix-report";
          EXPECT_EQ(trim(on_host(v.host, "for i in $(seq 300); do grep -q OK " + staging +
                                             "/upgrade.status && { echo OK; break; }; sleep "
                                             "0.1; done")),
                    "OK");
        });
  } else if (f == "stop during the health wait") {
    report_cell(
        [](UpgradeJob& job, const Variant&) {
          job.on_event = {{"等待新版本就绪", [&job] { job.stop = true; }}};
        },
        "已停止等待：新版本 2.0.72 已替换完毕，服务正在启动", End::new_running);
  } else if (f == "product never healthy") {
    report_cell([](UpgradeJob&, const Variant&) {}, "升级失败，已回滚到 2.0.71", End::old_restarted,
                {"never_healthy@2.0.72=true"});
    EXPECT_TRUE(saw("ok", "已回滚到 2.0.71"));
  } else if (f == "another version reported") {
    report_cell([](UpgradeJob&, const Variant&) {}, "升级失败，已回滚到 2.0.71", End::old_restarted,
                {"version@2.0.72=9.9.9"});
    EXPECT_TRUE(saw("warn", "服务报告的版本是 9.9.9，预期 2.0.72"));
  } else if (f == "product unstoppable") {
    report_cell(
        [](UpgradeJob&, const Variant& v) {
          on_host(v.host,
                  "mkdir -p /etc/systemd/system/ondrix-report.service.d && printf "
                  "'[Unit]\\nRefuseManualStop=yes\\n' > "
                  "/etc/systemd/system/ondrix-report.service.d/50-refuse.conf && systemctl "
                  "daemon-reload");
        },
        "升级未完成（FAIL:stop）", End::old_untouched);
    EXPECT_TRUE(saw("info", "服务停止失败（服务未改动）"));
  } else if (f == "start command fails") {
    report_cell(
        [](UpgradeJob& job, const Variant& v) {
          job.on_question = {
              {"开始升级？", [v] { arm(v, "fail", "systemctl", " start ondrix-report "); }}};
        },
        "升级未完成（FAIL:start）", End::old_restarted);
    EXPECT_TRUE(saw("info", "启动命令失败，恢复旧版本程序文件并启动 …"));
  } else if (f == "host key changed before the execution") {
    report_cell(
        [](UpgradeJob& job, const Variant& v) {
          job.on_question = {{"开始升级？", [v] {
                                fault(v.host, "rekey");
                                fault(v.host, "cut-ssh");
                              }}};
        },
        "已中止：服务器指纹不符", End::old_untouched);
    const std::string host = GetParam().v.host;
    EXPECT_EQ(trim(on_host(host, std::string("ls -A ") + kRp +
                                     "/.ondrix-staging /home/*/.ondrix-staging 2>/dev/null")),
              "")
        << "nothing reached the server";
    register_host(host);  // the next cells pin the new key afresh
  } else if (f == "schema advanced") {
    const Variant v = GetParam().v;
    place_datalink(v, {"schema_version=5", "schema_version@1.3.1=7", "version@1.3.1=9.9.9"});
    TimeScale fast(20);
    UpgradeJob job;
    std::optional<std::string> hint;
    EXPECT_EQ(
        deploy(job, v.alias(), pkg("ondrix-datalink", "1.3.1"), "ondrix-datalink", &hint),
        "外部元数据库的结构已从 5 升级到 7，不能只回滚程序：旧版本程序用不了新结构的数据库（没"
        "有对服务器做任何改动）");
    EXPECT_EQ(hint,
              "请先用升级前的数据库备份恢复元数据库（恢复后结构版本会回到 5），再回滚；或者继续使用"
              "新版本，排除问题后重新升级");
    EXPECT_EQ(fake_info(v.host, 18680).value("manifestVersion", ""), "1.3.1");
  } else if (f == "pg_dump fails") {
    const Variant v = GetParam().v;
    place_datalink(v, {}, "not-the-password");
    const std::string files = files_of(v.host, kDl);
    const std::string pid = json_text(fake_info(v.host, 18680)["pid"]);
    UpgradeJob job;
    job.replies = {{"升级前确认：元数据库已备份", Json{{"pg_dump", "true"}}}};
    std::optional<std::string> hint;
    const std::string err =
        deploy(job, v.alias(), pkg("ondrix-datalink", "1.3.1"), "ondrix-datalink", &hint);
    EXPECT_TRUE(starts_with(err, "升级前备份元数据库失败（没有对服务器做任何改动）：")) << err;
    EXPECT_NE(err.find("password authentication failed"), std::string::npos) << err;
    EXPECT_EQ(files_of(v.host, kDl), files);
    EXPECT_EQ(json_text(fake_info(v.host, 18680)["pid"]), pid);
    EXPECT_EQ(trim(on_host(v.host, std::string("ls -A ") + kDlBackups + " 2>/dev/null")), "");
  } else {
    FAIL() << "unknown fault " << f;
  }
}

std::vector<Cell> cells() {
  // Faults that need a unit: a process that survives kill -9, or a start
  // command that fails although it only sends a process off, exists only
  // with systemd.
  const std::vector<std::pair<std::string, bool>> faults = {
      {"cut during the upload", false},
      {"cut during the task", false},
      {"cut during the health wait", false},
      {"sshd restarted mid-task", false},
      {"task killed before the backup", false},
      {"task killed after the backup", false},
      {"disk full during the backup", false},
      {"disk full during the swap", false},
      {"stop during the task", false},
      {"stop during the health wait", false},
      {"product never healthy", false},
      {"another version reported", false},
      {"product unstoppable", true},
      {"start command fails", true},
      {"host key changed before the execution", false},
      {"schema advanced", false},
      {"pg_dump fails", false},
  };
  const bool all = std::getenv("ONDRIX_UPGRADE_MATRIX") != nullptr;
  std::vector<Cell> out;
  size_t turn = 0;
  for (const auto& [fault, unit_only] : faults) {
    std::vector<Variant> fits;
    for (const Variant& v : kVariants)
      if (!unit_only || v.systemd) fits.push_back(v);
    if (all) {
      for (const Variant& v : fits) out.push_back({fault, v});
    } else {
      out.push_back({fault, fits[turn++ % fits.size()]});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, UpgradeFault, ::testing::ValuesIn(cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                           std::string n;
                           for (char c : info.param.fault + " " + info.param.v.label()) {
                             n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return n + "_" + std::to_string(info.index);
                         });

}  // namespace
