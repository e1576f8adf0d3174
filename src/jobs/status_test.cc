/*
 * Checks how the status record of one installation is assembled, how requests and sources are
 * labelled, and whether a TCP probe can tell an open port from a closed one. The record tests
 * start from one fixture, change the fields that matter, and pass in a health reply and a
 * reachability callback, so they need no running product. They pin down key order, the difference
 * between null and false, and the keys that appear conditionally. The probe test uses a real
 * loopback socket.
 */
#include "jobs/status.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/errors.h"

namespace ondrix {
namespace {

// Describes a running product under a system service. Tests copy it and alter single fields, so a
// changed default here alters the expected values below.
InstallInfo installed(const std::string& product) {
  InstallInfo i;
  i.product = product;
  i.dir = "/opt/" + product;
  i.owner = "ondrix";
  i.unit = true;
  i.active = "active";
  i.port = 9091;
  i.version = "2.0.71";
  i.disk_free_mb = 1;
  i.db = DbInfo{"h2", "内置 H2 数据库（在安装目录内，随 data/ 一起备份）", "jdbc:h2:./d", true};
  i.java = JavaInfo{"/opt/jdk/bin/java", "21.0.2", 21};
  return i;
}

// Keeps the iteration order of the object; the expected list is not alphabetical, so comparing the
// result also proves that insertion order survives.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> k;
  for (const auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

TEST(StatusItem, FieldsInOrderWithHealth) {
  // The value 1 for adminInitialized is deliberate: the record must turn it into the boolean true.
  // With dbConfigured true, a false dbReachable must stay false and not become null.
  Json health = {{"status", "UP"},       {"bootstrapped", true}, {"dbConfigured", true},
                 {"dbReachable", false}, {"mode", "normal"},     {"adminInitialized", 1}};
  Json item = status_item("10.0.0.5", installed("ondrix-report"), health, 2,
                          std::make_pair(std::string("2025-03-01 14:30"), std::string("2.0.70")),
                          [] { return true; });
  EXPECT_EQ(keys_of(item),
            (std::vector<std::string>{"product",     "name",    "installed",        "version",
                                      "dir",         "owner",   "service",          "active",
                                      "running",     "healthy", "bootstrapped",     "db_reachable",
                                      "port",        "url",     "reachable",        "java",
                                      "db",          "db_kind", "disk_free",        "backups",
                                      "last_backup", "mode",    "admin_initialized"}));
  EXPECT_EQ(item["name"], "OndrixReport");
  EXPECT_EQ(item["service"], "systemd");
  EXPECT_EQ(item["running"], true);
  EXPECT_EQ(item["db_reachable"], false);
  EXPECT_EQ(item["url"], "http://10.0.0.5:9091/");
  EXPECT_EQ(item["reachable"], true);
  EXPECT_EQ(item["java"], "21.0.2（/opt/jdk/bin/java）");
  EXPECT_EQ(item["db_kind"], "h2");
  // The fixture's 1 MB comes out in bytes: 1 * 1024 * 1024 = 1048576.
  EXPECT_EQ(item["disk_free"], 1048576);
  EXPECT_EQ(item["backups"], 2);
  EXPECT_EQ(item["last_backup"], "2025-03-01 14:30（2.0.70）");
  EXPECT_EQ(item["admin_initialized"], true);
}

TEST(StatusItem, WithoutHealthAndConditionalFields) {
  InstallInfo i = installed("ondrix-datalink");
  i.unit = false;
  i.active = "";
  i.java.reset();
  bool asked = false;
  // The callback assigns as well as returns, so `asked` reveals whether the probe ran at all.
  Json item = status_item("h", i, std::nullopt, 0, std::nullopt, [&] { return asked = true; });
  EXPECT_FALSE(asked) << "reachability is tested only for a healthy product";
  EXPECT_EQ(item["service"], "process");
  EXPECT_EQ(item["running"], false);
  EXPECT_EQ(item["healthy"], false);
  // Null means the state is unknown because no health reply arrived, whereas `healthy` and
  // `running` fall back to a plain false.
  EXPECT_TRUE(item["bootstrapped"].is_null());
  EXPECT_TRUE(item["db_reachable"].is_null());
  EXPECT_TRUE(item["reachable"].is_null());
  EXPECT_EQ(item["java"], "");
  EXPECT_EQ(item["last_backup"], "");
  EXPECT_EQ(item["backups"], 0);
  EXPECT_EQ(item["setup_url"], "http://h:9091/");
  EXPECT_EQ(keys_of(item).back(), "setup_url");

  // Waiting mode of the data-integration product; dbReachable is ignored
  // while dbConfigured is false.
  Json waiting = {
      {"status", "UP"}, {"mode", "waiting"}, {"dbConfigured", false}, {"dbReachable", true}};
  // An "UP" reply makes the probe run, so its false result appears as false, unlike the null of
  // the case before.
  item = status_item("h", i, waiting, 0, std::nullopt, [] { return false; });
  EXPECT_EQ(item["mode"], "waiting");
  EXPECT_TRUE(item["db_reachable"].is_null());
  EXPECT_TRUE(item["bootstrapped"].is_null());
  EXPECT_EQ(item["reachable"], false);
  EXPECT_FALSE(item.contains("admin_initialized"));

  Json cluster = {{"status", "UP"}, {"mode", "CLUSTER"}, {"activeNodes", 3}};
  item = status_item("h", installed("ondrix-wall"), cluster, 0, std::nullopt, [] { return true; });
  // In cluster mode the activeNodes count is reported and the mode key is dropped.
  EXPECT_EQ(item["cluster_nodes"], 3);
  EXPECT_FALSE(item.contains("mode"));
  EXPECT_FALSE(item.contains("setup_url"));
}

TEST(Guards, ProductOfAndSourceLabels) {
  EXPECT_EQ(_product_of(Json{{"product", "ondrix-wall"}}), "ondrix-wall");
  // A try block is used because the message text is checked too; FAIL() catches the case where
  // nothing is thrown.
  try {
    _product_of(Json{{"product", "ondrix-foo"}});
    FAIL();
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(), "未知产品：ondrix-foo");
  }
  EXPECT_THROW(_product_of(Json::object()), DeployError);
  EXPECT_EQ(source_label("unit"), "系统服务");
  EXPECT_EQ(source_label("proc"), "运行中");
  EXPECT_EQ(source_label("dir"), "目录");
  EXPECT_EQ(source_label("saved"), "上次记录");
}

TEST(ClientCanReach, OpenAndClosedPorts) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which makes the kernel pick a free one and avoids
  // clashes with other processes.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections for a listening socket by itself, so the probe succeeds
  // without an accept().
  ASSERT_EQ(::listen(fd, 1), 0);
  // Reads back the port the kernel chose; bind() does not write it into `a`.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  EXPECT_TRUE(client_can_reach("127.0.0.1", port));
  ::close(fd);
  EXPECT_FALSE(client_can_reach("127.0.0.1", port));
}

}  // namespace
}  // namespace ondrix
