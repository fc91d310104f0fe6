#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "channel_log_messages.h"
#include "config/settings.h"
#include "config/version.h"
#include "conversation_driver.h"
#include "log/log_setup.h"
#include "protocol/conversation.h"
#include "protocol/memcached/commands.h"
#include "temp_folder.h"

namespace karvel::protocol {
namespace {

using testing::Script;

class MemcachedConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLogFolder(log_dir_.string());
    settings_.ChannelLogLevel = 6;
  }
  void TearDown() override { log::SetLogFolder(""); }

  std::string Run(const Script& script) {
    const std::unique_ptr<Conversation> conversation = MakeMemcachedConversation(testing::SetupFor(store_, settings_));
    return testing::Converse(*conversation, script);
  }
  std::string Serve(std::string input) { return Run(Script{{std::move(input)}}); }

  std::string ChannelMessages() const { return testing::ChannelLogMessages(log_dir_); }

  testing::TempFolder log_folder_;
  std::filesystem::path log_dir_ = log_folder_.Path();
  config::Settings settings_;
  store::ItemStore store_;
};

// Lines and blocks may arrive cut anywhere: every cut of each input into two
// pieces, and the input byte by byte, gives the replies of the whole input.
TEST_F(MemcachedConversationTest, InputCutAnywhereGivesTheSameReplies) {
  const std::string inputs[] = {
      "set k 3 0 5\r\nhello\r\nget k\r\nget k k\r\n",  // cas values would differ between runs
      "set k 0 0 1 noreply\nx\r\nget k\nappend k 0 0 2\r\nyz\r\nget k\r\n",
      "set k 0 0 2\r\nabcd\r\nget k\r\n",  // a bad data chunk, then "cd" as a line
      "set n 0 0 2\r\n10\r\nincr n 5\r\ndecr n 20\r\ntouch n 100\r\ndelete n\r\nfoo\r\n",
      "set big 0 0 5000\r\n" + std::string(5000, 'b') + "\r\nget big big\r\n",
  };
  for (const std::string& input : inputs) {
    store_.FlushAll(0);
    const std::string whole = Serve(input);
    ASSERT_NE(whole, "") << input;
    for (size_t cut = 1; cut < input.size(); ++cut) {
      store_.FlushAll(0);
      EXPECT_EQ(Run(Script{{input.substr(0, cut), input.substr(cut)}}), whole) << input << " cut at " << cut;
    }
    store_.FlushAll(0);
    Script bytes;
    for (const char c : input) bytes.pieces.emplace_back(1, c);
    EXPECT_EQ(Run(bytes), whole) << input;
  }
}

TEST_F(MemcachedConversationTest, AnswersAsMemcachedDoes) {
  EXPECT_EQ(Serve("set k 0 0 5\r\nhello\r\nget k nope\r\n"), "STORED\r\nVALUE k 0 5\r\nhello\r\nEND\r\n");
  EXPECT_EQ(Serve("bogus\r\n\r\nget\r\n"), "ERROR\r\nERROR\r\nERROR\r\n");
  EXPECT_EQ(Serve("replace absent 0 0 1\r\nx\r\n"), "NOT_STORED\r\n");
  EXPECT_EQ(Serve("set c 0 0 20\r\n18446744073709551615\r\nincr c 1\r\ndecr c 5\r\n"), "STORED\r\n0\r\n0\r\n");
  EXPECT_EQ(Serve("version\r\n"), "VERSION " + std::string(config::kVersionNumber) + "\r\n");
}

// A refused block is read and dropped whole, so the line after it is a command.
TEST_F(MemcachedConversationTest, ATooLargeBlockIsDroppedWhole) {
  const std::string value(1024 * 1024, 'x');
  EXPECT_EQ(Serve("set big 0 0 1048576\r\n" + value + "\r\nget big\r\n"),
            "SERVER_ERROR object too large for cache\r\nEND\r\n");
  EXPECT_EQ(Serve("set big 0 0 1048576 noreply\r\n" + value + "\r\nget big\r\n"), "END\r\n");
}

TEST_F(MemcachedConversationTest, ABlockCutShortByTheEndIsNotStored) {
  EXPECT_EQ(Serve("set k 0 0 10\r\nabc"), "");
  EXPECT_EQ(Serve("get k\r\n"), "END\r\n");
}

// Readying covers whole get, mg and storage lines with their blocks, and
// stops before a block that has not come whole or does not end its count.
TEST_F(MemcachedConversationTest, ReadyingStepsOverWholeBlocksOnly) {
  const struct {
    std::string input;
    size_t covered;
  } cases[] = {
      {"get a b\r\nset k 0 0 2\r\nhi\r\nget c\r\n", 33},
      {"ms k 2 T0\r\nhi\r\nmg k v\r\nmg j v\r\n", 31},
      {"get a\r\nset k 0 0 5\r\nhi", 7},
      {"get a\r\nset k 0 0 2\r\nabcd\r\nget c\r\n", 7},
      {"get a\r\nset k 0 0 x\r\nhi\r\n", 7},
      {"get a\r\nincr n 1\r\nget b\r\n", 7},
  };
  for (const auto& [input, covered] : cases) {
    EXPECT_EQ(memcached::PrefetchRetrievals(store_, input.data(), input.size()), covered) << input;
  }
}

