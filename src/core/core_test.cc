/*
 * Checks which texts shell_quote leaves bare and which it wraps in single quotes.
 */
#include <gtest/gtest.h>

#include "core/text.h"

namespace ondrix {
namespace {

TEST(ShellQuote, Rules) {
  // An inner single quote closes the quoting, appears inside double quotes, then reopens it.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "''"},
      {"abc_XYZ-0.9/@%+=:,", "abc_XYZ-0.9/@%+=:,"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(rm -rf /)", "'$(rm -rf /)'"},
      {"中文", "'中文'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ondrix
