/*
 * Runs tables of texts through the number readers and compares each result with the expected
 * value, where an empty optional means the text is refused. ParseInt32 takes an optional sign,
 * then decimal digits or $ and hexadecimal digits, with nothing around them; the 64-bit readers
 * skip leading white space and end the number at white space or a zero byte. A last test checks
 * the way back, from number to text.
 */
#include "text/number_text.h"

#include <gtest/gtest.h>

#include <string>

namespace karvel::text {
namespace {

struct NumberCase {
  const char* text;
  std::optional<int32_t> expected;
};

TEST(ParseInt32, FollowsTheNumberTextRule) {
  // Hexadecimal digits may fill all 32 bits and are read as two's complement, so $FFFFFFFF gives
  // -1, while decimal text past the int32 range is refused, not wrapped.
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

// The memcached dialect reads its command words and counter values alike,
// as memcached does (each case as memcached answers it).
TEST(CNumbers, ReadAsStrtoullAndStrtollReadThem) {
  using std::string_literals::operator""s;
  // A std::string keeps the bytes after a zero byte, which a char pointer would lose. The last
  // case splits its literal because \05 would be one octal escape.
  struct Case {
    std::string text;
    std::optional<uint64_t> unsigned_value;
    std::optional<int64_t> signed_value;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"+5", 5, 5},
      {"007", 7, 7},
      {"-1", std::nullopt, -1},
      {"-0", 0, 0},
      {"-00", 0, 0},
      {" -0", 0, 0},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807ULL, INT64_MAX},
      // strtoull negates a negative number modulo 2^64; memcached refuses it
      // only when that leaves the top bit set.
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"-9223372036854775809", 9223372036854775807ULL, std::nullopt},
      {"-18446744073709551615", 1, std::nullopt},
      {"1x", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {"- 0", std::nullopt, std::nullopt},
      {" ", std::nullopt, std::nullopt},
      {"\t12", 12, 12},
      {"\v12\f", 12, 12},
      {"12\r\n", 12, 12},
      {"5 x", 5, 5},
      // A C string ends at its first zero byte.
      {"5\0x"s, 5, 5},
      {"\0"
       "5"s,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both readers get every text, since either may refuse what the other takes: -1 is signed
    // only, 18446744073709551615 unsigned only.
    EXPECT_EQ(ParseUnsigned64(c.text), c.unsigned_value) << c.text;
    EXPECT_EQ(ParseSigned64(c.text), c.signed_value) << c.text;
  }
}

TEST(FormatInt32, WritesPlainDecimal) {
  EXPECT_EQ(FormatInt32(0), "0");
  EXPECT_EQ(FormatInt32(-10), "-10");
  // This value has no positive int32 counterpart, so negating it as an int32 would overflow.
  EXPECT_EQ(FormatInt32(INT32_MIN), "-2147483648");
}

}  // namespace
}  // namespace karvel::text
