// Probe, discovery, inspection, backups and the status job on real sshd
// hosts of the bench, with the bench's fake products placed beforehand.
// Needs root (exit 77 otherwise); the hosts come from CTest fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/log.h"
#include "core/output.h"
#include "core/products.h"
#include "core/text.h"
#include "deploy/backups.h"
#include "hosts/ctx.h"
#include "hosts/host_jobs.h"
#include "hosts/store.h"
#include "inspect/install.h"
#include "inspect/probe.h"
#include "jobs/status.h"
#include "remote/idle_connections.h"
#include "remote/remote.h"
#include "support/bench_host.h"

namespace fs = std::filesystem;
using namespace ondrix;
using namespace ondrix::bench;

namespace {

class Bench : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    tmp_ = open_suite_log("inspect-e2e");
    store_ = new Store(tmp_ / "conf");
    for (const char* name : {"iall", "iplain"}) store_login(*store_, name, name);
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
    close_suite_log(tmp_);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the bench needs root";
    ASSERT_TRUE(store_->get("iall") && store_->get("iplain")) << "bench hosts are not up";
  }
  std::unique_ptr<Remote> open(const std::string& name) { return open_host(*store_, name); }

  // Session-log lines of commands sent to a server since `from` (bytes).
  static size_t commands_since(size_t from) {
    std::ifstream in(*LOG().path());
    in.seekg(static_cast<std::streamoff>(from));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("] $ ") != std::string::npos) ++n;
    }
    return n;
  }
  static size_t log_size() { return fs::file_size(*LOG().path()); }

  static fs::path tmp_;
  static Store* store_;
};
fs::path Bench::tmp_;
Store* Bench::store_ = nullptr;

