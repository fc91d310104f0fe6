#include "protocol/memcached/binary_commands.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "access/sasl_plain.h"
#include "config/version.h"
#include "platform/clock.h"
#include "platform/process_info.h"
#include "protocol/memcached/commands.h"
#include "protocol/memcached/parser.h"
#include "protocol/memcached/stats.h"

namespace karvel::protocol::memcached::binary {
namespace {

using stats::Counter;

// The expiration that tells an increment or decrement not to create a
// missing counter.
constexpr uint32_t kDoNotCreate = 0xffffffff;
// Retries of a counter creation that another connection won meanwhile.
constexpr int kCountAttempts = 4;

// Unsigned 32 bits: times past 2038 are still Unix times, in the future.
platform::TDayTime Expiry(uint32_t exptime) {
  if (exptime == 0) return 0;
  const int64_t unix_now = platform::UnixTimeSeconds();
  if (exptime <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return ExpiryTime(static_cast<int32_t>(exptime), platform::Now(), unix_now);
  }
  const auto seconds_from_now = static_cast<double>(int64_t{exptime} - unix_now);
  return platform::Now() + seconds_from_now / platform::kSecondsPerDay;
}

Reply ReplyTo(const Header& header, Status status = Status::kNoError) {
  return Reply{.opcode = header.opcode, .status = status, .opaque = header.opaque};
}

void WriteEmpty(ReplyBuffer& out, const Header& header, uint64_t cas = 0) {
  Reply reply = ReplyTo(header);
  reply.cas = cas;
  WriteHeader(out.Text(), reply);
}

void WriteValue(ReplyBuffer& out, const Header& header, std::string_view value) {
  Reply reply = ReplyTo(header);
  reply.value_length = static_cast<uint32_t>(value.size());
  std::string& text = out.Text();
  WriteHeader(text, reply);
  text.append(value);
}

// ---- retrieval

// A hit's packet: the flags, the key for the K forms, the value; a large
// value is sent from the item itself once the store's lock is released.
class HitWriter {
 public:
  HitWriter(ReplyBuffer& out, const Request& request, bool with_value)
      : out_(out), request_(request), with_value_(with_value) {}

  void operator()(const store::ItemValue& item) {
    const std::string_view key = request_.opcode.echo_key ? request_.key : std::string_view();
    Reply reply = ReplyTo(request_.header);
    reply.cas = item.cas;
    reply.extras_length = 4;
    reply.key_length = static_cast<uint16_t>(key.size());
    reply.value_length = with_value_ ? static_cast<uint32_t>(item.value.size()) : 0;
    std::string& text = out_.Text();
    WriteHeader(text, reply);
    AppendUint32(text, static_cast<uint32_t>(item.flags));
    text.append(key);
    if (!with_value_) return;
    if (item.value.size() >= store::kShareableValueSize) {
      shared_ = item.Share();
      if (shared_) return;
    }
    text.append(item.value);
  }

  void Finish() {
    if (shared_) out_.AppendShared(std::move(shared_));
  }

