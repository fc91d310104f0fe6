#include "text/number_text.h"

#include <gtest/gtest.h>

namespace karvel::text {
namespace {

struct NumberCase {
  const char* text;
  std::optional<int32_t> expected;
};

TEST(ParseInt32, FollowsTheNumberTextRule) {
  const NumberCase cases[] = {
      {"0", 0},
      {"15", 15},
      {"+7", 7},
      {"-5", -5},
      {"007", 7},
      {"$10", 16},
      {"$1a", 26},
      {"$1A", 26},
      {"-$1", -1},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$100000000", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"5x", std::nullopt},
      {"1 2", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"+-1", std::nullopt},
      {"$$1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(ParseInt32(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

TEST(FormatInt32, WritesPlainDecimal) {
  EXPECT_EQ(FormatInt32(0), "0");
  EXPECT_EQ(FormatInt32(-10), "-10");
  EXPECT_EQ(FormatInt32(INT32_MIN), "-2147483648");
}

}  // namespace
}  // namespace karvel::text