const Json* item_of(const Json& result, const std::string& key) {
  for (const auto& it : result["products"]) {
    if (it["product"] == key) return &it;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------

TEST_F(Bench, ProbeOnAHostWithoutSystemdOrSs) {
  on_host("iplain", "ufw enable >/dev/null; ufw allow 19091/tcp >/dev/null; mkdir -p /opt/pj");
  auto r = open("iplain");
  EnvInfo env = probe_env(*r, "ondrix-report", "/opt/pj/not/yet", 9091);
  r->close();
  EXPECT_EQ(env.get("os"), "Linux");
  EXPECT_EQ(env.get("systemd"), "0");
  EXPECT_EQ(env.product, "ondrix-report");
  // Java 8 is /usr/bin/java's target and comes first; Java 21 once.
  ASSERT_EQ(env.javas.size(), 2u) << env.to_json().dump();
  EXPECT_EQ(env.javas[0].major, 8);
  EXPECT_EQ(env.javas[0].version, "1.8.0_392");
  EXPECT_EQ(env.javas[1].major, 21);
  EXPECT_EQ(env.get("java_path"), env.javas[0].path);
  EXPECT_GT(to_int(std::string_view(env.get("disk_free_mb").value_or(""))), 0);
  EXPECT_TRUE(env.get("disk_mount"));
  EXPECT_FALSE(env.get("dir_exists"));
  EXPECT_EQ(env.get("fw"), "ufw");
  EXPECT_EQ(env.get("fw_open"), "0");  // 19091 merely contains the digits
  EXPECT_EQ(env.get("port_busy"), "0");

  // A listener on the port, seen without ss or netstat through /dev/tcp.
  on_host("iplain",
          "setsid python3 -c 'import socket,time\ns=socket.socket();"
          "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);"
          "s.bind((\"0.0.0.0\",19091));s.listen(16);time.sleep(20)' >/dev/null 2>&1 &"
          " for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/19091) 2>/dev/null && break;"
          " sleep 0.1; done");
  r = open("iplain");
  env = probe_env(*r, "ondrix-report", "/opt/pj", 19091);
  r->close();
  on_host("iplain", "pkill -f 'bind((\"0.0.0.0\",19091))'; true");
  EXPECT_EQ(env.get("port_busy"), "1");
  EXPECT_EQ(env.get("fw_open"), "1");
  EXPECT_EQ(env.get("dir_exists"), "1");
  EXPECT_EQ(env.get("dir_entries"), "0");
}

TEST_F(Bench, StatusOfAHostWithNoProductDropsStoredRecords) {
  store_->set_product("iplain", "ondrix-wall", Json{{"install_dir", "/opt/gone"}, {"port", 9090}});
  Ctx ctx{*store_};
  Json res = job_status(ctx, Json{{"host", "iplain"}});
  ASSERT_EQ(res["products"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(
        res["products"][i],
        (Json{{"product", PRODUCTS()[i].key}, {"name", PRODUCTS()[i].name}, {"installed", false}}));
  }
  EXPECT_EQ(res["host"], "iplain");
  EXPECT_EQ(res["address"], "root@" + host_json("iplain")["host"].get<std::string>());
  EXPECT_NE(res["os"].get<std::string>().find("Linux x86_64 / "), std::string::npos) << res["os"];
  EXPECT_FALSE(store_->get("iplain")->value("products", Json::object()).contains("ondrix-wall"));
}

// The host with all three products, placed once for the tests below:
//  - OndrixReport as the systemd service in /opt/ondrix-report, plus a second
//    copy in /data/ondrix-report (not running, owner account deleted, data/
//    a link, port in YAML only);
//  - OndrixWall started by hand with a relative jar path from /srv/wallx,
//    SERVER_PORT in its environment;
//  - Ondrix DodaDivu as a systemd service whose URL sits, colons escaped as
//    Java writes them, in data/datalink.properties beside its password.
class AllProducts : public Bench {
 protected:
  // By hand, with the jar's bare name, from its folder. The whole group is
  // sent to the background with its output away from our pipe.
  static void start_wall() {
    on_host("iall",
            "(cd /srv/wallx && SERVER_PORT=9390 exec setsid nohup "
            "/usr/lib/jvm/java-21-openjdk-amd64/bin/java -jar ondrix-wall.jar "
            ">logs/console.out 2>&1 </dev/null) >/dev/null 2>&1 &");
    wait_health("iall", 9390);
  }
  static void SetUpTestSuite() {
    Bench::SetUpTestSuite();
    if (geteuid() != 0 || !host_json("iall").is_object()) return;
    const std::string h = "iall";
    place(h, "ondrix-report /opt/ondrix-report --systemd");
    place(h, "ondrix-report /data/ondrix-report --mode none --version 2.0.70");
    on_host(h,
            "useradd -M gone && chown -R gone: /data/ondrix-report && userdel gone;"
            "mkdir -p /srv/report-data && rm -rf /data/ondrix-report/data &&"
            " ln -s /srv/report-data /data/ondrix-report/data;"
            "rm /data/ondrix-report/config/application.properties;"
            "printf 'server:\\n  # the port\\n  port: 9391\\n' "
            ">/data/ondrix-report/config/application.yml");
    place(h, "ondrix-wall /srv/wallx --mode none");
    start_wall();
    // The fake checks its database on every health request; a name that
    // does not resolve would cost seconds of DNS waiting each time.
    on_host(h, "echo '127.0.0.1 meta-db' >>/etc/hosts");
    place(h, "ondrix-datalink /opt/ondrix-datalink --systemd");
    on_host(h,
            "printf 'DB_USERNAME=meta\\nDB_PASSWORD=Pw-s3cret\\n"
            "DB_URL=jdbc\\\\:postgresql\\\\://meta-db\\\\:5432/dl\\n' "
            ">/opt/ondrix-datalink/data/datalink.properties;"
            "echo waiting=true >/opt/ondrix-datalink/data/fake-behaviour.properties");
    wait_health(h, 9091);
    wait_health(h, 18680);
  }
};

TEST_F(AllProducts, DiscoveryAndInspectionRules) {
  auto r = open("iall");
  std::vector<InstallCandidate> c = find_installs(*r, "ondrix-report");
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0].dir, "/opt/ondrix-report");
  EXPECT_EQ(c[0].source, "unit");
  // The running process of the unit's folder adds nothing new; the second
  // copy is found in a usual folder.
  EXPECT_EQ(
      std::count_if(c.begin(), c.end(), [](auto& x) { return x.dir == "/opt/ondrix-report"; }), 1);
  EXPECT_TRUE(std::any_of(c.begin(), c.end(), [](auto& x) {
    return x.dir == "/data/ondrix-report" && x.source == "dir";
  }));
  std::vector<InstallCandidate> w = find_installs(*r, "ondrix-wall");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].dir, "/srv/wallx");
  EXPECT_EQ(w[0].source, "proc");  // relative jar path: its working directory

  // A remembered folder rides in the same command: holding the jar and
  // found by nothing else it comes last as "saved"; found already, it keeps
  // its first source; without the jar (or a name with a quote) nothing.
  on_host("iall", "mkdir -p \"/srv/it's\" && cp /opt/ondrix-report/*.jar \"/srv/it's/\"");
  for (const auto& [saved, expect] : std::vector<std::pair<std::string, std::string>>{
           {"/srv/it's", "saved"}, {"/opt/ondrix-report", "unit"}, {"/srv/none", ""}}) {
    std::vector<InstallCandidate> s = find_installs(*r, "ondrix-report", saved);
    auto at = std::find_if(s.begin(), s.end(), [&](auto& x) { return x.dir == saved; });
    if (expect.empty()) {
      EXPECT_TRUE(at == s.end()) << saved;
      EXPECT_EQ(s.size(), c.size()) << saved;
    } else {
      ASSERT_TRUE(at != s.end()) << saved;
      EXPECT_EQ(at->source, expect) << saved;
      if (expect == "saved") {
        EXPECT_EQ(&*at, &s.back()) << saved;
      }
    }
  }
  on_host("iall", "rm -rf \"/srv/it's\"");

  InstallInfo unit = inspect_install(*r, "ondrix-report", "/opt/ondrix-report");
  EXPECT_TRUE(unit.unit);
  EXPECT_EQ(unit.active, "active");
  EXPECT_EQ(unit.pids.size(), 1u);
  EXPECT_EQ(unit.port, 9091);
  EXPECT_EQ(unit.listen_ports, std::vector<int>{9091});
  EXPECT_EQ(unit.version, "2.0.71");
  ASSERT_TRUE(unit.java);
  EXPECT_EQ(unit.java->major, 21);
  EXPECT_EQ(unit.owner, "root");
  EXPECT_EQ(unit.db.kind, "none");
  EXPECT_TRUE(start_env_of(unit).empty());

  InstallInfo other = inspect_install(*r, "ondrix-report", "/data/ondrix-report");
  EXPECT_FALSE(other.unit);
  EXPECT_EQ(other.other_unit_dir, "/opt/ondrix-report");
  EXPECT_EQ(other.active, "");
  EXPECT_TRUE(other.pids.empty()) << "the unit's process runs another folder";
  EXPECT_EQ(other.owner, "root");  // the account is gone
  EXPECT_EQ(other.data_link, "/srv/report-data");
  EXPECT_EQ(other.port, 9391);  // from config/application.yml
  EXPECT_EQ(other.version, "2.0.70");
  EXPECT_FALSE(other.java);

  InstallInfo wall = inspect_install(*r, "ondrix-wall", "/srv/wallx");
  EXPECT_EQ(wall.pids.size(), 1u);
  EXPECT_EQ(wall.port, 9390);  // SERVER_PORT of the process beats the properties file
  EXPECT_EQ(wall.proc_env.value("SERVER_PORT", ""), "9390");
  Json env = start_env_of(wall);
  EXPECT_EQ(env.value("SERVER_PORT", ""), "9390");
  EXPECT_EQ(env.value("CHECK_PORT", ""), "9390");
  EXPECT_EQ(env.value("PATH", ""),
            "/usr/lib/jvm/java-21-openjdk-amd64/bin:/usr/local/bin:/usr/bin:/bin");

  InstallInfo dl = inspect_install(*r, "ondrix-datalink", "/opt/ondrix-datalink");
  EXPECT_EQ(dl.db.kind, "external");
  EXPECT_EQ(dl.db.url, "jdbc:postgresql://meta-db:5432/dl");
  EXPECT_EQ(dl.db.desc, "外部数据库 postgresql @ meta-db");
  EXPECT_EQ(dl.proc_env.value("VQR_DATA_DIR", ""), "/opt/ondrix-datalink/data");
  EXPECT_EQ(dl.version, "1.3.0");
  r->close();

  // The database password never left the server.
  std::ifstream in(*LOG().path());
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("Pw-s3cret"), std::string::npos);
}

