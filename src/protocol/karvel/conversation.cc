// The KARVEL dialect: command lines framed by the line collector, command
// words dispatched exactly and case-sensitively (silence for anything
// unknown), storage commands followed by their data block and a closing
// line, the connection's channel log, and the server time of every request.
#include "protocol/conversation.h"

#include <algorithm>
#include <memory>
#include <new>

#include "config/version.h"
#include "log/channel_log.h"
#include "platform/clock.h"
#include "protocol/karvel/commands.h"
#include "protocol/karvel/line_collector.h"
#include "protocol/karvel/words.h"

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
    {"cas", [](CommandContext& c, RestOfLine r) { StorageCommand(c, StorageVerb::kSet, r); }, CommandKind::kSet},
    {"incr", [](CommandContext& c, RestOfLine r) { ArithmeticCommand(c, true, r); }, CommandKind::kIncr},
    {"decr", [](CommandContext& c, RestOfLine r) { ArithmeticCommand(c, false, r); }, CommandKind::kDecr},
    {"touch", TouchCommand, CommandKind::kTouch},
};

class KarvelConversation final : public Conversation {
 public:
  explicit KarvelConversation(const ConversationSetup& setup)
      : timeout_ms_(static_cast<int64_t>(setup.timeout_seconds) * 1000),
        channel_log_level_(setup.settings.ChannelLogLevel),
        counters_(setup.counters),
        context_{nullptr, setup.store, pending_, setup.counters} {
    if (channel_log_level_ > 0) channel_log_.Open(setup.socket);
    channel_log_.Line("Channel open");
  }

  void Start(int64_t now_ms) { deadline_ms_ = now_ms + timeout_ms_; }

  size_t Feed(const char* data, size_t size, int64_t now_ms, ReplyBuffer& out) override {
    context_.out = &out;
    stretch_start_ = platform::Ticks();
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
        EndStretch();
      }
      collector_.StartLine();
      deadline_ms_ = now_ms + timeout_ms_;
    }
    context_.out = nullptr;
    channel_log_.WriteWords();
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

  void Close(const Ending& ending) override { CloseChannelLog(channel_log_, ending); }

 private:
  // A storage command's line is followed by its data block, then by a
  // closing line whose content does not matter.
  enum class State { kCommandLine, kDataBlock, kClosingLine };

  size_t TakeBlockBytes(const char* data, size_t size) {
    const size_t taken = pending_.block.Append(data, size);
    if (pending_.block.Remaining() == 0) state_ = State::kClosingLine;
    return taken;
  }

  // The stretch since the last line (or since the bytes arrived) ends with
  // the line just handled. A storage command waiting for its data block
  // keeps its time so far; any other request is complete, its reply queued.
  void EndStretch() {
    const int64_t now = platform::Ticks();
    const int64_t spent = request_ticks_ + (now - stretch_start_);
    stretch_start_ = now;
    if (state_ == State::kDataBlock) {
      request_ticks_ = spent;
      return;
    }
    request_ticks_ = 0;
    if (timed_) counters_.RecordLatency(kind_, platform::TicksToNs(spent));
    timed_ = false;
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
    if (channel_log_level_ > 5) channel_log_.Word(word);
    if (word.empty()) return After::kGoOn;  // a line without a word is no request
    timed_ = true;

    const auto entry = std::find_if(std::begin(kDispatch), std::end(kDispatch),
                                    [word](const DispatchEntry& e) { return e.word == word; });
    if (entry == std::end(kDispatch)) {
      kind_ = CommandKind::kOther;
      counters_.Add(stats::Counter::kCmdOther);
      return After::kGoOn;
    }
    kind_ = entry->kind;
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
  const int32_t channel_log_level_;
  stats::Counters& counters_;
  PendingStore pending_;
  CommandContext context_;
  LineCollector collector_;
  log::ChannelLog channel_log_;
  State state_ = State::kCommandLine;
  int64_t deadline_ms_ = 0;
  bool finished_ = false;
  CommandKind kind_ = CommandKind::kOther;  // of the request in progress
  bool timed_ = false;                      // whether a request is in progress
  int64_t stretch_start_ = 0;               // platform::Ticks
  int64_t request_ticks_ = 0;               // a storage command's time before its data block came
};

}  // namespace

std::unique_ptr<Conversation> MakeKarvelConversation(const ConversationSetup& setup) {
  std::unique_ptr<KarvelConversation> conversation(new (std::nothrow) KarvelConversation(setup));
  if (conversation) conversation->Start(setup.now_ms);
  return conversation;
}

}  // namespace karvel::protocol
