/*
 * Pins down how version texts become comparable keys and how a Java major number is picked, using
 * tables of ordinary and odd inputs, then feeds java_major generated bytes to check its range.
 */
#include "core/versions.h"

#include <gtest/gtest.h>

#include <string>

namespace ondrix {
namespace {

using Key = std::vector<long long>;

TEST(ParseVersion, LeadingNumbers) {
  struct Case {
    const char* text;
    Key want;
  } cases[] = {
      {"2.0.71", {2, 0, 71}},
      {"1.3.0-rc1", {1, 3, 0}},
      {"v2.1", {2, 1}},
      {" Vv3 ", {3}},
      {"2.", {2}},
      {"2..3", {2}},
      {"rc1", {}},
      {"", {}},
      {"v", {}},
      {"10.0.0.1a", {10, 0, 0, 1}},
      // An absurd number ends the key instead of overflowing.
      {"1.99999999999999999999.3", {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(ParseVersion, Ordering) {
  // Compared as text, "2.0.71" would sort before "2.0.9"; the numeric key puts 71 above 9.
  EXPECT_GT(parse_version("2.0.71"), parse_version("2.0.9"));
  EXPECT_LT(parse_version("2.0"), parse_version("2.0.0"));
  EXPECT_EQ(parse_version("2.0.71"), parse_version("v2.0.71-SNAPSHOT"));
}

TEST(JavaMajor, Versions) {
  struct Case {
    const char* v;
    int want;
  } cases[] = {{"21.0.2", 21}, {"1.8.0_392", 8}, {"17", 17},        {"1", 1},
               {"", 0},        {"abc", 0},       {"11.0.22+7", 11}, {"openjdk 1.7.0", 7}};
  for (const auto& c : cases) EXPECT_EQ(java_major(c.v), c.want) << c.v;
}

TEST(JavaMajor, SurvivesArbitraryBytes) {
  // A fixed start value and wrapping unsigned arithmetic give the same inputs on every run, so a
  // failure can be repeated.
  uint32_t x = 99;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  // The 0xff byte is negative where char is signed, which isdigit may not be given without the
  // cast to unsigned char.
  const std::string alphabet = "0123456789.\xff_";
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    for (int i = static_cast<int>(next() % 80); i > 0; --i) s += alphabet[next() % alphabet.size()];
    int m = java_major(s);
    EXPECT_GE(m, 0);
    // java_major answers 0 for a run of more than six digits, so 999999 is the highest result.
    EXPECT_LE(m, 999999);
  }
}

}  // namespace
}  // namespace ondrix
