/*
 * Pins the installation form, its rules and the texts built from the answers, by calling the
 * functions directly and comparing whole strings. The expected values include catalogue data such
 * as default ports and folders, so a change to a product's entry can break these tests as well as
 * a change to the code. JSON results are mostly compared as dumped text, which also fixes the
 * order of their members.
 */
#include "deploy/install.h"

#include <gtest/gtest.h>

namespace ondrix {
namespace {

// Fields are checked by position, so reordering the form fails here even when their contents stay
// the same. The second product shows that the default port comes from the catalogue.
TEST(InstallForm, FieldsDefaultsAndExtras) {
  std::vector<FormField> f = install_form_fields("ondrix-report");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].key, "dir");
  EXPECT_EQ(f[0].label, "安装目录");
  EXPECT_EQ(f[0].default_value, "/opt/ondrix-report");
  EXPECT_EQ(f[1].key, "port");
  EXPECT_EQ(f[1].label, "服务端口");
  EXPECT_EQ(f[1].default_value, "9091");
  EXPECT_EQ(f[1].type, "number");
  EXPECT_EQ(f[2].key, "xmx");
  EXPECT_EQ(f[2].label, "最大堆内存");
  EXPECT_EQ(f[2].default_value, "");
  EXPECT_EQ(f[2].placeholder, "留空 = 按服务器内存自适应");
  EXPECT_EQ(f[2].help, "如 4g、8g。留空时程序按服务器可用内存的 75% 自动设置");
  EXPECT_EQ(install_form_fields("ondrix-datalink")[1].default_value, "18680");
}

// Each case goes through the whole form check. Rows with one bad answer show what a rule refuses,
// and the row with three bad answers shows that the folder is judged before the port and the heap.
TEST(InstallForm, FirstBrokenRuleWins) {
  const std::string dir_msg = "安装目录请填不含空格的绝对路径，如 /opt/ondrix-wall";
  const std::string port_msg = "端口请填 1~65535 的数字";
  const std::string xmx_msg = "最大堆内存格式如 4g、8g、8192m，或留空";
  struct Case {
    // The answers stay plain C strings and become JSON texts in the call below; an empty error
    // means that the form accepts them.
    const char *dir, *port, *xmx;
    std::string error;
  } cases[] = {
      {"/opt/ondrix-wall", "9090", "", ""},
      {"/data/apps/wall/", "1", "8G", ""},
      {"/srv/w", "65535", "8192m", ""},
      {"/srv/w", "08080", "4M", ""},
      {"opt/ondrix-wall", "9090", "", dir_msg},
      {"/opt/ondrix wall", "x", "y", dir_msg},  // the directory's rule first
      {"", "9090", "", dir_msg},
      {"/", "9090", "", dir_msg},
      {"//", "9090", "", dir_msg},
      {"/opt/w", "0", "", port_msg},
      {"/opt/w", "65536", "", port_msg},
      {"/opt/w", "99999999999999999999", "", port_msg},
      {"/opt/w", "-1", "", port_msg},
      {"/opt/w", "90 90", "", port_msg},
      {"/opt/w", "", "", port_msg},
      {"/opt/w", "9090", "4", xmx_msg},
      {"/opt/w", "9090", "g", xmx_msg},
      {"/opt/w", "9090", "4gb", xmx_msg},
      {"/opt/w", "9090", "4.5g", xmx_msg},
      {"/opt/w", "9090", "4k", xmx_msg},
      {"/opt/w", "9090", "４g", xmx_msg},  // a full-width digit is no digit
  };
  for (const auto& c : cases) {
    // The catalogue key matters for the folder message alone, whose example path is the product's
    // own default folder.
    EXPECT_EQ(install_form_error("ondrix-wall", {{"dir", c.dir}, {"port", c.port}, {"xmx", c.xmx}}),
              c.error)
        << c.dir << " " << c.port << " " << c.xmx;
  }
  // port_error is also called directly, because it answers for the port question without the rest
  // of the form.
  EXPECT_EQ(port_error("9093"), "");
  EXPECT_EQ(port_error("abc"), port_msg);
}

// Conversion comes first because the warning compares converted values: a wrong factor for "g"
// would move the limit for answers in gigabytes while those in megabytes still passed.
TEST(HeapWarning, AboveNineTenthsOfMemory) {
  EXPECT_EQ(mem_of("8g"), 8192);
  EXPECT_EQ(mem_of("8G"), 8192);
  EXPECT_EQ(mem_of("4096m"), 4096);
  EXPECT_EQ(mem_of("512M"), 512);
  // 8192 MB is more than 7200 MB; 4096 MB is not.
  EXPECT_EQ(heap_warning("8g", "8000"), "堆内存 8g 接近或超过服务器总内存 8000 MB");
  EXPECT_EQ(heap_warning("4096m", "8000"), std::nullopt);
  // Together with the next line this fixes the boundary to one MiB: 0.9 x 8000 is 7200, which is
  // allowed, and 7201 warns.
  EXPECT_EQ(heap_warning("7200m", "8000"), std::nullopt);  // exactly 0.9: not above
  EXPECT_EQ(heap_warning("7201m", "8000"), "堆内存 7201m 接近或超过服务器总内存 8000 MB");
  // An empty heap means the adaptive one, so there is no figure to compare.
  EXPECT_EQ(heap_warning("", "8000"), std::nullopt);
  EXPECT_EQ(heap_warning("64g", ""), std::nullopt);  // memory unknown
}

