/*
 * Feeds candidates_of a hand-built list in which one folder appears twice and one entry names no
 * folder, so four lines give two candidates.
 */
#include "inspect/probe.h"

#include <gtest/gtest.h>

namespace ondrix {
namespace {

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