TEST_F(AllProducts, PortFromADropInAndTheListeningPortCorrection) {
  const std::string h = "iall";
  // The unit's drop-in sets SERVER_PORT; with the service stopped, the unit
  // line is what gives the port.
  on_host(h,
          "mkdir -p /etc/systemd/system/ondrix-report.service.d && printf "
          "'[Service]\\nEnvironment=SERVER_PORT=9392\\n' >"
          "/etc/systemd/system/ondrix-report.service.d/10-ondrix-deploy.conf &&"
          " systemctl daemon-reload; systemctl stop ondrix-report");
  auto r = open(h);
  InstallInfo stopped = inspect_install(*r, "ondrix-report", "/opt/ondrix-report");
  EXPECT_EQ(stopped.port, 9392);
  EXPECT_TRUE(stopped.pids.empty());
  EXPECT_NE(stopped.active, "active");
  r->close();
  on_host(h,
          "rm -rf /etc/systemd/system/ondrix-report.service.d; systemctl daemon-reload;"
          " systemctl start ondrix-report");
  wait_health(h, 9091);
}

TEST_F(AllProducts, StatusOfAllThreeAndBackups) {
  const std::string h = "iall";
  on_host(h,
          "mkdir -p /opt/ondrix-backups/ondrix-report && cd /opt/ondrix-backups/ondrix-report &&"
          " head -c 5000 /dev/zero >ondrix-report-2.0.69-20250101-120000.tar.gz &&"
          " touch -d '2025-01-01' ondrix-report-2.0.69-20250101-120000.tar.gz &&"
          " mkdir ondrix-report-2.0.70-20250301-143005.dir && touch -d '2025-03-01'"
          " ondrix-report-2.0.70-20250301-143005.dir && touch ondrix-report-2.0.71-x.tar.gz.tmp");
  Ctx ctx{*store_};
  Json res = job_status(ctx, Json{{"host", h}});
  const std::string addr = host_json(h)["host"];
  ASSERT_EQ(res["products"].size(), 3u) << res.dump(2);

  const Json& rep = *item_of(res, "ondrix-report");
  EXPECT_EQ(rep["installed"], true);
  EXPECT_EQ(rep["dir"], "/opt/ondrix-report") << "the unit's folder is the first candidate";
  EXPECT_EQ(rep["version"], "2.0.71");
  EXPECT_EQ(rep["service"], "systemd");
  EXPECT_EQ(rep["active"], "active");
  EXPECT_EQ(rep["running"], true);
  EXPECT_EQ(rep["healthy"], true);
  EXPECT_EQ(rep["port"], 9091);
  EXPECT_EQ(rep["url"], "http://" + addr + ":9091/");
  EXPECT_EQ(rep["reachable"], true);
  EXPECT_EQ(rep["db"], "尚未配置（还没走 /setup 向导）");
  EXPECT_EQ(rep["db_kind"], "none");
  EXPECT_TRUE(rep["db_reachable"].is_null()) << "not configured";
  EXPECT_EQ(rep["backups"], 2);
  EXPECT_EQ(rep["last_backup"], "2025-03-01 14:30（2.0.70）");
  EXPECT_EQ(rep["disk_free"].get<long long>() % 1048576, 0);
  EXPECT_GT(rep["disk_free"].get<long long>(), 0);
  EXPECT_NE(
      rep["java"].get<std::string>().find("21.0.5（/usr/lib/jvm/java-21-openjdk-amd64/bin/java）"),
      std::string::npos);
  EXPECT_FALSE(rep.contains("setup_url"));
  EXPECT_FALSE(rep.contains("mode")) << "STANDALONE is none of the reported modes";

  const Json& wall = *item_of(res, "ondrix-wall");
  EXPECT_EQ(wall["dir"], "/srv/wallx");
  EXPECT_EQ(wall["service"], "process");
  EXPECT_EQ(wall["port"], 9390);
  EXPECT_EQ(wall["running"], true);
  EXPECT_EQ(wall["backups"], 0);
  EXPECT_EQ(wall["last_backup"], "");

  const Json& dl = *item_of(res, "ondrix-datalink");
  EXPECT_EQ(dl["mode"], "waiting");
  EXPECT_EQ(dl["setup_url"], "http://" + addr + ":18680/");
  EXPECT_EQ(dl["db_kind"], "external");
  EXPECT_EQ(dl["db_reachable"], false);  // waiting: configured but unreachable
  EXPECT_EQ(dl["admin_initialized"], true);

  // The store follows what was found.
  Json stored = store_->get(h)->value("products", Json::object());
  EXPECT_EQ(stored["ondrix-wall"]["install_dir"], "/srv/wallx");
  EXPECT_EQ(stored["ondrix-wall"]["port"], 9390);
  EXPECT_EQ(stored["ondrix-report"]["version"], "2.0.71");

  // Stopped, in a folder no search looks at: found again through the store.
  // The bracket keeps the pattern from matching this very bash; a JVM may
  // take a while to exit on a loaded machine, so wait until it has.
  on_host(h,
          "pkill -f 'ondrix-wall[.]jar'; for i in $(seq 100); do"
          " pgrep -f 'ondrix-wall[.]jar' >/dev/null || break; sleep 0.1; done");
  res = job_status(ctx, Json{{"host", h}});
  EXPECT_EQ((*item_of(res, "ondrix-wall"))["dir"], "/srv/wallx");
  EXPECT_EQ((*item_of(res, "ondrix-wall"))["running"], false);
  EXPECT_EQ((*item_of(res, "ondrix-wall"))["healthy"], false);
  EXPECT_TRUE((*item_of(res, "ondrix-wall"))["reachable"].is_null());
  // Its jar gone as well: not installed, and the record is dropped.
  on_host(h, "mv /srv/wallx/ondrix-wall.jar /srv/wallx/ondrix-wall.jar.moved");
  res = job_status(ctx, Json{{"host", h}});
  EXPECT_EQ((*item_of(res, "ondrix-wall"))["installed"], false);
  EXPECT_FALSE(store_->get(h)->value("products", Json::object()).contains("ondrix-wall"));
  on_host(h, "mv /srv/wallx/ondrix-wall.jar.moved /srv/wallx/ondrix-wall.jar");
  start_wall();
}

