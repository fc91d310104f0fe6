/*
 * Checks how configuration text becomes settings and console echo. Most tests pass text straight
 * to ApplyConfigText with a fresh Settings object and compare both the returned echo and the
 * fields. The ReadConfig tests go through a real KARVEL.CFG instead, and since they change the
 * shared settings and configuration folder, their fixture resets both around each test. An echoed
 * OK does not prove that a value was valid: some keys accept a bad value and fall back, others
 * answer ERROR.
 */
#include "config/config_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "captured_output.h"
#include "platform/memory.h"
#include "platform/sockets.h"

namespace karvel::config {
namespace {

// Settings as one line, so that a failing case shows every field at once:
// the USER flags in the order IpOnly, IpAndLogin, LoginOnly.
std::string Describe(const Settings& s) {
  std::ostringstream text;
  // The log level goes through int because a byte-sized value would be streamed as a character
  // instead of a number.
  text << "log=" << int{s.LogLevel} << " chan=" << s.ChannelLogLevel << " user=" << s.UserIpOnly << s.UserIpAndLogin
       << s.UserLoginOnly << " kbd=" << s.KbdEnabled;
  return text.str();
}

// What Describe gives for untouched settings; cases that expect no change, or a fallback to the
// same values, compare with it.
const std::string kDefaults = "log=1 chan=1 user=010 kbd=1";

struct ConfigCase {
  std::string name;
  std::string file_text;
  std::string echo;
  std::string settings;
};

void ExpectCases(const std::vector<ConfigCase>& cases) {
  for (const ConfigCase& c : cases) {
    // Each case starts from defaults, so nothing carries over from the case before; a case that
    // needs an earlier value sets it in its own text.
    Settings settings;
    EXPECT_EQ(ApplyConfigText(c.file_text, settings), c.echo) << c.name;
    EXPECT_EQ(Describe(settings), c.settings) << c.name;
  }
}

TEST(ApplyConfigText, NumericValues) {
  // A bad number sets the level to 1, which is also the default, so these cases first set 5 or 7
  // to tell a fallback from a line that did nothing. Spaces before the number are skipped, but
  // even one space or tab after it makes it bad. A good number keeps its low 8 bits for LOGLEVEL:
  // 258 is 256 + 2 and gives 2. 4294967298 is 2^32 + 2, and it must count as bad instead of
  // wrapping to 2.
  ExpectCases({
      {"two spaces then 2", "LOGLEVEL  2", "LOGLEVEL  2 -- OK\n", "log=2 chan=1 user=010 kbd=1"},
      {"invalid gives 1, not the earlier value", "LOGLEVEL 5\nLOGLEVEL 2 \n", "LOGLEVEL 5 -- OK\nLOGLEVEL 2  -- OK\n",
       kDefaults},
      {"attempted trailing comment", "LOGLEVEL 7\nLOGLEVEL 2 ; two\n", "LOGLEVEL 7 -- OK\nLOGLEVEL 2 ; two -- OK\n",
       kDefaults},
      {"trailing tab", "LOGLEVEL 7\nLOGLEVEL 2\t", "LOGLEVEL 7 -- OK\nLOGLEVEL 2\t -- OK\n", kDefaults},
      {"empty value after a space", "LOGLEVEL 7\nLOGLEVEL \n", "LOGLEVEL 7 -- OK\nLOGLEVEL  -- OK\n", kDefaults},
      {"no value at all", "LOGLEVEL 7\nLOGLEVEL\n", "LOGLEVEL 7 -- OK\nLOGLEVEL -- OK\n", kDefaults},
      {"spaces only", "LOGLEVEL 7\nLOGLEVEL   \n", "LOGLEVEL 7 -- OK\nLOGLEVEL    -- OK\n", kDefaults},
      {"hex", "LOGLEVEL $1F", "LOGLEVEL $1F -- OK\n", "log=31 chan=1 user=010 kbd=1"},
      {"low 8 bits of 258", "LOGLEVEL 258", "LOGLEVEL 258 -- OK\n", "log=2 chan=1 user=010 kbd=1"},
      {"low 8 bits of 256", "LOGLEVEL 256", "LOGLEVEL 256 -- OK\n", "log=0 chan=1 user=010 kbd=1"},
      {"low 8 bits of -1", "LOGLEVEL -1", "LOGLEVEL -1 -- OK\n", "log=255 chan=1 user=010 kbd=1"},
      {"decimal beyond 32 bits is not 2", "LOGLEVEL 4294967298", "LOGLEVEL 4294967298 -- OK\n", kDefaults},
      {"channel logs off", "CHANNELLOG -3", "CHANNELLOG -3 -- OK\n", "log=1 chan=-3 user=010 kbd=1"},
      {"command words on", "CHANNELLOG +6", "CHANNELLOG +6 -- OK\n", "log=1 chan=6 user=010 kbd=1"},
      {"hex as two's complement", "CHANNELLOG $FFFFFFFF", "CHANNELLOG $FFFFFFFF -- OK\n",
       "log=1 chan=-1 user=010 kbd=1"},
      {"most negative", "CHANNELLOG -2147483648", "CHANNELLOG -2147483648 -- OK\n",
       "log=1 chan=-2147483648 user=010 kbd=1"},
      {"decimal just past the signed range", "CHANNELLOG 9\nCHANNELLOG 2147483648",
       "CHANNELLOG 9 -- OK\nCHANNELLOG 2147483648 -- OK\n", kDefaults},
  });
}

TEST(ApplyConfigText, KeysAndComments) {
  // A key must begin the line, match in case and end at a space or the line's end. Lines that are
  // empty once carriage returns are dropped, or that begin with a semicolon, are not echoed; a
  // line of spaces is, because its key is the empty word before the first space.
  ExpectCases({
      {"empty file", "", "", kDefaults},
      {"only comments and empty lines", "; note\n\n;LOGLEVEL 0\r\n\r\n\r\r\n;", "", kDefaults},
      {"lower-case key", "loglevel 2", "loglevel 2 -- ERROR\n", kDefaults},
      {"key joined with equals", "LOGLEVEL=2", "LOGLEVEL=2 -- ERROR\n", kDefaults},
      {"tab is not a separator", "LOGLEVEL\t2", "LOGLEVEL\t2 -- ERROR\n", kDefaults},
      {"unknown key", "PORT 11211", "PORT 11211 -- ERROR\n", kDefaults},
      {"leading space", " LOGLEVEL 2", " LOGLEVEL 2 -- ERROR\n", kDefaults},
      {"spaces only", "   \n", "    -- ERROR\n", kDefaults},
      {"space before a semicolon", " ; note", " ; note -- ERROR\n", kDefaults},
      {"later lines override", "LOGLEVEL 2\nCHANNELLOG 6\nLOGLEVEL 3\n",
       "LOGLEVEL 2 -- OK\nCHANNELLOG 6 -- OK\nLOGLEVEL 3 -- OK\n", "log=3 chan=6 user=010 kbd=1"},
  });
}

TEST(ApplyConfigText, UserAndKbdValues) {
  // A USER line replaces all three flags, so a value naming none of them clears even the default
  // one. KBD goes by how the value begins: NONE and NORMAL start with NO and switch it off, while
  // OFF leaves it on.
  ExpectCases({
      {"USER empty clears all three", "USER", "USER -- OK\n", "log=1 chan=1 user=000 kbd=1"},
      {"USER two flags", "USER IPONLY,LOGINONLY", "USER IPONLY,LOGINONLY -- OK\n", "log=1 chan=1 user=101 kbd=1"},
      {"USER lines assign all three", "USER IPONLY\nUSER LOGINONLY", "USER IPONLY -- OK\nUSER LOGINONLY -- OK\n",
       "log=1 chan=1 user=001 kbd=1"},
      {"USER is case-sensitive", "USER iponly", "USER iponly -- OK\n", "log=1 chan=1 user=000 kbd=1"},
      {"KBD NO", "KBD NO", "KBD NO -- OK\n", "log=1 chan=1 user=010 kbd=0"},
      {"KBD NONE", "KBD NONE", "KBD NONE -- OK\n", "log=1 chan=1 user=010 kbd=0"},
      {"KBD NORMAL", "KBD NORMAL", "KBD NORMAL -- OK\n", "log=1 chan=1 user=010 kbd=0"},
      {"KBD no", "KBD no", "KBD no -- OK\n", kDefaults},
      {"KBD OFF", "KBD OFF", "KBD OFF -- OK\n", kDefaults},
      {"KBD empty", "KBD NO\nKBD", "KBD NO -- OK\nKBD -- OK\n", kDefaults},
  });
}

TEST(ApplyConfigText, MemLimitValues) {
  struct MemLimitCase {
    std::string file_text;
    std::string echo;
    uint64_t mib;
  };
  // One unit more than the machine's memory, worked out at run time so that the test holds on any
  // machine. With 16 GiB these are 16385 and "17g"; the division rounds down, so adding one always
  // passes the real size.
  const std::string too_much = std::to_string(platform::PhysicalMemoryBytes() / (1 << 20) + 1);
  const std::string too_many_gib = std::to_string(platform::PhysicalMemoryBytes() / (1 << 30) + 1) + "g";
  // A refused value sets the limit to 0 and does not keep an earlier one: 64 followed by 8x ends
  // at 0. Values count in MiB, so 2g is 2 * 1024 = 2048. Unlike LOGLEVEL, this key takes no hex,
  // and numbers too long for 64 bits must be refused, not wrapped.
  const MemLimitCase cases[] = {
      {"MEMLIMIT 64", "MEMLIMIT 64 -- OK\n", 64},
      {"MEMLIMIT 0", "MEMLIMIT 0 -- OK\n", 0},
      {"MEMLIMIT   8", "MEMLIMIT   8 -- OK\n", 8},
      {"MEMLIMIT 64\nMEMLIMIT 8", "MEMLIMIT 64 -- OK\nMEMLIMIT 8 -- OK\n", 8},
      {"MEMLIMIT 64\nMEMLIMIT 8x", "MEMLIMIT 64 -- OK\nMEMLIMIT 8x -- ERROR\n", 0},
      {"MEMLIMIT -1", "MEMLIMIT -1 -- ERROR\n", 0},
      {"MEMLIMIT $40", "MEMLIMIT $40 -- ERROR\n", 0},
      {"MEMLIMIT 64 ", "MEMLIMIT 64  -- ERROR\n", 0},
      {"MEMLIMIT", "MEMLIMIT -- ERROR\n", 0},
      {"MEMLIMIT none", "MEMLIMIT none -- ERROR\n", 0},
      {"MEMLIMIT " + too_much, "MEMLIMIT " + too_much + " -- ERROR\n", 0},
      {"MEMLIMIT 99999999999999999999999", "MEMLIMIT 99999999999999999999999 -- ERROR\n", 0},
      // memcached's way of writing sizes: one unit letter after the digits.
      {"MEMLIMIT 64m", "MEMLIMIT 64m -- OK\n", 64},
      {"MEMLIMIT 64M", "MEMLIMIT 64M -- OK\n", 64},
      {"MEMLIMIT 2g", "MEMLIMIT 2g -- OK\n", 2048},
      {"MEMLIMIT 2G", "MEMLIMIT 2G -- OK\n", 2048},
      {"MEMLIMIT  1g", "MEMLIMIT  1g -- OK\n", 1024},
      {"MEMLIMIT 0g", "MEMLIMIT 0g -- OK\n", 0},
      {"MEMLIMIT 64\nMEMLIMIT 2gb", "MEMLIMIT 64 -- OK\nMEMLIMIT 2gb -- ERROR\n", 0},
      {"MEMLIMIT g", "MEMLIMIT g -- ERROR\n", 0},
      {"MEMLIMIT 64k", "MEMLIMIT 64k -- ERROR\n", 0},
      {"MEMLIMIT 64 m", "MEMLIMIT 64 m -- ERROR\n", 0},
      {"MEMLIMIT 2mg", "MEMLIMIT 2mg -- ERROR\n", 0},
      {"MEMLIMIT -1g", "MEMLIMIT -1g -- ERROR\n", 0},
      {"MEMLIMIT " + too_many_gib, "MEMLIMIT " + too_many_gib + " -- ERROR\n", 0},
      {"MEMLIMIT 99999999999999999999g", "MEMLIMIT 99999999999999999999g -- ERROR\n", 0},
  };
  for (const MemLimitCase& c : cases) {
    Settings settings;
    EXPECT_EQ(ApplyConfigText(c.file_text, settings), c.echo) << c.file_text;
    EXPECT_EQ(settings.MemLimitMiB, c.mib) << c.file_text;
  }
}

TEST(ApplyConfigText, MaxConnsAndListenMode) {
  struct Case {
    std::string file_text;
    std::string echo;
    int32_t max_conns;
    uint32_t mode;
  };
  const std::string limit = std::to_string(platform::DescriptorLimit());
  // Widened to 64 bits before adding, so that the sum cannot overflow when the limit is the
  // largest 32-bit value.
  const std::string over = std::to_string(int64_t{platform::DescriptorLimit()} + 1);
  // The two keys treat errors differently: a bad MAXCONNS returns to 0 even after a valid 100,
  // while a bad LISTENMODE keeps the earlier 0770. Modes are read as octal with or without a
  // leading zero, so 0800 fails on its digit 8, and 1777 and 07700 fail for exceeding 0777.
  const Case cases[] = {
      {"MAXCONNS 100", "MAXCONNS 100 -- OK\n", 100, 0700},
      {"MAXCONNS 1", "MAXCONNS 1 -- OK\n", 1, 0700},
      {"MAXCONNS " + limit, "MAXCONNS " + limit + " -- OK\n", platform::DescriptorLimit(), 0700},
      {"MAXCONNS 100\nMAXCONNS " + over, "MAXCONNS 100 -- OK\nMAXCONNS " + over + " -- ERROR\n", 0, 0700},
      {"MAXCONNS 100\nMAXCONNS 0", "MAXCONNS 100 -- OK\nMAXCONNS 0 -- ERROR\n", 0, 0700},
      {"MAXCONNS -5", "MAXCONNS -5 -- ERROR\n", 0, 0700},
      {"MAXCONNS many", "MAXCONNS many -- ERROR\n", 0, 0700},
      {"LISTENMODE 0770", "LISTENMODE 0770 -- OK\n", 0, 0770},
      {"LISTENMODE 666", "LISTENMODE 666 -- OK\n", 0, 0666},
      {"LISTENMODE 0", "LISTENMODE 0 -- OK\n", 0, 0},
      {"LISTENMODE 0770\nLISTENMODE 0800", "LISTENMODE 0770 -- OK\nLISTENMODE 0800 -- ERROR\n", 0, 0770},
      {"LISTENMODE 1777", "LISTENMODE 1777 -- ERROR\n", 0, 0700},
      {"LISTENMODE 07700", "LISTENMODE 07700 -- ERROR\n", 0, 0700},
      {"LISTENMODE", "LISTENMODE -- ERROR\n", 0, 0700},
      {"LISTENMODE rwx", "LISTENMODE rwx -- ERROR\n", 0, 0700},
  };
  for (const Case& c : cases) {
    Settings settings;
    EXPECT_EQ(ApplyConfigText(c.file_text, settings), c.echo) << c.file_text;
    EXPECT_EQ(settings.MaxConns, c.max_conns) << c.file_text;
    EXPECT_EQ(settings.ListenMode, c.mode) << c.file_text;
  }
}

TEST(ApplyConfigText, ProtocolNamesOneOfTwoDialects) {
  struct ProtocolCase {
    std::string file_text;
    std::string echo;
    Dialect dialect;
  };
  // Only one space is taken as the separator, so with two the value begins with a space and no
  // longer equals the name.
  const ProtocolCase cases[] = {
      {"PROTOCOL MEMCACHED", "PROTOCOL MEMCACHED -- OK\n", Dialect::kMemcached},
      {"PROTOCOL MEMCACHED\r\nPROTOCOL KARVEL\r\n", "PROTOCOL MEMCACHED -- OK\nPROTOCOL KARVEL -- OK\n",
       Dialect::kKarvel},
      // A value that is not exactly a dialect's name is refused and changes nothing.
      {"PROTOCOL MEMCACHED\nPROTOCOL memcached", "PROTOCOL MEMCACHED -- OK\nPROTOCOL memcached -- ERROR\n",
       Dialect::kMemcached},
      {"PROTOCOL MEMCACHED ", "PROTOCOL MEMCACHED  -- ERROR\n", Dialect::kKarvel},
      {"PROTOCOL  MEMCACHED", "PROTOCOL  MEMCACHED -- ERROR\n", Dialect::kKarvel},
      {"PROTOCOL", "PROTOCOL -- ERROR\n", Dialect::kKarvel},
      {"PROTOCOL HTTP", "PROTOCOL HTTP -- ERROR\n", Dialect::kKarvel},
  };
  for (const ProtocolCase& c : cases) {
    Settings settings;
    EXPECT_EQ(ApplyConfigText(c.file_text, settings), c.echo) << c.file_text;
    EXPECT_EQ(settings.Protocol, c.dialect) << c.file_text;
    // A PROTOCOL line, accepted or refused, must leave the log, user and keyboard settings alone.
    EXPECT_EQ(Describe(settings), kDefaults) << c.file_text;
  }
}

TEST(ApplyConfigText, LineEndsAndEndOfFile) {
  // Only a line feed ends a line of normal length; carriage returns vanish wherever they stand.
  // With them alone, two lines merge into "LOGLEVEL 2KBD NO", whose value is no number, so the
  // level becomes 1 and KBD is never seen. Ctrl-Z (0x1a) ends the input even inside a line, and
  // the text before it still counts.
  ExpectCases({
      {"CR LF line ends", "LOGLEVEL 3\r\nKBD NO\r\n", "LOGLEVEL 3 -- OK\nKBD NO -- OK\n",
       "log=3 chan=1 user=010 kbd=0"},
      {"CR dropped inside a line", "LOG\rLEVEL 3\r\r\n", "LOGLEVEL 3 -- OK\n", "log=3 chan=1 user=010 kbd=1"},
      {"CR-only line ends join into one line", "LOGLEVEL 2\rKBD NO\r", "LOGLEVEL 2KBD NO -- OK\n", kDefaults},
      {"Ctrl-Z ends the file", "LOGLEVEL 3\n\x1aLOGLEVEL 4\n", "LOGLEVEL 3 -- OK\n", "log=3 chan=1 user=010 kbd=1"},
      {"Ctrl-Z inside a line", "LOGLEVEL 3\x1a\nKBD NO", "LOGLEVEL 3 -- OK\n", "log=3 chan=1 user=010 kbd=1"},
  });
}

TEST(ApplyConfigText, OverLongLines) {
  const std::string x244(244, 'x');
  const std::string x245(245, 'x');
  // "FOO " and 251 letters fill the 255-character limit exactly, so whatever a case appends falls
  // into the skipped part.
  const std::string foo255 = "FOO " + std::string(251, 'x');
  // "USER ", 244 letters and IPONLY make 5 + 244 + 6 = 255 characters and fit, and the flag is
  // found even behind the letters. One letter more cuts it to IPONL, which is no flag. The limit
  // counts characters read, not kept: "USER " and 250 carriage returns use it up, so IPONLY is
  // skipped. Past the limit a lone carriage return does end the line, though in the next line it
  // is dropped again, which joins KBD NO and LOGLEVEL 9.
  ExpectCases({
      {"exactly 255 characters", "USER " + x244 + "IPONLY\nKBD NO", "USER " + x244 + "IPONLY -- OK\nKBD NO -- OK\n",
       "log=1 chan=1 user=100 kbd=0"},
      {"256 characters lose the last", "USER " + x245 + "IPONLY\nKBD NO",
       "USER " + x245 + "IPONL -- OK\nKBD NO -- OK\n", "log=1 chan=1 user=000 kbd=0"},
      {"the rest of a cut line is skipped", foo255 + "KBD NO\nLOGLEVEL 7\n", foo255 + " -- ERROR\nLOGLEVEL 7 -- OK\n",
       "log=7 chan=1 user=010 kbd=1"},
      {"dropped CRs count toward the limit", "USER " + std::string(250, '\r') + "IPONLY\nKBD NO\n",
       "USER  -- OK\nKBD NO -- OK\n", "log=1 chan=1 user=000 kbd=0"},
      {"CR right after the limit ends the line", "USER " + x244 + "IPONLY\rKBD NO\r\n",
       "USER " + x244 + "IPONLY -- OK\nKBD NO -- OK\n", "log=1 chan=1 user=100 kbd=0"},
      {"the skip ends at a lone CR", foo255 + "yyy\rKBD NO\rLOGLEVEL 9", foo255 + " -- ERROR\nKBD NOLOGLEVEL 9 -- OK\n",
       "log=1 chan=1 user=010 kbd=0"},
      {"Ctrl-Z stops the skip", foo255 + "yyy\x1aKBD NO\n", foo255 + " -- ERROR\n", kDefaults},
      {"cut line without a line end", foo255 + std::string(100, 'y'), foo255 + " -- ERROR\n", kDefaults},
  });
}

// Settings that take only a valid value leave the default on an error.
TEST(ApplyConfigText, WorkerThreads) {
  struct ThreadsCase {
    std::string file_text;
    std::string echo;
    int32_t threads;
  };
  // The range is 1 to 1024, tested on both sides of each end, and hex is allowed: $10 is 16. The
  // last case shows that an error keeps an earlier valid value, not just the default.
  const ThreadsCase cases[] = {
      {"THREADS 4", "THREADS 4 -- OK\n", 4},
      {"THREADS 1", "THREADS 1 -- OK\n", 1},
      {"THREADS 1024", "THREADS 1024 -- OK\n", 1024},
      {"THREADS  $10", "THREADS  $10 -- OK\n", 16},
      {"THREADS 0", "THREADS 0 -- ERROR\n", 0},
      {"THREADS 1025", "THREADS 1025 -- ERROR\n", 0},
      {"THREADS -2", "THREADS -2 -- ERROR\n", 0},
      {"THREADS four", "THREADS four -- ERROR\n", 0},
      {"THREADS", "THREADS -- ERROR\n", 0},
      {"THREADS 8\nTHREADS 9x", "THREADS 8 -- OK\nTHREADS 9x -- ERROR\n", 8},
  };
  for (const ThreadsCase& c : cases) {
    Settings settings;
    EXPECT_EQ(ApplyConfigText(c.file_text, settings), c.echo) << c.file_text;
    EXPECT_EQ(settings.Threads, c.threads) << c.file_text;
  }
}

TEST(CutWord, SplitsAtTheFirstSeparator) {
  struct CutCase {
    std::string text;
    char separator;
    std::string word;
    std::string rest;
  };
  const CutCase cases[] = {
      {"LOGLEVEL  2 ", ' ', "LOGLEVEL", " 2 "},
      {"KBD", ' ', "KBD", ""},
      {" KBD NO", ' ', "", "KBD NO"},
      {"USER ", ' ', "USER", ""},
      {"", ' ', "", ""},
      {"a=b=c", '=', "a", "b=c"},
  };
  for (const CutCase& c : cases) {
    // CutWord shortens its argument in place, so it gets a copy and the table's text stays whole
    // for the messages. It returns the part before the first separator, drops that one separator
    // and leaves the rest: "a=b=c" gives "a" and leaves "b=c". Without a separator the whole text
    // is the word and nothing is left.
    std::string text = c.text;
    EXPECT_EQ(CutWord(text, c.separator), c.word) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(CompleteLines, KeepsTextThroughTheLastLineFeed) {
  // The last line has no line feed, so it is left out, even though it reads as a full setting. A
  // carriage return alone does not complete a line either.
  EXPECT_EQ(CompleteLines("LOGLEVEL 2\nLOGLEVEL 25"), "LOGLEVEL 2\n");
  EXPECT_EQ(CompleteLines("KBD NO\r\n"), "KBD NO\r\n");
  EXPECT_EQ(CompleteLines("LOGLEVEL 2\r"), "");
  EXPECT_EQ(CompleteLines(""), "");
}

// The config fuzz target's dictionary names every key, so that fuzzing
// reaches each setting, and the table holds each key once (a second entry
// would never be reached).
TEST(SettingKeys, EachOnceAndEachInTheFuzzDictionary) {
  std::ifstream file(KARVEL_CONFIG_FUZZ_DICT);
  // Stops here when the dictionary cannot be opened; otherwise every key would be reported as
  // missing.
  ASSERT_TRUE(file) << KARVEL_CONFIG_FUZZ_DICT;
  const std::string dictionary((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::set<std::string_view> seen;
  for (const SettingKey& key : SettingKeys()) {
    EXPECT_TRUE(seen.insert(key.name).second) << key.name << " twice";
    // The entry must stand on a line of its own, with the key's separating space inside the
    // quotes, as in "LOGLEVEL ". The search also needs a line feed on both sides, so an entry on
    // the dictionary's very first line would not be found.
    EXPECT_NE(dictionary.find("\n\"" + std::string(key.name) + " \"\n"), std::string::npos)
        << key.name << " is missing from " << KARVEL_CONFIG_FUZZ_DICT;
  }
}

// ReadConfig against a temporary configuration directory, with the console
// text captured to see it exactly.
class ReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/karvel_config_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    saved_dir_ = ConfigDir();
    MutableConfigDir() = dir_.string();
    // ReadConfig works on the shared settings, so they start from defaults here whatever an
    // earlier test left in them.
    MutableSettings() = Settings{};
  }

  void TearDown() override {
    MutableConfigDir() = saved_dir_;
    MutableSettings() = Settings{};
    std::filesystem::remove_all(dir_);
  }

  void WriteConfig(const std::string& text) {
    // Binary mode keeps the line ends exactly as the test wrote them. The stream closes when the
    // function returns, so the text is on disk before ReadConfig opens the file.
    std::ofstream file(dir_ / "KARVEL.CFG", std::ios::binary);
    file << text;
  }

  std::string ReadConfigCapturingConsole() {
    const karvel::testing::CapturedOutput output;
    ReadConfig();
    // The text is fetched while the capture object still exists; it goes only after the return
    // value has been made.
    return output.ConsoleText();
  }

  std::filesystem::path dir_;
  std::string saved_dir_;
};

TEST_F(ReadConfigTest, EchoesTheFileBetweenLoadingAndOk) {
  WriteConfig("; karvel\r\nLOGLEVEL 2\r\nlogfile x\r\n\r\nKBD NO\r\n");
  EXPECT_EQ(ReadConfigCapturingConsole(),
            "■ Loading config file\n"
            "LOGLEVEL 2 -- OK\n"
            "logfile x -- ERROR\n"
            "KBD NO -- OK\n"
            "■ Configuration OK\n");
  EXPECT_EQ(Describe(CurrentSettings()), "log=2 chan=1 user=010 kbd=0");
}

TEST_F(ReadConfigTest, CommentsOnlyGiveNothingBetween) {
  WriteConfig(";only a comment\n\n");
  EXPECT_EQ(ReadConfigCapturingConsole(), "■ Loading config file\n■ Configuration OK\n");
}

TEST_F(ReadConfigTest, MissingFileKeepsTheSettings) {
  // A value other than the default, so that settings kept as they were can be told from settings
  // reset to 1.
  MutableSettings().LogLevel = 4;
  EXPECT_EQ(ReadConfigCapturingConsole(),
            "■ Loading config file\n! " + (dir_ / "KARVEL.CFG").string() + " -- file not found\n");
  EXPECT_EQ(Describe(CurrentSettings()), "log=4 chan=1 user=010 kbd=1");
}

TEST_F(ReadConfigTest, EmptyDirectoryMeansTheWorkingDirectory) {
  // The working directory belongs to the whole process. It is put back before the expectations run
  // and before TearDown removes the folder it pointed to.
  const std::filesystem::path saved_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  MutableConfigDir() = "";
  WriteConfig("CHANNELLOG 6\n");
  const std::string console = ReadConfigCapturingConsole();
  std::filesystem::current_path(saved_cwd);
  EXPECT_EQ(console, "■ Loading config file\nCHANNELLOG 6 -- OK\n■ Configuration OK\n");
  EXPECT_EQ(CurrentSettings().ChannelLogLevel, 6);
}

TEST_F(ReadConfigTest, LongPathIsCutInTheNotFoundLine) {
  MutableConfigDir() = dir_.string() + "/" + std::string(300, 'd');
  // The line is cut to 255 characters, not counting its line feed. The 300 letters alone exceed
  // that, so both the file name and the "file not found" ending are lost. A name this long is also
  // beyond what Linux file systems usually allow, so the file cannot exist.
  const std::string line = ("! " + ConfigDir()).substr(0, 255);
  EXPECT_EQ(ReadConfigCapturingConsole(), "■ Loading config file\n" + line + "\n");
}

// A directory opens on Linux but fails on the first read.
TEST_F(ReadConfigTest, ReadErrorStillEndsWithOk) {
  // The directory takes the configuration file's own name, so the open succeeds and the read gives
  // nothing: no line is echoed and the defaults stay.
  std::filesystem::create_directory(dir_ / "KARVEL.CFG");
  EXPECT_EQ(ReadConfigCapturingConsole(), "■ Loading config file\n■ Configuration OK\n");
  EXPECT_EQ(Describe(CurrentSettings()), kDefaults);
}

}  // namespace
}  // namespace karvel::config
