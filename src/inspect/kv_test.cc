/*
 * Pins down how a script's key=value output is read and how values are put into a script. The
 * parsing tests feed text to parse_kv and read the result through as_list and first_of, the way
 * callers do. The others check the quoting done by render and the number java_major takes from a
 * version string.
 */
#include "inspect/kv.h"

#include <gtest/gtest.h>

namespace ondrix {
namespace {

TEST(ParseKv, RepeatedKeysBecomeListsAndOtherLinesAreIgnored) {
  Json kv = parse_kv(
      "os=Linux\n"
      "java=/usr/lib/jvm/java-8/bin/java|1.8.0_392\n"
      ">> progress line\n"
      " arch = x86_64 \r\n"
      "java=/opt/ondrix-jdk/jdk-21/bin/java|21.0.2\n"
      "unit_dir=\n"
      "pid_args=java -Dx=y -jar a.jar\n");
  EXPECT_EQ(kv["os"], "Linux");
  EXPECT_EQ(kv["arch"], "x86_64");
  EXPECT_EQ(kv["unit_dir"], "");
  EXPECT_EQ(kv["pid_args"], "java -Dx=y -jar a.jar");  // split at the first "="
  ASSERT_TRUE(kv["java"].is_array());
  // Repeated lines keep the order they were printed in. The "|" means nothing to parse_kv;
  // splitting there is left to java_info_of.
  EXPECT_EQ(as_list(kv["java"]),
            (std::vector<std::string>{"/usr/lib/jvm/java-8/bin/java|1.8.0_392",
                                      "/opt/ondrix-jdk/jdk-21/bin/java|21.0.2"}));
  EXPECT_FALSE(kv.contains(">> progress line"));
}

// Null, a single string and an array all pass through the same two calls, so a reader need not
// know whether a key was printed zero, one or several times.
TEST(ParseKv, AsList) {
  EXPECT_TRUE(as_list(Json()).empty());
  EXPECT_EQ(as_list(Json("a")), std::vector<std::string>{"a"});
  EXPECT_EQ(as_list(Json::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first_of(Json::array({"a", "b"})), "a");
  EXPECT_EQ(first_of(Json()), "");
}

TEST(Render, QuotesEveryPlaceholderButTheMarker) {
  std::string s =
      render("D=__DIR__\nP=__PORT__\ncat \"$D/__MARKER__\"\nX=__DIR__\n",
             {{"dir", "/opt/my dir's"}, {"port", "9091"}, {"marker", ".ondrix-deploy.json"}});
  // A single quote in a value ends the quoted part, is written inside double quotes, and a new
  // quoted part begins. The marker goes in bare because the template already has it inside double
  // quotes.
  EXPECT_EQ(s,
            "D='/opt/my dir'\"'\"'s'\nP=9091\ncat \"$D/.ondrix-deploy.json\"\n"
            "X='/opt/my dir'\"'\"'s'\n");
  // An empty value is still a word.
  EXPECT_EQ(render("O=__OWNF__", {{"ownf", ""}}), "O=''");
}

TEST(JavaMajor, Versions) {
  struct Case {
    const char* v;
    int want;
  } cases[] = {{"21.0.2", 21}, {"1.8.0_392", 8}, {"17", 17},        {"1", 1},
               {"", 0},        {"abc", 0},       {"11.0.22+7", 11}, {"openjdk 1.7.0", 7}};
  for (const auto& c : cases) EXPECT_EQ(java_major(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace ondrix

namespace ondrix {
namespace {

TEST(ParseKv, SurvivesArbitraryBytes) {
  // The fixed seed makes each run produce the same inputs, so a failure can be repeated. The
  // unsigned arithmetic wraps by definition.
  uint32_t x = 99;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  const std::string alphabet = "=a\n\r \xff\xc3|";
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    for (int i = static_cast<int>(next() % 80); i > 0; --i) s += alphabet[next() % alphabet.size()];
    Json kv = parse_kv(s);
    // Results are dropped on purpose: the test fails only if one of these calls throws or crashes.
    for (const auto& [k, v] : kv.items()) as_list(v);
    java_major(s);
  }
}

}  // namespace
}  // namespace ondrix
