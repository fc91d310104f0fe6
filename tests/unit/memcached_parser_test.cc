/*
 * Feeds literal text to the memcached parser's word splitter, number readers, key check and expiry
 * conversion, and compares each result with a fixed value. The tests share no state, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/memcached/parser.h"

namespace karvel::protocol::memcached {
namespace {

TEST(MemcachedWords, SplitAtSpacesOnly) {
  // Only spaces separate words, so the tab stays inside the first one, and runs of spaces yield no
  // empty words.
  const Words words("  set\tx  k 0 ");
  ASSERT_EQ(words.Count(), 3u);
  EXPECT_EQ(words[0], "set\tx");
  EXPECT_EQ(words[1], "k");
  EXPECT_EQ(words.Last(), "0");
  EXPECT_FALSE(words.More());
  EXPECT_TRUE(Words("a b c d e f g h i").More());
  EXPECT_EQ(Words("   ").Count(), 0u);
}

TEST(MemcachedNumbers, KeepTheLow32BitsWhereMemcachedKeeps32) {
  EXPECT_EQ(ParseFlags("4294967296"), 0u);
  // Negated modulo 2^64, this leaves 1, whereas -1 would leave the top bit set and is refused.
  EXPECT_EQ(ParseFlags("-18446744073709551615"), 1u);
  EXPECT_EQ(ParseFlags("-1"), std::nullopt);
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
  // now counts days and unix_now seconds, so 43200 seconds ahead is 43200 / 86400 = 0.5 day.
  EXPECT_DOUBLE_EQ(ExpiryTime(static_cast<int32_t>(unix_now + 43200), now, unix_now), now + 0.5);
  EXPECT_EQ(ExpiryTime(kMaxRelativeExpiry + 1, now, unix_now), kExpiredAtOnce);  // a Unix time long past
  EXPECT_EQ(ExpiryTime(static_cast<int32_t>(unix_now), now, unix_now), kExpiredAtOnce);
}

}  // namespace
}  // namespace karvel::protocol::memcached
