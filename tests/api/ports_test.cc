// The default ports 17880-17882 are shared by the whole machine, so these
// run alone (RUN_SERIAL) and skip when something else holds the ports.
#include <gtest/gtest.h>

#include <memory>

#include "api_fixture.h"

namespace fs = std::filesystem;

namespace ondrix::testing {
namespace {

class DefaultPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int p : {17880, 17881, 17882}) {
      PortHolder probe(p);
      if (!probe.ok()) GTEST_SKIP() << "port " << p << " is in use on this machine";
    }
  }
  static int recorded_port(const Running& svc) {
    return Json::parse(read_file(svc.home / "instance.json"))["port"];
  }
};

TEST_F(DefaultPorts, FallsBackInOrderThenToASystemPort) {
  {
    Running svc({"--port", "0"});  // 0 counts as no --port
    ASSERT_TRUE(svc.start()) << svc.proc->console();
    EXPECT_EQ(svc.proc->port(), 17880);
  }
  PortHolder first(17880);
  {
    Running svc({"--port", "abc"});
    ASSERT_TRUE(svc.start()) << svc.proc->console();
    EXPECT_EQ(svc.proc->port(), 17881);
    EXPECT_EQ(recorded_port(svc), 17881);
  }
  PortHolder second(17881), third(17882);
  Running svc({"--port", "0"});
  ASSERT_TRUE(svc.start()) << svc.proc->console();
  EXPECT_NE(svc.proc->port(), 17880);
  EXPECT_NE(svc.proc->port(), 17881);
  EXPECT_NE(svc.proc->port(), 17882);
  EXPECT_EQ(recorded_port(svc), svc.proc->port());
  EXPECT_EQ(svc.api->get("/api/ping").status, 200);
}

// A second copy with its own configuration folder (so no hand-over) moves on
// to the next port: before, both bound 17880 and the system split the
// connections between them, so the page saw "会话已失效" at random.
TEST_F(DefaultPorts, TwoCopiesServeTwoPorts) {
  Running first({"--port", "0"});
  ASSERT_TRUE(first.start()) << first.proc->console();
  Running second({"--port", "0"});
  ASSERT_TRUE(second.start()) << second.proc->console();
  EXPECT_EQ(first.proc->port(), 17880);
  EXPECT_EQ(second.proc->port(), 17881);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(first.api->get("/api/ping").status, 200) << i;
    EXPECT_EQ(second.api->get("/api/ping").status, 200) << i;
  }
}

TEST_F(DefaultPorts, ReplacesARecordWhosePortAnotherProgramHolds) {
  PortHolder holder(17880);  // accepts but never answers: the ping times out
  Running svc({"--port", "0"}, {}, [](const fs::path& home) {
    std::ofstream(home / "instance.json") << "{\"port\":17880,\"token\":\"t\",\"pid\":1}";
  });
  ASSERT_TRUE(svc.start()) << svc.proc->console();
  EXPECT_EQ(svc.proc->port(), 17881);
  EXPECT_EQ(recorded_port(svc), 17881);
}

}  // namespace
}  // namespace ondrix::testing
