/*
 * Checks the names and contents of channel logs, using real files in a temporary folder. The
 * fixture points the shared log folder setting there before each test and puts the old value back
 * afterwards. A test opens a log by socket number, writes and closes it, then reads back the
 * single file; time stamps are matched by pattern because their values vary.
 */
#include "log/channel_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "log/log_setup.h"

namespace karvel::log {
namespace {

// The time's fields start with day, month, year, and the name pads each to two digits: {7, 3,
// 2014} becomes 070314.
TEST(ChannelLogFileName, SocketAndDayMonthYear) {
  EXPECT_EQ(ChannelLogFileName(7, {7, 3, 2014, 9, 5, 2}), "karvel_7_070314.log");
  EXPECT_EQ(ChannelLogFileName(1234, {31, 12, 1999, 23, 59, 59}), "karvel_1234_311299.log");
  EXPECT_EQ(ChannelLogFileName(0, {1, 1, 2000, 0, 0, 0}), "karvel_0_010100.log");
}

// Channel logs written into a temporary log directory.
class ChannelLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/karvel_channel_log_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    saved_dir_ = LogFolder();
    SetLogFolder(dir_.string());
  }

  void TearDown() override {
    SetLogFolder(saved_dir_);
    std::filesystem::remove_all(dir_);
  }

  // The contents of the one file in the directory, which must be named for
  // the socket and today (or yesterday, when the test ran across midnight).
  std::string OnlyFileOf(int socket_number, const platform::LocalTime& opened_on) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) files.push_back(entry.path());
    EXPECT_EQ(files.size(), 1u);
    // The expectation above does not return, and files[0] must not be touched when the folder is
    // empty.
    if (files.size() != 1) return "";
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(name == ChannelLogFileName(socket_number, opened_on) ||
                name == ChannelLogFileName(socket_number, platform::LocalNow()))
        << name;
    std::ifstream file(files[0], std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
  std::string saved_dir_;
};

// A stamp is 18 characters long with its closing space, which the record length cases below depend
// on.
const std::string kStamp = R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST_F(ChannelLogTest, AppendsTimeStampedRecords) {
  // Taken before the log opens, so that a change of day during the test still leaves one of the
  // two accepted names right.
  const platform::LocalTime today = platform::LocalNow();
  ChannelLog log;
  EXPECT_FALSE(log.IsOpen());
  log.Open(7);
  ASSERT_TRUE(log.IsOpen());
  log.Line("Channel open");
  log.Line("get");
  log.Line("");
  log.Close();
  EXPECT_FALSE(log.IsOpen());
  log.Line("after close");

  const std::string text = OnlyFileOf(7, today);
  // The pattern must match the whole text, so a record written after Close would fail here. An
  // empty message still yields a stamp and a line end.
  EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + "Channel open\r\n" + kStamp + "get\r\n" + kStamp + "\r\n")))
      << text;
}

TEST_F(ChannelLogTest, SameSocketAppendsAfterTheEarlierConnection) {
  const platform::LocalTime today = platform::LocalNow();
  for (const char* message : {"first", "second"}) {
    ChannelLog log;
    log.Open(12);
    log.Line(message);
    log.Close();
  }
  const std::string text = OnlyFileOf(12, today);
  EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + "first\r\n" + kStamp + "second\r\n"))) << text;
}

TEST_F(ChannelLogTest, RecordsAreCutTo255Characters) {
  struct CutCase {
    size_t message_length;
    std::string tail;  // how the 255-character record ends
  };
  // The stamp's 18 characters and the line end's 2 leave 235 for the message. At 236 the line feed
  // is cut off, and at 240 the carriage return and three letters go too.
  const CutCase cases[] = {{235, "m\r\n"}, {236, "mm\r"}, {240, "mmm"}};
  for (const CutCase& c : cases) {
    // The folder is emptied for each length, since the same socket and day would append to the
    // earlier file and spoil the size check.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    const platform::LocalTime today = platform::LocalNow();
    ChannelLog log;
    log.Open(3);
    log.Line(std::string(c.message_length, 'm'));
    log.Close();
    const std::string text = OnlyFileOf(3, today);
    EXPECT_EQ(text.size(), 255u) << c.message_length;
    EXPECT_TRUE(text.ends_with(c.tail)) << c.message_length;
  }
}

// A failed Open neither throws nor creates the folder, and Line and Close may still be called on
// the closed log.
TEST_F(ChannelLogTest, MissingDirectoryLeavesItClosed) {
  SetLogFolder((dir_ / "missing").string());
  ChannelLog log;
  log.Open(5);
  EXPECT_FALSE(log.IsOpen());
  log.Line("Channel open");
  log.Close();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace karvel::log
