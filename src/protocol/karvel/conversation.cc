// The KARVEL dialect: command lines framed by the line collector, command
// words dispatched exactly and case-sensitively (silence for anything
// unknown), storage commands followed by their data block and a closing
// line, the connection's channel log, and the server time of every request.
#include "protocol/conversation.h"

#include <algorithm>
#include <memory>
#include <new>

#include "config/version.h"
#include "protocol/channel_words.h"
#include "protocol/karvel/commands.h"
#include "protocol/karvel/line_collector.h"
#include "protocol/karvel/words.h"
#include "protocol/request_timing.h"

namespace karvel::protocol {
namespace {

enum class After { kGoOn, kQuit };

// quit and version are the conversation's own; every other entry needs
// arguments and runs its handler.
using Handler = void (*)(CommandContext& context, RestOfLine rest);

using stats::CommandKind;

struct DispatchEntry {
  std::string_view word;
  Handler handler;  // nullptr for quit and version
  CommandKind kind;
};

constexpr DispatchEntry kDispatch[] = {
    {"quit", nullptr, CommandKind::kOther},
    {"version", nullptr, CommandKind::kVersion},
    {"delete", DeleteCommand, CommandKind::kDelete},
    {"get", RetrievalCommand, CommandKind::kGet},
    {"gets", RetrievalCommand, CommandKind::kGet},
    {"set", [](CommandContext& c, RestOfLine r) { StorageCommand(c, StorageVerb::kSet, r); }, CommandKind::kSet},
    {"add", [](CommandContext& c, RestOfLine r) { StorageCommand(c, StorageVerb::kAdd, r); }, CommandKind::kSet},
    {"replace", [](CommandContext& c, RestOfLine r) { StorageCommand(c, StorageVerb::kReplace, r); },
     CommandKind::kSet},
    {"cas",
     [](CommandContext& c, RestOfLine r) {
       c.counters.Add(stats::Counter::kCmdCas);
       StorageCommand(c, StorageVerb::kSet, r);
     },
     CommandKind::kSet},
    {"incr", [](CommandContext& c, RestOfLine r) { ArithmeticCommand(c, true, r); }, CommandKind::kIncr},
    {"decr", [](CommandContext& c, RestOfLine r) { ArithmeticCommand(c, false, r); }, CommandKind::kDecr},
    {"touch", TouchCommand, CommandKind::kTouch},
};

class KarvelConversation final : public Conversation {
 public:
  explicit KarvelConversation(const ConversationSetup& setup)
      : timeout_ms_(static_cast<int64_t>(setup.timeout_seconds) * 1000),
        counters_(setup.counters),
        context_{nullptr, setup.store, pending_, setup.counters},
        timing_(setup.counters),
        channel_words_(setup.socket, setup.settings.ChannelLogLevel) {}

  void Start(int64_t now_ms) { deadline_ms_ = now_ms + timeout_ms_; }

  size_t Feed(const char* data, size_t size, int64_t now_ms, ReplyBuffer& out) override {
    context_.out = &out;
    timing_.FeedStarted();
    size_t taken = 0;
    while (taken < size && !finished_ && out.Size() < kOutputBound) {
      if (state_ == State::kDataBlock) {
        taken += TakeBlockBytes(data + taken, size - taken);
        continue;
      }
      bool complete = false;
      const size_t line_bytes = collector_.Scan(data + taken, size - taken, complete);
      if (!complete) {
        if (!collector_.Keep(data + taken, line_bytes)) finished_ = true;
        taken += line_bytes;
        break;
      }
      const std::string_view line = collector_.Complete(data + taken, line_bytes);
      taken += line_bytes;
      if (ProcessLine(line) == After::kQuit) {
        finished_ = true;
      } else {
        // A storage command waiting for its data block keeps its time so far.
        timing_.StretchEnded(state_ != State::kDataBlock);
      }
      collector_.StartLine();
      deadline_ms_ = now_ms + timeout_ms_;
    }
    context_.out = nullptr;
    channel_words_.FeedDone();
    return taken;
  }

  bool Finished() const override { return finished_; }
  int64_t Deadline() const override { return deadline_ms_; }

  // The line waited for is processed as far as it came, even empty; a block
  // that never arrived whole is not stored and gets no reply.
  void WaitingEnded(ReplyBuffer& out) override {
    context_.out = &out;
    switch (state_) {
      case State::kCommandLine:
        ProcessCommandLine(LineCollector::Text(collector_.Partial()));
        break;
      case State::kDataBlock:
        pending_.Clear();
        break;
      case State::kClosingLine:
        CompleteStore(context_);
        break;
    }
    state_ = State::kCommandLine;
    collector_.StartLine();
    context_.out = nullptr;
  }

  void Close(const Ending& ending) override { channel_words_.Close(ending); }

 private:
  // A storage command's line is followed by its data block, then by a
  // closing line whose content does not matter.
  enum class State { kCommandLine, kDataBlock, kClosingLine };

  size_t TakeBlockBytes(const char* data, size_t size) {
    const size_t taken = pending_.block.Append(data, size);
    if (pending_.block.Remaining() == 0) state_ = State::kClosingLine;
    return taken;
  }

  After ProcessLine(std::string_view line) {
    if (state_ == State::kClosingLine) {
      CompleteStore(context_);
      state_ = State::kCommandLine;
      return After::kGoOn;
    }
    return ProcessCommandLine(LineCollector::Text(line));
  }

  After ProcessCommandLine(std::string_view text) {
    const size_t space = text.find(' ');
    const std::string_view word = TrimWord(space == std::string_view::npos ? text : text.substr(0, space));
    RestOfLine rest;
    if (space != std::string_view::npos) rest = text.substr(space + 1);
    channel_words_.Word(word);
    if (word.empty()) return After::kGoOn;  // a line without a word is no request

    const auto entry = std::find_if(std::begin(kDispatch), std::end(kDispatch),
                                    [word](const DispatchEntry& e) { return e.word == word; });
    if (entry == std::end(kDispatch)) {
      timing_.Started(CommandKind::kOther);
      counters_.Add(stats::Counter::kCmdOther);
      return After::kGoOn;
    }
    timing_.Started(entry->kind);
    if (entry->handler == nullptr) {
      if (entry->word == "quit") return After::kQuit;
      counters_.Add(stats::Counter::kCmdVersion);
      context_.out->WriteLine(config::kKarvelVersionReply);
      return After::kGoOn;
    }
    if (!rest.has_value() || rest->empty()) return After::kGoOn;
    entry->handler(context_, rest);
    if (pending_.Active()) state_ = State::kDataBlock;
    return After::kGoOn;
  }

  const int64_t timeout_ms_;
  stats::Counters& counters_;
  PendingStore pending_;
  CommandContext context_;
  LineCollector collector_;
  RequestTiming timing_;
  ChannelWords channel_words_;
  State state_ = State::kCommandLine;
  int64_t deadline_ms_ = 0;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<Conversation> MakeKarvelConversation(const ConversationSetup& setup) {
  std::unique_ptr<KarvelConversation> conversation(new (std::nothrow) KarvelConversation(setup));
  if (conversation) conversation->Start(setup.now_ms);
  return conversation;
}

}  // namespace karvel::protocol