TEST_F(AllProducts, TwoCandidatesTheStoredOneWins) {
  Ctx ctx{*store_};
  auto r = open("iall");
  store_->set_product("iall", "ondrix-report", Json{{"install_dir", "/data/ondrix-report"}});
  auto info = locate_install(ctx, *r, "ondrix-report", true, false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dir, "/data/ondrix-report");
  store_->set_product("iall", "ondrix-report", Json{{"install_dir", "/nowhere"}});
  info = locate_install(ctx, *r, "ondrix-report", true, false);
  EXPECT_EQ(info->dir, "/opt/ondrix-report");
  r->close();
}

// Answers every question with a fixed value (or cancels) and keeps them.
class Answering : public JobChannel {
 public:
  explicit Answering(std::optional<Json> answer) : answer_(std::move(answer)) {}
  void emit(Json) override {}
  std::pair<bool, Json> ask(Json q) override {
    questions.push_back(q);
    return answer_ ? std::make_pair(false, *answer_) : std::make_pair(true, Json());
  }
  bool cancel_requested() const override { return false; }
  std::vector<Json> questions;

 private:
  std::optional<Json> answer_;
};

TEST_F(AllProducts, TwoCandidatesAskTheOperator) {
  Ctx ctx{*store_};
  auto r = open("iall");
  store_->set_product("iall", "ondrix-report", Json{{"install_dir", "/opt/ondrix-report"}});
  Answering pick_second(Json(1));
  {
    CurrentJobScope scope(&pick_second);
    auto info = locate_install(ctx, *r, "ondrix-report");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dir, "/data/ondrix-report");
  }
  ASSERT_EQ(pick_second.questions.size(), 1u)
      << "asked even though the stored folder is a candidate";
  const Json& q = pick_second.questions[0];
  EXPECT_EQ(q["title"], "服务器上找到多个 OndrixReport 安装，选择要操作的");
  EXPECT_EQ(q["default"], 0);
  EXPECT_EQ(q["options"][0], (Json{{"label", "/opt/ondrix-report"}, {"desc", "系统服务"}}));
  EXPECT_EQ(q["options"][1], (Json{{"label", "/data/ondrix-report"}, {"desc", "目录"}}));
  Answering cancel(std::nullopt);
  {
    CurrentJobScope scope(&cancel);
    EXPECT_THROW(locate_install(ctx, *r, "ondrix-report"), UserAbort);
  }
  r->close();
}

