#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/memcached/parser.h"

namespace karvel::protocol::memcached {
namespace {

TEST(MemcachedWords, SplitAtSpacesOnly) {
  const Words words("  set\tx  k 0 ");
  ASSERT_EQ(words.Count(), 3u);
  EXPECT_EQ(words[0], "set\tx");
  EXPECT_EQ(words[1], "k");
  EXPECT_EQ(words.Last(), "0");
  EXPECT_FALSE(words.More());
  EXPECT_TRUE(Words("a b c d e f g h i").More());
  EXPECT_EQ(Words("   ").Count(), 0u);
}

TEST(MemcachedNumbers, ReadAsTheCLibraryReadsThem) {
  struct Case {
    std::string word;
    std::optional<uint64_t> unsigned_value;
    std::optional<int64_t> signed_value;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"+5", 5, 5},
      {"007", 7, 7},
      {"-1", std::nullopt, -1},
      {"-0", 0, 0},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807ULL, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"1x", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"\t12", 12, 12},
      {"12\r", 12, 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseUnsigned(c.word), c.unsigned_value) << c.word;
    EXPECT_EQ(ParseSigned(c.word), c.signed_value) << c.word;
  }
  EXPECT_EQ(ParseFlags("4294967296"), 0u);
  EXPECT_EQ(ParseInt32Low("4294967296"), 0);
  EXPECT_EQ(ParseInt32Low("2147483648"), INT32_MIN);
}

TEST(MemcachedKeys, AtMost250BytesWithoutControlCharacters) {
  EXPECT_TRUE(IsValidKey(std::string(250, 'k')));
  EXPECT_FALSE(IsValidKey(std::string(251, 'k')));
  EXPECT_FALSE(IsValidKey(""));
  EXPECT_FALSE(IsValidKey("a\x01"));
  EXPECT_FALSE(IsValidKey("a\x7f"));
  EXPECT_TRUE(IsValidKey("caf\xc3\xa9"));
}

TEST(MemcachedExpiry, RelativeUpToThirtyDaysThenUnixTime) {
  const platform::TDayTime now = 46000.5;
  const int64_t unix_now = 1800000000;
  EXPECT_EQ(ExpiryTime(0, now, unix_now), 0.0);
  EXPECT_EQ(ExpiryTime(-1, now, unix_now), kExpiredAtOnce);
  EXPECT_DOUBLE_EQ(ExpiryTime(86400, now, unix_now), now + 1.0);
  EXPECT_DOUBLE_EQ(ExpiryTime(kMaxRelativeExpiry, now, unix_now), now + 30.0);
  EXPECT_DOUBLE_EQ(ExpiryTime(static_cast<int32_t>(unix_now + 43200), now, unix_now), now + 0.5);
  EXPECT_EQ(ExpiryTime(kMaxRelativeExpiry + 1, now, unix_now), kExpiredAtOnce);  // a Unix time long past
  EXPECT_EQ(ExpiryTime(static_cast<int32_t>(unix_now), now, unix_now), kExpiredAtOnce);
}

}  // namespace
}  // namespace karvel::protocol::memcached