// The default port must give an empty object rather than the same port spelled out, since the
// overrides stand only for what differs from the product.
TEST(PortOverrides, OnlyForANonDefaultPort) {
  EXPECT_EQ(port_overrides("ondrix-report", 9091), Json::object());
  EXPECT_EQ(dump_json(port_overrides("ondrix-report", 9093)),
            R"({"SERVER_PORT":"9093","CHECK_PORT":"9093"})");
}

// Members are expected in the order start_env_of assigns them: ports, product variables, PATH,
// then the heap. The first case has a default port and no heap, so neither the port pair nor
// JVM_XMX may appear.
TEST(StartEnv, PortsProductVariablesJavaPathAndHeap) {
  EXPECT_EQ(
      dump_json(start_env_of("ondrix-datalink", "/srv/dl", 18680, "/opt/ondrix-jdk/jdk-21", "")),
      R"({"VQR_DATA_DIR":"/srv/dl/data","PATH":"/opt/ondrix-jdk/jdk-21/bin:/usr/local/bin:)"
      R"(/usr/bin:/bin"})");
  // The other side of both conditions: a port that is not the default adds its pair in front, and
  // a heap adds JVM_XMX at the end.
  EXPECT_EQ(dump_json(start_env_of("ondrix-wall", "/opt/w", 9092, "/usr/lib/jvm/j21", "4g")),
            R"({"SERVER_PORT":"9092","CHECK_PORT":"9092",)"
            R"("PATH":"/usr/lib/jvm/j21/bin:/usr/local/bin:/usr/bin:/bin","JVM_XMX":"4g"})");
}

TEST(Dropin, SortedUnquotedWithCommentAndSection) {
  EXPECT_EQ(dropin_path("ondrix-report"),
            "/etc/systemd/system/ondrix-report.service.d/10-ondrix-deploy.conf");
  // The overrides are inserted with SERVER_PORT first, yet CHECK_PORT must come first in the text,
  // which shows the sorting.
  EXPECT_EQ(dropin_content(port_overrides("ondrix-report", 9093)),
            "# 由 ondrix-deploy 生成（端口等覆盖项）；改完执行 systemctl daemon-reload && "
            "systemctl restart <服务>\n"
            "[Service]\n"
            "Environment=CHECK_PORT=9093\n"
            "Environment=SERVER_PORT=9093");
  // The value holds a space and must come out exactly as given, without quotes. The text ends with
  // the last variable and no line break.
  EXPECT_EQ(dropin_content({{"PATH", "/opt/j dk/bin:/usr/bin"}, {"JVM_XMX", "4g"}}),
            "# 由 ondrix-deploy 生成（端口等覆盖项）；改完执行 systemctl daemon-reload && "
            "systemctl restart <服务>\n"
            "[Service]\n"
            "Environment=JVM_XMX=4g\n"
            "Environment=PATH=/opt/j dk/bin:/usr/bin");
}

// One plan is shown under systemd with an adaptive heap, then changed in place to the opposite of
// both.
TEST(InstallPlan, RowsAndDetail) {
  InstallPlan p{.product = "ondrix-report",
                .version = "2.0.71",
                .server = "web1（root@10.0.0.5）",
                .dir = "/opt/ondrix-report",
                .port = 9091,
                .java = "/usr/lib/jvm/java-21/bin/java",
                .xmx = "",
                .systemd = true,
                .owner = "root"};
  std::vector<std::pair<std::string, std::string>> want = {
      {"产品", "OndrixReport 2.0.71"},
      {"服务器", "web1（root@10.0.0.5）"},
      {"安装目录", "/opt/ondrix-report"},
      {"端口", "9091"},
      {"Java", "/usr/lib/jvm/java-21/bin/java"},
      {"内存", "自适应（可用内存的 75%）"},
      {"运行方式", "系统服务 ondrix-report（开机自启、崩溃自动拉起），运行账号 root"},
  };
  EXPECT_EQ(plan_rows(p), want);
  // The detail is made from the finished rows, so index 6 is the last row here and in the list
  // above.
  EXPECT_EQ(plan_detail(plan_rows(p))[6],
            "运行方式：系统服务 ondrix-report（开机自启、崩溃自动拉起），运行账号 root");
  // The owner stays set, but the row for a background process has no place for it.
  p.systemd = false;
  p.xmx = "8g";
  auto rows = plan_rows(p);
  EXPECT_EQ(rows[5].second, "8g");
  EXPECT_EQ(rows[6].second, "后台进程（服务器没有 systemd，不会开机自启）");
}

}  // namespace
}  // namespace ondrix