TEST_F(AllProducts, BackupCatalogueOnTheServer) {
  const std::string h = "iall";
  const std::string bd = "/opt/ondrix-backups/ondrix-wall";
  on_host(
      h,
      "rm -rf " + bd + " && mkdir -p " + bd + " && cd " + bd +
          " && for i in 1 2 3 4 5; do"
          " f=ondrix-wall-2.0.$i-2025010$i-000000.tar.gz; head -c 2048 /dev/zero >$f; echo '{}' "
          ">$f.json;"
          " touch -d 2025-01-0$i $f; done; touch -d 2025-01-06 "
          "ondrix-wall-未知-20250106-000000.tar.gz;"
          " mkdir ondrix-wall-2.0.6-20250107-000000.dir; touch -d 2025-01-07 "
          "ondrix-wall-2.0.6-20250107-000000.dir;"
          " echo '{\"product\":\"ondrix-wall\",\"version\":\"2.0.5\"}' "
          ">ondrix-wall-2.0.5-20250105-000000.tar.gz.json;"
          " for s in 20250101 20250102 20250103; do touch ondrix-wall-db-1.0-$s-000000.dump; done;"
          " ln -s /etc/passwd ondrix-wall-db-9.9-20991231-000000.dump");
  auto r = open(h);
  std::vector<BackupEntry> list = list_backups(*r, bd, "ondrix-wall");
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0].file, bd + "/ondrix-wall-2.0.6-20250107-000000.dir");
  EXPECT_EQ(list[1].version, "?");
  EXPECT_EQ(list[1].time, "?");
  EXPECT_EQ(list[2].version, "2.0.5");
  EXPECT_EQ(list[2].size % 1024, 0);
  EXPECT_GT(list[2].size, 0);
  EXPECT_EQ(read_backup_meta(*r, list[2].file)["version"], "2.0.5");
  EXPECT_TRUE(read_backup_meta(*r, list[0].file).empty());
  // A metadata file nested absurdly deep is unreadable, not a crash.
  on_host(h,
          "{ printf '{\"a\":'; head -c 200000 /dev/zero | tr '\\0' '['; head -c 200000 /dev/zero"
          " | tr '\\0' ']'; printf '}'; } >/tmp/deep-meta.json");
  EXPECT_TRUE(read_backup_meta(*r, "/tmp/deep-meta").empty());

  // Keep three, plus the one named even though it is older.
  prune_backups(*r, bd, "ondrix-wall", 3, bd + "/ondrix-wall-2.0.1-20250101-000000.tar.gz");
  std::string left = on_host(h, "cd " + bd + " && ls -1");
  EXPECT_EQ(left,
            "ondrix-wall-2.0.1-20250101-000000.tar.gz\n"
            "ondrix-wall-2.0.1-20250101-000000.tar.gz.json\n"
            "ondrix-wall-2.0.5-20250105-000000.tar.gz\n"
            "ondrix-wall-2.0.5-20250105-000000.tar.gz.json\n"
            "ondrix-wall-2.0.6-20250107-000000.dir\n"
            "ondrix-wall-db-1.0-20250101-000000.dump\n"
            "ondrix-wall-db-1.0-20250102-000000.dump\n"
            "ondrix-wall-db-1.0-20250103-000000.dump\n"
            "ondrix-wall-db-9.9-20991231-000000.dump\n"
            "ondrix-wall-未知-20250106-000000.tar.gz\n");

  prune_db_dumps(*r, bd, "ondrix-wall", 1, std::nullopt);
  left = on_host(h, "cd " + bd + " && ls -1 *.dump");
  EXPECT_EQ(left,
            "ondrix-wall-db-1.0-20250103-000000.dump\nondrix-wall-db-9.9-20991231-000000.dump\n");

  BackupEstimate est = estimate_backup(*r, "/srv/wallx", "/srv/no/such/backups", "ondrix-wall");
  EXPECT_GT(est.size_kb, 0);
  EXPECT_GT(est.free_kb, 0);

  // Links are measured as the backup sees them: an installation reached
  // through a link counts its content, and a data/ link holds a big folder
  // that the backup never contains (and that must not be subtracted).
  on_host(h,
          "mkdir -p /srv/report-data/backups && head -c 4000000 /dev/zero "
          ">/srv/report-data/backups/big && ln -sfn /data/ondrix-report /srv/rep-link");
  const long long jar_kb = to_int(
      std::string_view(on_host(h, "du -sk /data/ondrix-report/ondrix-report.jar | cut -f1")));
  BackupEstimate real = estimate_backup(*r, "/data/ondrix-report", bd, "ondrix-report");
  BackupEstimate via_link = estimate_backup(*r, "/srv/rep-link", bd, "ondrix-report");
  on_host(h, "rm -rf /srv/report-data/backups /srv/rep-link");
  EXPECT_GT(jar_kb, 0);
  EXPECT_GE(real.size_kb, jar_kb);
  EXPECT_LT(real.size_kb, 3900) << "what lies behind the data/ link was counted";
  EXPECT_EQ(via_link.size_kb, real.size_kb);
  r->close();
}

