// The add form, jump hosts included, is checked before anything is
// contacted.
#include "hosts/host_jobs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "hosts/store.h"

namespace fs = std::filesystem;
using namespace ondrix;

// Each form is valid up to the member under test, so the exact message shows which check stopped
// it. add_host makes these checks before it creates a Remote, so no server is needed.
TEST(AddHostForm, RefusalsInOrderBeforeAnyConnection) {
  // The process id keeps test processes running at the same time out of each other's store.
  fs::path conf = fs::temp_directory_path() / ("ondrix-hostjobs-" + std::to_string(::getpid()));
  Store store(conf);
  // The first form also has a bad port, yet the address is reported, which fixes the order. In the
  // last form the hops lack passwords, but the length of the list is checked before any hop.
  struct Case {
    Json params;
    std::string error;
  } cases[] = {
      {Json{{"host", "  "}, {"port", "0"}}, "请填写服务器地址"},
      {Json{{"host", "h"}, {"port", "0"}}, "SSH 端口不对：0"},
      {Json{{"host", "h"}, {"port", "65536"}}, "SSH 端口不对：65536"},
      {Json{{"host", "h"}, {"port", "22x"}}, "SSH 端口不对：22x"},
      {Json{{"host", "h"}, {"auth", "key"}, {"key_file", " '~/no/such/key' "}},
       "私钥文件不存在：" + (fs::path(getenv("HOME")) / "no/such/key").string()},
      {Json{{"host", "h"}, {"auth", "password"}, {"password", ""}}, "请填写密码"},
      // The jump hosts, each named by its place in the chain, after the
      // server's own members.
      {Json{{"host", "h"}, {"password", "p"}, {"jump", "b"}}, "跳板机的设置不对"},
      {Json{{"host", "h"}, {"password", "p"}, {"jump", Json::array({Json{{"host", " "}}})}},
       "请填写第 1 级跳板机的地址"},
      {Json{{"host", "h"},
            {"password", "p"},
            {"jump", Json::array({Json{{"host", "b"}, {"password", "x"}},
                                  Json{{"host", "c"}, {"port", "0"}}})}},
       "第 2 级跳板机的 SSH 端口不对：0"},
      {Json{{"host", "h"}, {"password", "p"}, {"jump", Json::array({Json{{"host", "b"}}})}},
       "请填写第 1 级跳板机的密码"},
      {Json{{"host", "h"},
            {"password", "p"},
            {"jump", Json::array({Json{{"host", "b"}, {"auth", "key"}, {"key_file", "/nope"}}})}},
       "第 1 级跳板机的私钥文件不存在：/nope"},
      {Json{{"host", "h"},
            {"password", "p"},
            {"jump", Json::array({Json{{"host", "a"}}, Json{{"host", "b"}}, Json{{"host", "c"}}})}},
       "最多只能经过两级跳板机"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    try {
      add_host(store, c.params);
      ADD_FAILURE();
    } catch (const DeployError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Nothing is stored under "x" yet, so the edit is refused even with a password. Once the record
  // is put below, the same name gets as far as the password check.
  EXPECT_THROW(edit_host(store, Json{{"name", "x"}, {"password", "p"}}), DeployError);
  store.put("x", Json{{"host", "h"}, {"auth", "password"}});
  try {
    edit_host(store, Json{{"name", "x"}, {"password", ""}});
    ADD_FAILURE();
  } catch (const DeployError& e) {
    EXPECT_STREQ(e.what(), "请填写新密码");
  }
  // A root login without a name is stored under its host, so a form wrongly accepted above would
  // have left a record "h".
  EXPECT_FALSE(fs::exists(conf / "hosts.json") && store.get("h"));
  fs::remove_all(conf);
}
