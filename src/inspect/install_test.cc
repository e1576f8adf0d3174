/*
 * Feeds hand-written script output through parse_kv into install_info_from and compares the
 * resulting fields, so no server is needed. Each test decides through a callback which ports
 * answer a health check, and warnings are caught by a job channel put in scope. Values such as
 * port 9091 come from the product table, so a change there shows up here. The last two tests skip
 * the script output: start_env_of gets a record filled by hand, the version parser a single line.
 */
#include "inspect/install.h"

#include <gtest/gtest.h>

#include "core/output.h"
#include "core/scripts.h"

namespace ondrix {
namespace {

// Collects the events of the "job" the code under test reports to.
class Events : public JobChannel {
 public:
  void emit(Json ev) override { events.push_back(std::move(ev)); }
  // Answers yes at once, so code that asks the operator would not wait.
  std::pair<bool, Json> ask(Json) override { return {true, Json()}; }
  bool cancel_requested() const override { return false; }
  std::vector<Json> events;
};

// The folder is /opt/ plus the product key, which the expected warning text below relies on. By
// default no port answers.
InstallInfo from(
    const std::string& product, const std::string& out,
    std::function<bool(int)> health = [](int) { return false; }) {
  return install_info_from(product, "/opt/" + product, parse_kv(out), health);
}

TEST(InstallInfoFrom, OwnerDefaultsAndUnknownAccount) {
  EXPECT_EQ(from("ondrix-report", "owner=\n").owner, "root");
  EXPECT_EQ(from("ondrix-report", "owner=ondrix\n").owner, "ondrix");
  Events ev;
  // The scope has to be open before the call, as the warning goes to the current job; ev is
  // declared first so that it outlives the scope.
  CurrentJobScope scope(&ev);
  EXPECT_EQ(from("ondrix-report", "owner=UNKNOWN\n").owner, "root");
  ASSERT_EQ(ev.events.size(), 1u);
  EXPECT_EQ(ev.events[0]["t"], "warn");
  EXPECT_EQ(ev.events[0]["text"],
            "/opt/ondrix-report/ondrix-report.jar 的属主账号不存在，按 root 处理");
}

// Most cases also carry values for lower rules, so a wrong order shows as a different number. None
// reports a listening port, which keeps the later correction out of play.
TEST(InstallInfoFrom, PortRulesInOrder) {
  struct Case {
    const char* what;
    const char* out;
    int want;
  } cases[] = {
      {"process environment first",
       "pid=1\npid_env_SERVER_PORT=9201\nunitline=Environment=SERVER_PORT=9202\ncfgport=9203\n"
       "marker={\"port\":9204}\n",
       9201},
      {"unit lines before command lines",
       "unitline=ExecStart=/usr/bin/java -jar x.jar\nunitline=Environment=SERVER_PORT=9202\n"
       "pid_args=java -Dserver.port=9212 -jar x.jar\ncfgport=9203\n",
       9202},
      {"command line", "pid_args=java -jar x.jar --server.port=9212\ncfgport=9203\n", 9212},
      {"first configured port", "cfgport=9203\ncfgport=9213\nmarker={\"port\":9204}\n", 9203},
      {"marker", "marker={\"port\":\"9204\"}\n", 9204},
      {"default", "marker=not json\n", 9091},
      {"zero is no port", "pid_env_SERVER_PORT=0\ncfgport=0\n", 9091},
  };
  for (const auto& c : cases) EXPECT_EQ(from("ondrix-report", c.out).port, c.want) << c.what;
}

TEST(InstallInfoFrom, ListeningPortCorrection) {
  // Rules give 9091, the process listens elsewhere: the one answering wins.
  const char* two = "pid=1\npid_port=9300\npid_port=9301\npid_port=0\npid_port=9300\n";
  // 9300 is asked first and declines, then 9301 answers. The 0 and the repeated 9300 must be gone
  // from the list.
  InstallInfo i = from("ondrix-report", two, [](int p) { return p == 9301; });
  EXPECT_EQ(i.listen_ports, (std::vector<int>{9300, 9301}));
  EXPECT_EQ(i.port, 9301);
  // Nobody answers and there are two: the rules' port stays.
  EXPECT_EQ(from("ondrix-report", two).port, 9091);
  // Nobody answers but it is the only one.
  EXPECT_EQ(from("ondrix-report", "pid=1\npid_port=9400\n").port, 9400);
  // The rules' port is among the listening ones: no health check at all.
  bool asked = false;
  // The callback would say yes to 9400 as well, so the port alone proves nothing; the flag shows
  // whether a check took place.
  EXPECT_EQ(from("ondrix-report", "cfgport=9400\npid_port=9400\npid_port=9500\n",
                 [&](int) { return asked = true; })
                .port,
            9400);
  EXPECT_FALSE(asked);
}

TEST(InstallInfoFrom, ProcessesProfileUnitAndDatabase) {
  // Two processes print KZ_HOME, which parse_kv turns into a list; the first one's "/a" must win.
  InstallInfo i = from("ondrix-report",
                       "unit=1\nactive=active\nsystemd=1\n"
                       "pid=11\npid_java=/opt/jdk/bin/java\n"
                       "pid_args=/opt/jdk/bin/java -jar /opt/ondrix-report/ondrix-report.jar "
                       "--spring.profiles.active=dev -DKZ_DB_URL=jdbc:postgresql://cmd/r\n"
                       "pid_env_KZ_HOME=/a\npid_env_JVM_XMX=2g\n"
                       "pid=12\npid_java=/opt/jdk/bin/java\npid_args=java -jar ondrix-report.jar\n"
                       "pid_env_KZ_HOME=/b\n"
                       "dbconf={\"url\":\"jdbc:h2:./data/db\"}\n"
                       "disk_free_mb=2048\n");
  EXPECT_TRUE(i.unit);
  EXPECT_EQ(i.active, "active");
  EXPECT_EQ(i.pids, (std::vector<std::string>{"11", "12"}));
  EXPECT_EQ(i.proc_env, (Json{{"KZ_HOME", "/a"}, {"JVM_XMX", "2g"}}));
  EXPECT_EQ(i.profile, "dev");
  // dbconf names an H2 file, but the URL on the command line takes precedence.
  EXPECT_EQ(i.db.desc, "外部数据库 postgresql @ cmd");
  EXPECT_EQ(i.disk_free_mb, 2048);
  // Far above the limit of 8796093022207, so it is treated as no figure.
  EXPECT_EQ(from("ondrix-report", "disk_free_mb=99999999999999999\n").disk_free_mb, 0);
  EXPECT_FALSE(i.other_unit_dir);

  // active is printed here, yet with unit=0 it must not reach the record.
  InstallInfo o = from("ondrix-report",
                       "unit=0\nother_unit_dir=/opt/elsewhere\nactive=active\n"
                       "marker={\"profile\":\"prod2\"}\n");
  EXPECT_FALSE(o.unit);
  EXPECT_EQ(o.active, "");
  EXPECT_EQ(o.other_unit_dir, "/opt/elsewhere");
  EXPECT_EQ(o.profile, "prod2");
  EXPECT_EQ(from("ondrix-report", "").profile, "prod");
  EXPECT_EQ(from("ondrix-report", "").db.kind, "none");
  // A marker nested far deeper than any real one counts as unreadable
  // instead of exhausting the stack when the record is copied.
  const std::string deep =
      "marker={\"port\":9204,\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}\n";
  // The marker is dropped as a whole, its readable port included.
  EXPECT_EQ(from("ondrix-report", deep).marker, Json::object());

  // Three sources name a database: the unit line, the running process and the properties. The
  // process's URL is the one expected.
  InstallInfo d = from("ondrix-datalink",
                       "unitline=Environment=DB_URL=jdbc:postgresql://unit/d\n"
                       "pid=5\npid_args=java -jar ondrix-datalink.jar\n"
                       "pid_dburl=jdbc:postgresql://proc/d\n"
                       "dbprop=DB_URL=jdbc\\:h2\\:./x\n"
                       "data_link=/srv/data\n");
  EXPECT_EQ(d.db.url, "jdbc:postgresql://proc/d");
  EXPECT_EQ(d.data_link, "/srv/data");
  // With the property as the only source, its escaped colons must be undone for the H2 URL to be
  // recognised.
  EXPECT_EQ(from("ondrix-datalink", "dbprop=DB_URL=jdbc\\:h2\\:./x\n").db.kind, "h2");
}

TEST(StartEnvOf, Rules) {
  InstallInfo i;
  i.product = "ondrix-report";
  i.dir = "/data/ondrix-report";
  i.port = 9091;
  i.unit = true;
  i.proc_env = Json{{"KZ_HOME", "/a"}};
  // Empty although proc_env holds a variable: a systemd service brings its own environment.
  EXPECT_TRUE(start_env_of(i).empty());

  i.unit = false;
  // 9091 is the default port, so no SERVER_PORT is added, and without a known Java no PATH either.
  EXPECT_EQ(start_env_of(i), (Json{{"KZ_HOME", "/a"}}));
  i.port = 9500;
  i.proc_env["CHECK_PORT"] = "9501";
  i.java = JavaInfo{"/opt/jdk-21/bin/java", "21.0.2", 21};
  EXPECT_EQ(start_env_of(i), (Json{{"KZ_HOME", "/a"},
                                   {"CHECK_PORT", "9501"},
                                   {"SERVER_PORT", "9500"},
                                   {"PATH", "/opt/jdk-21/bin:/usr/local/bin:/usr/bin:/bin"}}));
  // The marker's env replaces what the process shows, port included.
  i.marker = Json{{"env", {{"SERVER_PORT", 9600}, {"PATH", "/x"}}}};
  // The number 9600 becomes text, KZ_HOME disappears with the process's variables, and the
  // marker's PATH is kept although a Java is known.
  EXPECT_EQ(start_env_of(i), (Json{{"SERVER_PORT", "9600"}, {"PATH", "/x"}}));
}

TEST(JavaVersionLine, Parse) {
  JavaInfo j =
      java_info_from_version_line("/usr/bin/java", "openjdk version \"17.0.9\" 2023-10-17");
  EXPECT_EQ(j.version, "17.0.9");
  EXPECT_EQ(j.major, 17);
  // Old numbering: behind a leading 1 the second number is the major one.
  JavaInfo old = java_info_from_version_line("/j", "java version \"1.8.0_392\"");
  EXPECT_EQ(old.major, 8);
  // An empty line, as a command without output leaves it, gives an empty version and major 0
  // rather than an error.
  JavaInfo none = java_info_from_version_line("/j", "");
  EXPECT_EQ(none.version, "");
  EXPECT_EQ(none.major, 0);
}

}  // namespace
}  // namespace ondrix