TEST_F(AllProducts, StatusThroughSudoWithPassword) {
  Json h = host_json("iall");
  const Json& acct = h["accounts"]["sudopw"];
  store_login(*store_, "iall-sudo", "iall", "sudopw", true);
  // A jar only root may read: the version comes through sudo.
  on_host("iall", "chmod 600 /opt/ondrix-report/ondrix-report.jar");
  Ctx ctx{*store_};
  Json res = job_status(ctx, Json{{"host", "iall-sudo"}});
  on_host("iall", "chmod 644 /opt/ondrix-report/ondrix-report.jar");
  EXPECT_EQ(res["address"], acct["user"].get<std::string>() + "@" + h["host"].get<std::string>());
  EXPECT_EQ((*item_of(res, "ondrix-report"))["version"], "2.0.71");
  EXPECT_EQ((*item_of(res, "ondrix-report"))["dir"], "/opt/ondrix-report");
  EXPECT_EQ((*item_of(res, "ondrix-wall"))["port"], 9390);
  EXPECT_EQ((*item_of(res, "ondrix-datalink"))["db_kind"], "external");
}

// The status job's cost on a slow link is its round trips after the
// login: at most 15 with three products, for root and for an account with
// a sudo password, also with a product stopped (its health is asked on
// its own port). Counted, not timed, so that it cannot creep back.
TEST_F(AllProducts, StatusJobInFewRoundTrips) {
  store_login(*store_, "iall-sudo", "iall", "sudopw", true);
  Ctx ctx{*store_};
  auto after_login = [&](const std::string& name) {
    long t0 = Remote::all_round_trips();
    open(name)->close();
    const long login = Remote::all_round_trips() - t0;
    t0 = Remote::all_round_trips();
    Json res = job_status(ctx, Json{{"host", name}});
    EXPECT_EQ(res["products"].size(), 3u);
    return Remote::all_round_trips() - t0 - login;
  };
  for (const char* name : {"iall", "iall-sudo"}) {
    SCOPED_TRACE(name);
    const long n = after_login(name);
    EXPECT_LE(n, 15);
    printf("status job on %s: %ld round trips after the login\n", name, n);
  }
  on_host("iall",
          "pkill -f 'ondrix-wall[.]jar'; for i in $(seq 100); do"
          " pgrep -f 'ondrix-wall[.]jar' >/dev/null || break; sleep 0.1; done");
  const long n = after_login("iall");
  start_wall();
  EXPECT_LE(n, 15);
  printf("status job on iall, OndrixWall stopped: %ld round trips after the login\n", n);
}