// The engine readies a lone lookup itself, with other connections' ones; the
// lines that would have it readied by the conversation name none. Mid-block,
// the bytes are data, whatever they look like.
TEST_F(MemcachedConversationTest, ALoneLookupIsTheOnlyKeyOfWholeLookupLines) {
  const struct {
    std::string input;
    std::string key;
    size_t covered;
  } cases[] = {
      {"get a\r\n", "a", 7},
      {"mg k v\r\n", "k", 8},
      {"set k 0 0 2\r\nhi\r\n", "k", 17},
      {"get a\r\nincr n 1\r\n", "a", 7},
      {"get a b\r\n", "", 0},
      {"get a\r\nget b\r\n", "", 0},
      {"get a", "", 0},
      {"set k 0 0 5\r\nhi", "", 0},
      {"version\r\n", "", 0},
  };
  for (const auto& [input, key, covered] : cases) {
    const memcached::LoneLookup lookup = memcached::LoneLookupOf(input.data(), input.size());
    EXPECT_EQ(lookup.key, key) << input;
    EXPECT_EQ(lookup.covered, covered) << input;
  }
  const std::unique_ptr<Conversation> conversation = MakeMemcachedConversation(testing::SetupFor(store_, settings_));
  ReplyBuffer out;
  const std::string start = "set k 0 0 9\r\nab";
  ASSERT_EQ(conversation->Feed(start.data(), start.size(), 0, out), start.size());
  const std::string data = "get a\r\n\r\n";
  EXPECT_EQ(conversation->LoneLookupKey(data.data(), data.size()), "");
  EXPECT_EQ(conversation->Feed(data.data(), data.size(), 0, out), data.size());
  EXPECT_EQ(Serve("get k\r\n"), "VALUE k 0 9\r\nabget a\r\n\r\nEND\r\n");
}

TEST_F(MemcachedConversationTest, QuitStopsTakingInput) {
  EXPECT_EQ(Serve("version\r\nquit\r\nversion\r\n"), "VERSION " + std::string(config::kVersionNumber) + "\r\n");
}

TEST_F(MemcachedConversationTest, ALongPartialLineEndsTheConversationUnlessItIsAGet) {
  const std::unique_ptr<Conversation> conversation = MakeMemcachedConversation(testing::SetupFor(store_, settings_));
  ReplyBuffer out;
  const std::string get_line = "get " + std::string(5000, 'k');
  EXPECT_EQ(conversation->Feed(get_line.data(), get_line.size(), 0, out), get_line.size());
  EXPECT_FALSE(conversation->Finished());
  conversation->WaitingEnded(out);
  const std::string set_line = "set " + std::string(2100, 'k');
  conversation->Feed(set_line.data(), set_line.size(), 0, out);
  EXPECT_TRUE(conversation->Finished());
  EXPECT_TRUE(out.Empty());
}

// Replies stop being made once the unsent ones reach the bound; the bytes
// not taken are fed again, and every request is answered in order.
TEST_F(MemcachedConversationTest, FeedingStopsAtTheOutputBound) {
  const std::string value(100000, 'v');
  EXPECT_EQ(Serve("set v 0 0 100000\r\n" + value + "\r\n"), "STORED\r\n");
  std::string gets;
  for (int i = 0; i < 100; ++i) gets += "get v\r\n";
  const std::unique_ptr<Conversation> conversation = MakeMemcachedConversation(testing::SetupFor(store_, settings_));
  ReplyBuffer out;
  const size_t taken = conversation->Feed(gets.data(), gets.size(), 0, out);
  EXPECT_LT(taken, gets.size());
  EXPECT_GE(out.Size(), kOutputBound);
  EXPECT_EQ(Run(Script{{gets}}).size(), 100 * (std::string("VALUE v 0 100000\r\n\r\nEND\r\n").size() + value.size()));
}

TEST_F(MemcachedConversationTest, ChannelLogRecordsOpenWordsAndEnd) {
  Serve("set k 0 0 1\r\nx\r\nget k\r\n\r\nbogus a\r\n");
  EXPECT_EQ(ChannelMessages(), "Channel open|set|get||bogus|Channel closed, remote socket closed|");
}

TEST_F(MemcachedConversationTest, WithoutChannelLogsNothingIsWritten) {
  settings_.ChannelLogLevel = 0;
  Serve("get k\r\n");
  EXPECT_EQ(ChannelMessages(), "");
}

TEST_F(MemcachedConversationTest, HasNoIdleLimit) {
  const std::unique_ptr<Conversation> conversation = MakeMemcachedConversation(testing::SetupFor(store_, settings_));
  EXPECT_EQ(conversation->Deadline(), INT64_MAX);
}

}  // namespace
}  // namespace karvel::protocol