 private:
  ReplyBuffer& out_;
  const Request& request_;
  bool with_value_;
  store::SharedValue shared_;
};

// A miss: the K forms echo the key instead of a text; quiet forms say nothing.
void WriteMiss(ReplyBuffer& out, const Request& request) {
  if (request.opcode.quiet) return;
  if (!request.opcode.echo_key) {
    WriteError(out, request.header, Status::kKeyNotFound);
    return;
  }
  Reply reply = ReplyTo(request.header, Status::kKeyNotFound);
  reply.key_length = static_cast<uint16_t>(request.key.size());
  WriteHeader(out.Text(), reply);
  out.Text().append(request.key);
}

void Get(Session& session, const Request& request) {
  session.counters.Add(Counter::kCmdGet);
  HitWriter writer(*session.out, request, true);
  const store::LookupStatus status = session.store.GetItem(request.key, writer);
  writer.Finish();
  session.counters.Add(status == store::LookupStatus::kOk ? Counter::kGetHits : Counter::kGetMisses);
  if (status == store::LookupStatus::kExpired) session.counters.Add(Counter::kGetExpired);
  if (status != store::LookupStatus::kOk) WriteMiss(*session.out, request);
}

// Touch answers with the flags alone, the GAT forms as Get does.
void Touch(Session& session, const Request& request, bool with_value) {
  session.counters.Add(Counter::kCmdTouch);
  HitWriter writer(*session.out, request, with_value);
  const platform::TDayTime expire = Expiry(ReadUint32(request.extras.data()));
  const store::LookupStatus status = session.store.GetAndTouch(request.key, expire, writer);
  writer.Finish();
  switch (status) {
    case store::LookupStatus::kOk:
      session.counters.Add(Counter::kTouchHits);
      return;
    case store::LookupStatus::kNoMemory:
      // The item is there but keeps its old expiry.
      WriteError(*session.out, request.header, Status::kOutOfMemory);
      return;
    case store::LookupStatus::kNoItem:
    case store::LookupStatus::kExpired:
      session.counters.Add(Counter::kTouchMisses);
      if (with_value) {
        WriteMiss(*session.out, request);
      } else {
        WriteError(*session.out, request.header, Status::kKeyNotFound);
      }
      return;
  }
}

// ---- deletion and counting

void Delete(Session& session, const Request& request) {
  session.counters.Add(Counter::kCmdDelete);
  Status status = Status::kNoError;
  if (request.header.cas == 0) {
    const bool deleted = session.store.DeleteItem(request.key, store::Liveness::kLiveOnly) == store::LookupStatus::kOk;
    if (!deleted) status = Status::kKeyNotFound;
  } else {
    const store::McOutcome outcome = session.store.DeleteIfCas(request.key, request.header.cas);
    if (outcome == store::McOutcome::kNotFound) status = Status::kKeyNotFound;
    if (outcome == store::McOutcome::kExists) status = Status::kKeyExists;
  }
  session.counters.Add(status == Status::kNoError ? Counter::kDeleteHits : Counter::kDeleteMisses);
  if (status != Status::kNoError) {
    WriteError(*session.out, request.header, status);
  } else if (!request.opcode.quiet) {
    WriteEmpty(*session.out, request.header);
  }
}

void WriteNumber(Session& session, const Request& request, uint64_t number, uint64_t cas) {
  if (request.opcode.quiet) return;
  Reply reply = ReplyTo(request.header);
  reply.cas = cas;
  reply.value_length = 8;
  WriteHeader(session.out->Text(), reply);
  AppendUint64(session.out->Text(), number);
}

// A missing counter is created holding initial, unless told not to; kNotStored
// when another connection created the key first.
store::McOutcome CreateCounter(Session& session, const Request& request, uint64_t& cas) {
  const uint64_t initial = ReadUint64(request.extras.data() + 8);
  char digits[24];
  const std::string_view text(
      digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), initial).ptr - digits));
  store::PendingItem item = store::PendingItem::Make(request.key, static_cast<uint32_t>(text.size()));
  if (!item) return store::McOutcome::kNoMemory;
  std::copy(text.begin(), text.end(), item.Value());
  const store::McRequest create{store::McVerb::kAdd, Expiry(ReadUint32(request.extras.data() + 16)), 0, 0};
  return session.store.StoreMemcached(std::move(item), create, &cas);
}

void Arithmetic(Session& session, const Request& request, bool increase) {
  session.counters.Add(increase ? Counter::kCmdIncr : Counter::kCmdDecr);
  const uint64_t delta = ReadUint64(request.extras.data());
  const bool may_create = ReadUint32(request.extras.data() + 16) != kDoNotCreate;
  Status status = Status::kOutOfMemory;
  for (int attempt = 0; attempt < kCountAttempts; ++attempt) {
    uint64_t result = 0;
    uint64_t cas = 0;
    const store::CountOutcome counted =
        session.store.CountMemcached(increase, request.key, delta, result, request.header.cas, &cas);
    if (counted == store::CountOutcome::kDone) {
      session.counters.Add(increase ? Counter::kIncrHits : Counter::kDecrHits);
      WriteNumber(session, request, result, cas);
      return;
    }
    if (counted == store::CountOutcome::kNotANumber) status = Status::kNonNumeric;
    if (counted == store::CountOutcome::kExists) status = Status::kKeyExists;
    if (counted != store::CountOutcome::kNotFound) break;
    if (!may_create) {
      session.counters.Add(increase ? Counter::kIncrMisses : Counter::kDecrMisses);
      status = Status::kKeyNotFound;
      break;
    }
    const store::McOutcome created = CreateCounter(session, request, cas);
    if (created == store::McOutcome::kStored) {
      WriteNumber(session, request, ReadUint64(request.extras.data() + 8), cas);
      return;
    }
    if (created != store::McOutcome::kNotStored) {
      status = created == store::McOutcome::kTooLarge ? Status::kTooLarge : Status::kOutOfMemory;
      break;
    }
  }
  WriteError(*session.out, request.header, status);
}

// ---- the server

void Flush(Session& session, const Request& request) {
  platform::TDayTime at = platform::Now();
  if (!request.extras.empty()) {
    const uint32_t delay = ReadUint32(request.extras.data());
    if (delay > 0) at = Expiry(delay);
  }
  session.counters.Add(Counter::kCmdFlush);
  session.store.FlushAll(at);
  if (!request.opcode.quiet) WriteEmpty(*session.out, request.header);
}

