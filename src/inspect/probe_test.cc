#include "inspect/probe.h"

#include <gtest/gtest.h>

namespace ondrix {
namespace {

TEST(JavaMajor, Versions) {
  struct Case {
    const char* v;
    int want;
  } cases[] = {{"21.0.2", 21}, {"1.8.0_392", 8}, {"17", 17},        {"1", 1},
               {"", 0},        {"abc", 0},       {"11.0.22+7", 11}, {"openjdk 1.7.0", 7}};
  for (const auto& c : cases) EXPECT_EQ(java_major(c.v), c.want) << c.v;
}

TEST(JavaMajor, SurvivesArbitraryBytes) {
  uint32_t x = 99;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  const std::string alphabet = "0123456789.\xff_";
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    for (int i = static_cast<int>(next() % 80); i > 0; --i) s += alphabet[next() % alphabet.size()];
    int m = java_major(s);
    EXPECT_GE(m, 0);
    EXPECT_LE(m, 999999);
  }
}

TEST(Candidates, FirstOccurrenceWinsAndTrailingSlashesGo) {
  Json kv = Json::object();
  kv["cand"] = Json::array({"/opt/a/|unit", "/opt/a|proc", "|dir", "/srv/b|dir"});
  std::vector<InstallCandidate> c = candidates_of(kv);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].dir, "/opt/a");
  EXPECT_EQ(c[0].source, "unit");
  EXPECT_EQ(c[1].dir, "/srv/b");
}

}  // namespace
}  // namespace ondrix