// An account whose sudo rule lets `sudo -n true` through and nothing else:
// the status job gets past its sudo check, then every script is refused.
// That is a failed read, and nothing stored may be dropped or changed (the
// refusal used to read as "not installed" and erased the records).
TEST_F(AllProducts, RefusedSudoKeepsTheStoredInstallations) {
  Json h = host_json("iall");
  on_host("iall",
          "id limited >/dev/null 2>&1 || useradd -m limited; echo 'limited:Lim-pw_7' | chpasswd;"
          " echo 'limited ALL=(root) NOPASSWD: /usr/bin/true' >/etc/sudoers.d/limited;"
          " chmod 440 /etc/sudoers.d/limited");
  store_->put(
      "iall-limited",
      Json{{"host", h["host"]}, {"port", h["port"]}, {"user", "limited"}, {"auth", "password"}},
      Json{{"password", "Lim-pw_7"}});
  const Json wall{{"install_dir", "/srv/wallx"}, {"port", 9390}, {"version", "2.0.71"}};
  const Json report{{"install_dir", "/opt/ondrix-report"}, {"port", 9091}, {"version", "2.0.71"}};
  store_->set_product("iall-limited", "ondrix-report", report);
  store_->set_product("iall-limited", "ondrix-wall", wall);

  Ctx ctx{*store_};
  const std::string err = what_thrown([&] { job_status(ctx, Json{{"host", "iall-limited"}}); });
  EXPECT_TRUE(starts_with(err, "查找 OndrixReport 的安装位置失败（退出码 1）：")) << err;
  EXPECT_NE(err.find("sudo: a password is required"), std::string::npos) << err;
  const Json stored = store_->get("iall-limited")->value("products", Json::object());
  EXPECT_EQ(stored, (Json{{"ondrix-report", report}, {"ondrix-wall", wall}}));

  // The other reads through sudo fail alike: never 0, empty or absent.
  auto r = open("iall-limited");
  EXPECT_THROW(estimate_backup(*r, "/opt/ondrix-report", "/opt/ondrix-backups/ondrix-report",
                               "ondrix-report"),
               DeployError);
  EXPECT_THROW(list_backups(*r, "/opt/ondrix-backups/ondrix-report", "ondrix-report"), DeployError);
  EXPECT_THROW(probe_env(*r, "ondrix-report", "/opt/ondrix-report", 9091), DeployError);
  EXPECT_THROW(r->remote_sha256({"/etc/hostname"}, /*sudo=*/true), DeployError);
  r->close();
  on_host("iall", "rm -f /etc/sudoers.d/limited");
}