// Each "STAT name value" line of the text reply becomes a packet of its own;
// an empty packet ends the list.
void Stat(Session& session, const Request& request) {
  session.counters.Add(Counter::kCmdStats);
  ReplyBuffer lines;
  if (!WriteStats(request.key, session.store, lines)) {
    WriteError(*session.out, request.header, Status::kKeyNotFound);
    return;
  }
  std::string_view text = lines.Text();
  std::string& out = session.out->Text();
  constexpr std::string_view kStat = "STAT ";
  for (size_t end = text.find("\r\n"); end != std::string_view::npos; end = text.find("\r\n")) {
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 2);
    if (!line.starts_with(kStat)) continue;
    line.remove_prefix(kStat.size());
    const size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    Reply reply = ReplyTo(request.header);
    reply.key_length = static_cast<uint16_t>(name.size());
    reply.value_length = static_cast<uint32_t>(value.size());
    WriteHeader(out, reply);
    out.append(name);
    out.append(value);
  }
  WriteEmpty(*session.out, request.header);
}

// ---- SASL

void Authenticate(Session& session, const Request& request, std::string_view message) {
  session.counters.Add(Counter::kAuthCommands);
  session.step_due = false;
  const bool plain = access::IsPlainMechanism(request.key);
  if (plain && message.empty() && request.opcode.command == Command::kSaslAuth) {
    session.authenticated = false;
    session.step_due = true;
    WriteHeader(session.out->Text(), ReplyTo(request.header, Status::kAuthContinue));
    return;
  }
  session.authenticated =
      plain && message.size() <= kLongestSaslMessage && access::CheckPlain(*session.passwords, message);
  if (!session.authenticated) {
    session.counters.Add(Counter::kAuthErrors);
    WriteError(*session.out, request.header, Status::kAuthError);
    return;
  }
  WriteValue(*session.out, request.header, "Authenticated");
}

void SaslStep(Session& session, const Request& request) {
  if (!session.step_due) {
    session.counters.Add(Counter::kAuthCommands);
    session.counters.Add(Counter::kAuthErrors);
    session.authenticated = false;
    WriteError(*session.out, request.header, Status::kAuthError);
    return;
  }
  Authenticate(session, request, request.value);
}

// ---- storage

store::McVerb VerbOf(Command command, uint64_t cas) {
  switch (command) {
    case Command::kAppend:
      return store::McVerb::kAppend;
    case Command::kPrepend:
      return store::McVerb::kPrepend;
    case Command::kAdd:
      return cas != 0 ? store::McVerb::kCas : store::McVerb::kAdd;
    case Command::kReplace:
      return cas != 0 ? store::McVerb::kCas : store::McVerb::kReplace;
    default:
      return cas != 0 ? store::McVerb::kCas : store::McVerb::kSet;
  }
}

Status StatusOf(Command command, store::McOutcome outcome) {
  const bool combines = command == Command::kAppend || command == Command::kPrepend;
  switch (outcome) {
    case store::McOutcome::kStored:
      return Status::kNoError;
    case store::McOutcome::kNotStored:
      if (command == Command::kAdd) return Status::kKeyExists;
      return combines ? Status::kNotStored : Status::kKeyNotFound;
    case store::McOutcome::kExists:
      return Status::kKeyExists;
    case store::McOutcome::kNotFound:
      return Status::kKeyNotFound;
    case store::McOutcome::kNoMemory:
      return Status::kOutOfMemory;
    case store::McOutcome::kTooLarge:
      break;
  }
  // An append or prepend that would grow the item past the limit.
  return combines ? Status::kNotStored : Status::kTooLarge;
}

}  // namespace

bool ServedUnauthenticated(const Opcode* opcode) {
  if (opcode == nullptr) return false;
  const Command command = opcode->command;
  return command == Command::kVersion || command == Command::kSaslList || command == Command::kSaslAuth ||
         command == Command::kSaslStep;
}

