/*
 * Exercises Regex only through its public calls: captures, replacement, options, a rejected
 * pattern, and how matching treats multi-byte and invalid bytes.
 */
#include "core/regex.h"

#include <gtest/gtest.h>

namespace ondrix {
namespace {

TEST(Regex, GroupsReplaceAndInvalidUtf8) {
  Regex re(R"((\w+)=(\d+)?)");
  auto m = re.search("x a=1 b=");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "a");
  EXPECT_EQ(m->group(2), "1");
  auto all = re.find_all("a=1 b=");
  ASSERT_EQ(all.size(), 2u);
  // The second match, "b=", has no digits, so its optional group is nullopt rather than an empty
  // string.
  EXPECT_FALSE(all[1].groups[2]);
  EXPECT_EQ(re.replace_all("a=1 b=", "[$1]"), "[a] [b]");
  EXPECT_TRUE(Regex("b+").contains("a\xff\xfe bb"));
  EXPECT_TRUE(Regex("a.c").full_match("abc"));
  EXPECT_FALSE(Regex("a.c").full_match("abcd"));
  EXPECT_TRUE(Regex("ABC", Regex::kCaseless).contains("xabcx"));
  EXPECT_THROW(Regex("("), std::invalid_argument);
  // The empty matches at offsets 0, 1, 2 and 3 each give one dash.
  EXPECT_EQ(Regex("x*").replace_all("abc", "-"), "-a-b-c-");
}

TEST(Regex, CharacterTypesMatchMultiByteCharacters) {
  // PCRE2 10.42's JIT missed these with invalid UTF-8 allowed.
  EXPECT_TRUE(Regex(R"(：\S)").contains("令牌：（使用）"));
  EXPECT_EQ(Regex(R"(\S+)").search("  （）x ")->group(0), "（）x");
  EXPECT_TRUE(Regex(R"(^\D\W$)").contains("令（"));
  EXPECT_TRUE(Regex(R"(：\S)").contains("\xff：（"));
}

}  // namespace
}  // namespace ondrix