// The detection (or inspection) killed on the server half-way, here by a
// pgrep that ends the whole command of its caller when that is about
// OndrixWall. The old reading took what the killed scripts had printed:
// the stored folder was found again, its half inspection gave the default
// port, and the store lost the real one.
TEST_F(AllProducts, KilledDetectionKeepsTheStoredInstallation) {
  on_host("iall",
          "printf '#!/bin/bash\\ngrep -q ondrix-wall /proc/$PPID/cmdline && kill -KILL 0\\n"
          "exec /usr/bin/pgrep \"$@\"\\n' >/usr/local/bin/pgrep && chmod 755 /usr/local/bin/pgrep");
  const Json wall{{"install_dir", "/srv/wallx"}, {"port", 9390}, {"version", "2.0.71"}};
  store_->set_product("iall", "ondrix-wall", wall);
  Ctx ctx{*store_};
  const std::string err = what_thrown([&] { job_status(ctx, Json{{"host", "iall"}}); });
  on_host("iall", "rm -f /usr/local/bin/pgrep");
  EXPECT_EQ(err, "查找 OndrixWall 的安装位置失败：命令被中止，没有运行完");
  EXPECT_EQ(store_->get("iall")->value("products", Json::object())["ondrix-wall"], wall);
}

// Not a check: the figures for the status job's cost, printed for the notes:
// on the bench link, and with ONDRIX_STATUS_LINKS="20 50" also on links with
// those round trips (ms, vde_switch + wirefilter), each the first job on the
// host (its own login) and a second one right after it.
TEST_F(AllProducts, StatusJobCost) {
  Ctx ctx{*store_};
  store_->drop_product("iall", "ondrix-report");
  std::vector<std::string> links = {"0"};
  if (const char* l = std::getenv("ONDRIX_STATUS_LINKS")) {
    for (const auto& w : split_lines(std::string(l))) {
      size_t a = 0;
      while (a < w.size()) {
        size_t b = w.find(' ', a);
        if (b == std::string::npos) b = w.size();
        if (b > a) links.push_back(w.substr(a, b - a));
        a = b + 1;
      }
    }
  }
  for (const std::string& link : links) {
    if (link != "0") sh(command() + " host link iall --delay " + link + " >/dev/null");
    // The first job on the host (its own login), then one right after it.
    std::vector<double> secs[2];
    size_t cmds[2] = {0, 0};
    long trips[2] = {0, 0};
    for (int i = 0; i < 5; ++i) {
      IdleConnections::instance().drop_all();
      for (int k = 0; k < 2; ++k) {
        size_t from = log_size();
        const long t0 = Remote::all_round_trips();
        auto t = std::chrono::steady_clock::now();
        job_status(ctx, Json{{"host", "iall"}});
        secs[k].push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
        cmds[k] = commands_since(from);
        trips[k] = Remote::all_round_trips() - t0;
      }
    }
    for (int k = 0; k < 2; ++k) {
      std::string runs;
      for (double x : secs[k]) runs += strprintf(" %.3f", x);
      std::sort(secs[k].begin(), secs[k].end());
      printf(
          "status job on iall (3 products), %s, %s: median %.3f s (runs:%s), %zu remote "
          "commands, %ld round trips with the login\n",
          link == "0" ? "bench link" : (link + " ms").c_str(),
          k == 0 ? "first job" : "a second job within 60 s", secs[k][2], runs.c_str(), cmds[k],
          trips[k]);
    }
  }
  if (links.size() > 1) sh(command() + " host link iall --off >/dev/null");
}

}  // namespace