stats::CommandKind KindOf(const Opcode* opcode, const Header& header) {
  using stats::CommandKind;
  if (opcode == nullptr) return CommandKind::kOther;
  switch (opcode->command) {
    case Command::kGet:
    case Command::kGetAndTouch:
      return CommandKind::kGet;
    case Command::kSet:
    case Command::kAdd:
    case Command::kReplace:
      return header.cas != 0 ? CommandKind::kCas : CommandKind::kSet;
    case Command::kAppend:
    case Command::kPrepend:
      return CommandKind::kSet;
    case Command::kDelete:
      return CommandKind::kDelete;
    case Command::kIncrement:
      return CommandKind::kIncr;
    case Command::kDecrement:
      return CommandKind::kDecr;
    case Command::kTouch:
      return CommandKind::kTouch;
    case Command::kFlush:
      return CommandKind::kFlush;
    case Command::kVersion:
      return CommandKind::kVersion;
    case Command::kStat:
      return CommandKind::kStats;
    case Command::kQuit:
    case Command::kNoop:
    case Command::kSaslList:
    case Command::kSaslAuth:
    case Command::kSaslStep:
      break;
  }
  return CommandKind::kOther;
}

void WriteError(ReplyBuffer& out, const Header& header, Status status) {
  const std::string_view text = StatusText(status);
  Reply reply = ReplyTo(header, status);
  reply.value_length = static_cast<uint32_t>(text.size());
  WriteHeader(out.Text(), reply);
  out.Text().append(text);
}

void Run(Session& session, const Request& request) {
  ReplyBuffer& out = *session.out;
  switch (request.opcode.command) {
    case Command::kGet:
      Get(session, request);
      return;
    case Command::kGetAndTouch:
      Touch(session, request, true);
      return;
    case Command::kTouch:
      Touch(session, request, false);
      return;
    case Command::kDelete:
      Delete(session, request);
      return;
    case Command::kIncrement:
    case Command::kDecrement:
      Arithmetic(session, request, request.opcode.command == Command::kIncrement);
      return;
    case Command::kQuit:
      session.quit = true;
      if (!request.opcode.quiet) WriteEmpty(out, request.header);
      return;
    case Command::kFlush:
      Flush(session, request);
      return;
    case Command::kNoop:
      WriteEmpty(out, request.header);
      return;
    case Command::kVersion:
      session.counters.Add(Counter::kCmdVersion);
      WriteValue(out, request.header, config::kVersionNumber);
      return;
    case Command::kStat:
      Stat(session, request);
      return;
    case Command::kSaslList:
      WriteValue(out, request.header, access::kPlainMechanism);
      return;
    case Command::kSaslAuth:
      Authenticate(session, request, request.value);
      return;
    case Command::kSaslStep:
      SaslStep(session, request);
      return;
    case Command::kSet:
    case Command::kAdd:
    case Command::kReplace:
    case Command::kAppend:
    case Command::kPrepend:
      break;
  }
  // Storage goes through BeginStorage; reaching here is a framing fault.
  WriteError(out, request.header, Status::kUnknownCommand);
}

bool BeginStorage(Session& session, const Request& request, PendingStore& pending) {
  const Command command = request.opcode.command;
  const bool with_flags = request.extras.size() == 8;
  const uint32_t flags = with_flags ? ReadUint32(request.extras.data()) : 0;
  const uint32_t value_length = request.header.ValueLength();
  if (ItemBytes(request.key.size(), value_length, flags) > kItemSizeLimit) {
    session.counters.Add(Counter::kStoreTooLarge);
    // A set that cannot store its value still ends the old one, as memcached does.
    if (command == Command::kSet) session.store.DeleteItem(request.key, store::Liveness::kLiveOnly);
    WriteError(*session.out, request.header, Status::kTooLarge);
    return false;
  }
  session.counters.Add(Counter::kCmdSet);
  store::PendingItem item = store::PendingItem::Make(request.key, value_length);
  if (!item) {
    session.counters.Add(Counter::kStoreNoMemory);
    WriteError(*session.out, request.header, Status::kOutOfMemory);
    return false;
  }
  pending.item = std::move(item);
  const platform::TDayTime expire = with_flags ? Expiry(ReadUint32(request.extras.data() + 4)) : 0;
  pending.request = {VerbOf(command, request.header.cas), expire, static_cast<int32_t>(flags), request.header.cas};
  pending.opcode = request.header.opcode;
  pending.opaque = request.header.opaque;
  pending.quiet = request.opcode.quiet;
  pending.command = command;
  pending.filled = 0;
  return true;
}

void FinishStorage(Session& session, PendingStore& pending) {
  uint64_t cas = 0;
  const store::McOutcome outcome = session.store.StoreMemcached(std::move(pending.item), pending.request, &cas);
  CountOutcome(session.counters, pending.request.verb, outcome);
  const Status status = StatusOf(pending.command, outcome);
  Header header;
  header.opcode = pending.opcode;
  header.opaque = pending.opaque;
  if (status != Status::kNoError) {
    WriteError(*session.out, header, status);
  } else if (!pending.quiet) {
    WriteEmpty(*session.out, header, cas);
  }
  pending.item = store::PendingItem();
}

}  // namespace karvel::protocol::memcached::binary
