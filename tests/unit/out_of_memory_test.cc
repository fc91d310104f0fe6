// Exhausted memory through the whole command path: with every item
// allocation failing, storage commands answer NOT_STORED and counting answers
// NOT_FOUND, what was stored before stays as the commands' rules leave it,
// the conversation goes on, and everything works again once memory is back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "conversation_driver.h"
#include "protocol/conversation.h"
#include "store/item_store.h"
#include "store_fixture.h"

namespace karvel::protocol {
namespace {

// Makes allocations fail for its lifetime, even when a check fails.
class AllocationsFail {
 public:
  AllocationsFail() { store::SetAllocationFailureForTesting(true); }
  ~AllocationsFail() { store::SetAllocationFailureForTesting(false); }
  AllocationsFail(const AllocationsFail&) = delete;
  AllocationsFail& operator=(const AllocationsFail&) = delete;
};

const std::string kVersion = "VERSION Karvel v. 0.0.1\r\n";
// Larger than DataBlock's direct limit, so memory runs out only once the
// whole block has arrived.
const std::string kLargeValue(70000, 'L');

class OutOfMemoryTest : public ::testing::Test {
 protected:
  std::string Serve(store::ItemStore& store, std::string input) {
    const std::unique_ptr<Conversation> conversation =
        MakeKarvelConversation(testing::SetupFor(store, testing::QuietSettings()));
    return testing::Converse(*conversation, testing::Script{{std::move(input)}});
  }

  void StoreKeptItems(store::ItemStore& store) {
    ASSERT_EQ(Serve(store, "set live 4 0 3\r\nold\r\nset count 0 0 2\r\n10\r\n"), "STORED\r\nSTORED\r\n");
  }

  test_support::StoreFixture stores_;
};

struct ExhaustedCase {
  const char* name;
  std::string input;
  std::string replies;
};

TEST_F(OutOfMemoryTest, FailedAllocationsAreAnsweredAndTheConversationGoesOn) {
  // A refused command's block arrives as a command line of its own ("abc"),
  // which is not a command and gets no reply.
  const ExhaustedCase cases[] = {
      {"set of a new key", "set fresh 0 0 3\r\nabc\r\nget fresh\r\n", "NOT_STORED\r\nEND\r\n"},
      {"set of a live key has already removed it", "set live 0 0 3\r\nabc\r\nget live\r\n", "NOT_STORED\r\nEND\r\n"},
      {"add", "add fresh 0 0 3\r\nabc\r\nget fresh\r\n", "NOT_STORED\r\nEND\r\n"},
      {"replace keeps the old value", "replace live 0 0 3\r\nabc\r\nget live\r\n",
       "NOT_STORED\r\nVALUE live 4 3\r\nold\r\nEND\r\n"},
      {"cas", "cas fresh 0 0 3 1\r\nabc\r\n", "NOT_STORED\r\n"},
      {"a large block is read whole, then refused",
       "set big 0 0 70000\r\n" + kLargeValue + "\r\nversion\r\nget big\r\n", "NOT_STORED\r\n" + kVersion + "END\r\n"},
      {"incr and decr keep the number", "incr count 5\r\ndecr count 1\r\nget count\r\n",
       "NOT_FOUND\r\nNOT_FOUND\r\nVALUE count 0 2\r\n10\r\nEND\r\n"},
      {"commands that allocate no item still work", "touch live 0\r\nget live count\r\ndelete live\r\nversion\r\n",
       "TOUCHED\r\nVALUE live 4 3\r\nold\r\nVALUE count 0 2\r\n10\r\nEND\r\nDELETED\r\n" + kVersion},
  };
  for (const ExhaustedCase& c : cases) {
    store::ItemStore& store = stores_.Fresh();
    StoreKeptItems(store);
    std::string replies;
    {
      AllocationsFail fail;
      replies = Serve(store, c.input);
    }
    EXPECT_EQ(replies, c.replies) << c.name;
  }
}

TEST_F(OutOfMemoryTest, EverythingWorksAgainOnceMemoryIsBack) {
  store::ItemStore& store = stores_.Fresh();
  StoreKeptItems(store);
  {
    AllocationsFail fail;
    ASSERT_EQ(Serve(store, "add fresh 0 0 1\r\na\r\nincr count 1\r\n"), "NOT_STORED\r\nNOT_FOUND\r\n");
  }
  EXPECT_EQ(
      Serve(store,
            "set fresh 1 0 3\r\nabc\r\nadd other 2 0 1\r\nb\r\nreplace live 9 0 3\r\nnew\r\nincr count 5\r\n"
            "set big 0 0 70000\r\n" +
                kLargeValue + "\r\nget fresh other live count\r\n"),
      "STORED\r\nSTORED\r\nSTORED\r\n15\r\nSTORED\r\n"
      "VALUE fresh 1 3\r\nabc\r\nVALUE other 2 1\r\nb\r\nVALUE live 4 3\r\nnew\r\nVALUE count 0 2\r\n15\r\nEND\r\n");
  EXPECT_EQ(Serve(store, "get big\r\n"), "VALUE big 0 70000\r\n" + kLargeValue + "\r\nEND\r\n");
}

}  // namespace
}  // namespace karvel::protocol
