/*
 * Checks the text helpers against fixed tables and, where a real authority is at hand, against
 * that: bash reads back what shell_quote wrote, and the C library's fnmatch judges glob_match. The
 * tests share no state. The table loops print the input on a failure, so the failing row can be
 * found.
 */
#include "core/text.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

namespace ondrix {
namespace {

TEST(ShellQuote, QuotesEverythingButTheSafeSet) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "''"},
      {"abc_XYZ-0.9/@%+=:,", "abc_XYZ-0.9/@%+=:,"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"''", "''\"'\"''\"'\"''"},
      {"$(rm -rf /)", "'$(rm -rf /)'"},
      {"a;b|c&d`e`", "'a;b|c&d`e`'"},
      {"line\nbreak", "'line\nbreak'"},
      {"中文", "'中文'"},
      {"~root", "'~root'"},
  };
  // The comparison is with the exact quoted form, so another quoting that a shell would read the
  // same way still fails here.
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.want) << c.in;
}

TEST(ShellQuote, RoundTripsThroughBash) {
  const std::string nasty = "a'b\"c $HOME `id` \\ \t*?[x] 中";
  // Quoted twice because two shells read it: the one popen starts strips the outer layer, and bash
  // strips the inner one before printf sees the value.
  std::string cmd = "printf %s " + shell_quote(nasty);
  FILE* p = popen(("bash -c " + shell_quote(cmd)).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
  pclose(p);
  EXPECT_EQ(got, nasty);
}

TEST(ToInt, WholeNumbersOnly) {
  EXPECT_EQ(to_int(" 42 "), 42);
  EXPECT_EQ(to_int("-7"), -7);
  EXPECT_EQ(to_int("+7"), 7);
  EXPECT_EQ(to_int("4.5"), 0);
  EXPECT_EQ(to_int("12abc"), 0);
  EXPECT_EQ(to_int(""), 0);
  EXPECT_EQ(to_int("-"), 0);
  // Twenty digits do not fit in a long long, so parse_int refuses the text and to_int turns that
  // into 0.
  EXPECT_EQ(to_int("99999999999999999999"), 0);
  EXPECT_EQ(to_int(Json(5)), 5);
  EXPECT_EQ(to_int(Json("5")), 5);
  EXPECT_EQ(to_int(Json(2.5)), 0);
  EXPECT_EQ(to_int(Json(true)), 0);
  EXPECT_EQ(to_int(Json()), 0);
}

TEST(PosixPaths, JoinAndDir) {
  EXPECT_EQ(posix_join({"/opt/", "/x/", "y"}), "/opt/x/y");
  // The root must not lose its slash or gain a second one.
  EXPECT_EQ(posix_join({"/", "etc"}), "/etc");
  EXPECT_EQ(posix_join({"a"}), "a");
  EXPECT_EQ(posixdir("/opt/ondrix-report/ondrix-report.jar"), "/opt/ondrix-report");
  EXPECT_EQ(posixdir("/java"), "");
  EXPECT_EQ(posixdir("java"), "java");
}

// The JDK search's patterns against names a download folder holds: the
// C library's fnmatch is the reference for the exact comparison, and the
// case-folding one must find what Windows would.
TEST(GlobMatch, AgreesWithFnmatchAndFoldsCaseOnRequest) {
  const char* patterns[] = {
      "*jdk*21*.tar.gz", "*jre*.tar.gz", "OpenJDK21*.tar.gz", "*jdk*.tgz", "a?c", "*", "", "**x*",
      "*.tar.gz"};
  const char* names[] = {"jdk-21.0.2_linux-x64_bin.tar.gz",
                         "OpenJDK21U-jdk_x64_linux_hotspot_21.0.2_13.tar.gz",
                         "openjdk21u-JDK_x64_linux.TAR.GZ",
                         "jdk21.tar.gz.part",
                         "jre.tar.gz",
                         ".jdk.tgz",
                         "abc",
                         "ac",
                         "",
                         "xx",
                         "中文jdk21包.tar.gz",
                         "tar.gz"};
  for (const char* p : patterns) {
    for (const char* n : names) {
      // fnmatch returns 0 for a match. With no flags its "*" also takes a leading dot, so
      // ".jdk.tgz" matches "*jdk*.tgz" in both.
      EXPECT_EQ(glob_match(p, n, false), fnmatch(p, n, 0) == 0) << p << " / " << n;
    }
  }
  EXPECT_TRUE(glob_match("OpenJDK21*.tar.gz", "openjdk21u-JDK_x64_linux.TAR.GZ", true));
  EXPECT_FALSE(glob_match("OpenJDK21*.tar.gz", "openjdk21u-JDK_x64_linux.TAR.GZ", false));
  EXPECT_TRUE(glob_match("*JDK*21*.tar.gz", "中文jdk21包.TAR.gz", true));
  // Folding is ASCII only: the bytes of other letters compare as they are.
  EXPECT_FALSE(glob_match("*\xc3\x84*", "\xc3\xa4", true));
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_utf8("plain"));
  EXPECT_TRUE(is_utf8("部署助手"));
  EXPECT_FALSE(is_utf8("\xff"));
  EXPECT_FALSE(is_utf8("\xe9\x83"));      // truncated
  EXPECT_FALSE(is_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));  // surrogate
}

TEST(Utf8, PrefixCountsCharactersNotBytes) {
  // Each of these characters takes three bytes, so a count of 2 must return six bytes.
  EXPECT_EQ(utf8_prefix("部署助手", 2), "部署");
  EXPECT_EQ(utf8_prefix("ab部署", 3), "ab部");
  EXPECT_EQ(utf8_prefix("short", 200), "short");
  EXPECT_EQ(utf8_prefix("", 3), "");
}

}  // namespace
}  // namespace ondrix
