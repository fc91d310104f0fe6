/*
 * Plays scripted input through a Karvel conversation and compares the exact reply bytes, the items
 * left in the store and the channel log. Every call of Run makes a new conversation from the
 * current settings, so a test changes settings_ first and only then runs its script. What one call
 * leaves for the next is in the store and the log folder, which the tests read afterwards through
 * FindItem and ChannelMessages.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>

#include "channel_log_messages.h"
#include "config/settings.h"
#include "conversation_driver.h"
#include "log/log_setup.h"
#include "platform/clock.h"
#include "protocol/conversation.h"
#include "temp_folder.h"

namespace karvel::protocol {
namespace {

using namespace std::string_literals;

using testing::Script;
using testing::ScriptEnd;

class KarvelConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLogFolder(log_dir_.string());
    settings_.ChannelLogLevel = 6;
  }
  // Runs before the fixture's members are destroyed, so the log no longer points at the temporary
  // folder when that folder's owner goes.
  void TearDown() override { log::SetLogFolder(""); }

  // The conversation lives only for this call: a half-read line or block never carries over to the
  // next Run, while stored items do.
  std::string Run(const Script& script, store::ItemStore& store) {
    const std::unique_ptr<Conversation> conversation = MakeKarvelConversation(testing::SetupFor(store, settings_));
    return testing::Converse(*conversation, script);
  }
  std::string Run(const Script& script) { return Run(script, store_); }
  std::string Serve(std::string input) { return Run(Script{{std::move(input)}}); }

  // The messages of the channel log, one per line, time stamps removed.
  std::string ChannelMessages() const { return testing::ChannelLogMessages(log_dir_); }

  testing::TempFolder log_folder_;
  // Initialised from log_folder_, so it must stay declared after it.
  std::filesystem::path log_dir_ = log_folder_.Path();
  config::Settings settings_;
  store::ItemStore store_;
};

struct ExchangeCase {
  const char* name;
  // A std::string, not a char pointer, because some inputs hold zero bytes; those literals need
  // the s suffix to keep their full length.
  std::string input;
  std::string replies;
};

TEST_F(KarvelConversationTest, AnswersByteForByte) {
  // In the incr case 10 + 5 gives 15, 15 - 20 gives -5, a missing amount adds one for -4, and $10
  // is read as hexadecimal, so -4 + 16 gives 12. In the refused add the seven bytes meant as data
  // are the word version, and the reply to it shows that they were run as a command.
  const ExchangeCase cases[] = {
      {"version", "version\r\n", "VERSION Karvel v. 0.0.1\r\n"},
      {"version with words", "version a b\r\n", "VERSION Karvel v. 0.0.1\r\n"},
      {"wrong case and unknown words are silent", "VERSION\r\nGet k\r\nfoo\r\n", ""},
      {"get alone is silent, get space gives END", "get\r\nget \r\n", "END\r\n"},
      {"quit ends the conversation", "quit now\r\nversion\r\n", ""},
      {"zero byte cuts the line", "version\0x\r\n"s, "VERSION Karvel v. 0.0.1\r\n"},
      {"LF alone does not end a line", "version\nversion\r\n", ""},
      {"set then get", "set k 5 0 3\r\nabc\r\nget k\r\n", "STORED\r\nVALUE k 5 3\r\nabc\r\nEND\r\n"},
      {"block with CR LF and zero inside", "set k 0 0 4\r\n\r\n\0z\r\nget k\r\n"s,
       "STORED\r\nVALUE k 0 4\r\n\r\n\0z\r\nEND\r\n"s},
      {"long block loses the rest", "set k 0 0 2\r\nabcd\r\nget k\r\n", "STORED\r\nVALUE k 0 2\r\nab\r\nEND\r\n"},
      {"count 0, negative and missing", "set k 0 0 0\r\nset k 0 0 -1\r\nset k\r\n",
       "NOT_STORED\r\nNOT_STORED\r\nNOT_STORED\r\n"},
      {"add of a live key is refused and its block is a line",
       "set k 0 0 1\r\na\r\nadd k 0 0 7\r\nversion\r\nget k\r\n",
       "STORED\r\nNOT_STORED\r\nVERSION Karvel v. 0.0.1\r\nVALUE k 0 1\r\na\r\nEND\r\n"},
      {"replace keeps flags", "set k 7 0 1\r\na\r\nreplace k 9 0 2\r\nbb\r\nget k\r\n",
       "STORED\r\nSTORED\r\nVALUE k 7 2\r\nbb\r\nEND\r\n"},
      {"incr and decr", "set n 0 0 2\r\n10\r\nincr n 5\r\ndecr n 20\r\nincr n\r\nincr n $10\r\nincr x\r\n",
       "STORED\r\n15\r\n-5\r\n-4\r\n12\r\nNOT_FOUND\r\n"},
      {"delete and touch", "set k 0 0 1\r\na\r\ntouch k 0\r\ndelete k\r\ndelete k\r\ntouch k 0\r\n",
       "STORED\r\nTOUCHED\r\nDELETED\r\nNOT_FOUND\r\nNOT_FOUND\r\n"},
      {"two spaces end the key list", "set a 0 0 1\r\n1\r\nset b 0 0 1\r\n2\r\nget a  b\r\n",
       "STORED\r\nSTORED\r\nVALUE a 0 1\r\n1\r\nEND\r\n"},
  };
  for (const ExchangeCase& c : cases) {
    // Cases reuse the keys k and n, so a shared store would let one case's items change the next
    // one's replies.
    store::ItemStore fresh;
    EXPECT_EQ(Run(Script{{c.input}}, fresh), c.replies) << c.name;
  }
}

TEST_F(KarvelConversationTest, BlocksMayArriveInPieces) {
  Script script;
  // One byte a piece puts a boundary at every place: inside the words, inside the block and
  // between each CR and LF.
  for (char c : std::string("set k 0 0 5\r\nhello\r\nget k\r\n")) script.pieces.emplace_back(1, c);
  EXPECT_EQ(Run(script), "STORED\r\nVALUE k 0 5\r\nhello\r\nEND\r\n");
}

TEST_F(KarvelConversationTest, LargeValuesRoundTrip) {
  // The length is 3,145,735 bytes, an odd number, so handling it in chunks of any even size ends
  // on a short one.
  const std::string value(3 * 1024 * 1024 + 7, 'v');
  EXPECT_EQ(Serve("set big 0 0 " + std::to_string(value.size()) + "\r\n" + value + "\r\nget big\r\n"),
            "STORED\r\nVALUE big 0 " + std::to_string(value.size()) + "\r\n" + value + "\r\nEND\r\n");
}

TEST_F(KarvelConversationTest, AnIncompleteBlockIsNotStored) {
  // Three of the ten announced bytes came, so there is no reply to judge by and the store is asked
  // directly.
  EXPECT_EQ(Serve("set k 0 0 10\r\nabc"), "");
  EXPECT_EQ(store_.FindItem("k"), store::LookupStatus::kNoItem);
}

TEST_F(KarvelConversationTest, AWholeBlockWithoutItsClosingLineIsStored) {
  // The block is complete once its third byte is in; storing does not wait for the CR LF after it.
  EXPECT_EQ(Serve("set k 0 0 3\r\nabc"), "STORED\r\n");
  EXPECT_EQ(store_.FindItem("k"), store::LookupStatus::kOk);
}

TEST_F(KarvelConversationTest, APartialLineIsProcessedWhenThePeerCloses) {
  EXPECT_EQ(Serve("version"), "VERSION Karvel v. 0.0.1\r\n");
  EXPECT_EQ(ChannelMessages(), "Channel open|version|Channel closed, remote socket closed|");
}

TEST_F(KarvelConversationTest, ChannelLogRecordsCommandWordsOnly) {
  Serve("get a\r\nset k 0 0 3\r\nabc\r\nQuit\r\nquit\r\n");
  // The empty entry after set fits the CR LF that closes the block, read as a line without a word.
  // Quit in the wrong case is logged but does not end the conversation; quit does, and no closing
  // entry follows.
  EXPECT_EQ(ChannelMessages(), "Channel open|get|set||Quit|quit|");
}

TEST_F(KarvelConversationTest, AnUndeliverableReplyEndsTheConversationAsAnIoError) {
  // The set comes in a piece of its own, after the version reply has failed to go out, so a stored
  // k would mean input was still taken after the failure.
  Run(Script{{"version\r\n", "set k 0 0 1\r\na\r\n"}, ScriptEnd::kPeerClose, true});
  EXPECT_EQ(store_.FindItem("k"), store::LookupStatus::kNoItem);
  // The line being collected when the send failed (empty here) is still processed.
  EXPECT_EQ(ChannelMessages(), "Channel open|version||Channel closed, IO error|");
}

// How each ending of the wait shows in the channel log: the idle limit and a
// read error have lines of their own, the stop ends without one.
TEST_F(KarvelConversationTest, EachEndingIsLoggedAsItsOwn) {
  struct EndingCase {
    const char* name;
    Script script;
    std::string replies;
    std::string messages;
  };
  const EndingCase cases[] = {
      {"idle limit", Script{{"version\r\n"}, ScriptEnd::kTimeout}, "VERSION Karvel v. 0.0.1\r\n",
       "Channel open|Channel timeout|"},
      {"read error", Script{{}, ScriptEnd::kReadError}, "", "Channel open|Channel closed, IO error|"},
      {"stop", Script{{"version\r\n"}, ScriptEnd::kStop}, "VERSION Karvel v. 0.0.1\r\n", "Channel open|"},
  };
  // At this level the opening and the ending are logged but command words are not: version is
  // answered below without an entry.
  settings_.ChannelLogLevel = 1;
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case compares the whole log, so the messages of the case before it must be gone.
    std::filesystem::remove_all(log_dir_);
    std::filesystem::create_directories(log_dir_);
    EXPECT_EQ(Run(c.script), c.replies);
    EXPECT_EQ(ChannelMessages(), c.messages);
  }
}

TEST_F(KarvelConversationTest, NoChannelLogAtLevelZero) {
  settings_.ChannelLogLevel = 0;
  Serve("version\r\n");
  // Stronger than finding no messages: not even an empty log file may be created.
  EXPECT_TRUE(std::filesystem::is_empty(log_dir_));
}

TEST_F(KarvelConversationTest, OutOfMemoryGivesNotStored) {
  store::SetAllocationFailureForTesting(true);
  const std::string replies = Serve("set k 0 0 3\r\nabc\r\nversion\r\n");
  // The switch is not part of the fixture, so it is turned off before anything is checked; left
  // on, it would reach later tests.
  store::SetAllocationFailureForTesting(false);
  EXPECT_EQ(replies, "NOT_STORED\r\nVERSION Karvel v. 0.0.1\r\n");
}

}  // namespace
}  // namespace karvel::protocol
