/*
 * Checks how a command line is cut into words and how those words become integers and expiry
 * times. NextWord shortens the rest of the line it is handed, so successive calls walk through the
 * text. ParseExpiry yields a time and, for a word that is not a number, the trapped word that
 * TrapMessage turns into a console line.
 */
#include "protocol/karvel/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace karvel::protocol {
namespace {

std::vector<std::string> AllWords(std::string_view text, size_t count) {
  RestOfLine rest = text;
  std::vector<std::string> words;
  // Asking for more words than the text holds is allowed: the surplus ones come back empty.
  for (size_t i = 0; i < count; ++i) words.emplace_back(NextWord(rest));
  return words;
}

TEST(NextWord, SplitsAtSingleSpacesAndTrims) {
  EXPECT_EQ(AllWords("k 5 0 3\r\n", 5), (std::vector<std::string>{"k", "5", "0", "3", ""}));
  // Each space ends a word, so two in a row enclose an empty one.
  EXPECT_EQ(AllWords("a  b", 3), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(AllWords("a\tb c", 2), (std::vector<std::string>{"a\tb", "c"}));
  EXPECT_EQ(AllWords("\r\n", 1), (std::vector<std::string>{""}));
  // A word is cut at 255 characters.
  EXPECT_EQ(AllWords(std::string(300, 'k'), 1)[0].size(), 255u);
}

TEST(NextWord, NoRestGivesEmptyWords) {
  RestOfLine rest;
  EXPECT_EQ(NextWord(rest), "");
  EXPECT_FALSE(rest.has_value());
}

TEST(ParseNumber, FallsBackToTheDefault) {
  EXPECT_EQ(ParseNumber("5x", 1), 1);
  EXPECT_EQ(ParseNumber("", 1), 1);
  // A leading $ marks hexadecimal.
  EXPECT_EQ(ParseNumber("$10", 1), 16);
  EXPECT_EQ(ParseNumber("-3", 0), -3);
  // 2^32 does not fit in 32 bits; the 0 expected here is also the default.
  EXPECT_EQ(ParseNumber("4294967296", 0), 0);
}

// Day times count in days, hence the division by 86400. 2592000 seconds are exactly 30 days, the
// cap for anything longer; zero and negatives never expire, and a non-number gives one hour.
TEST(ParseExpiry, TurnsSecondsIntoDayTimes) {
  const platform::TDayTime now = 45000.5;
  struct Case {
    const char* word;
    platform::TDayTime expected;
  };
  // One case a line.
  // clang-format off
  const Case cases[] = {
      {"0", kNeverExpires},
      {"-5", kNeverExpires},
      {"60", now + 60.0 / 86400},
      {"1.5", now + 1.5 / 86400},
      {"2592000", now + 30.0},
      {"2592001", now + 30.0},
      {"3000000", now + 30.0},
      {"1e2", now + 100.0 / 86400},
      {"abc", now + 3600.0 / 86400},
      {"", now + 3600.0 / 86400},
      {"5x", now + 3600.0 / 86400},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ParseExpiry(c.word, now).when, c.expected) << c.word;
}

// The console line the caller writes for the word, or "" when it is a number.
std::string TrapLineFor(std::string_view word) {
  // The time 1.0 is arbitrary, as only the trapped word is read.
  const Expiry expiry = ParseExpiry(word, 1.0);
  return expiry.trapped ? TrapMessage(*expiry.trapped) : "";
}

TEST(ParseExpiry, HandsBackAWordThatIsNotANumberWithItsControlBytesEscaped) {
  EXPECT_EQ(TrapLineFor("abc"), "! StrToFloat trap, s:abc");
  EXPECT_EQ(TrapLineFor(""), "! StrToFloat trap, s:");
  EXPECT_EQ(TrapLineFor("a\nFAKE\x1b[2J"), "! StrToFloat trap, s:a\\x0AFAKE\\x1B[2J");
  EXPECT_EQ(TrapLineFor("60"), "");
  // The limit covers the whole message: after the 21-character prefix, 234 of the 300 fit.
  EXPECT_EQ(TrapMessage(std::string(300, 'w')).size(), 255u);
}

TEST(ParseExpirySeconds, AcceptsDecimalRealsOnly) {
  for (const char* word : {"1", "+1", "-1", "1.", ".5", "1.25e+3", "7E2"})
    EXPECT_TRUE(ParseExpirySeconds(word)) << word;
  // The $ form that ParseNumber takes is refused here, as is an exponent without digits.
  for (const char* word : {"", "+", ".", "1e", "1e+", "0x10", "1 2", "inf", "nan", "$10"})
    EXPECT_FALSE(ParseExpirySeconds(word)) << word;
}

}  // namespace
}  // namespace karvel::protocol
