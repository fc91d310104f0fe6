/*
 * Executes framed binary requests and writes their reply packets into the session's buffer. Run
 * dispatches the requests that need no item data to one handler each; a handler works on the
 * store, adds to the counters and builds its reply from ReplyTo, which carries the request's
 * opcode and opaque over. Storage takes another path: BeginStorage checks the sizes and prepares
 * an item, the caller fills it, and FinishStorage stores it and replies. Session carries the login
 * state, the pending SASL step and the quit flag from one request to the next.
 */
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
#include "protocol/memcached/item_limits.h"
#include "protocol/memcached/parser.h"
#include "protocol/memcached/stats.h"
#include "protocol/memcached/store_rules.h"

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
  // Zero is memcached's "does not expire" and is passed on as 0 instead of being added to the
  // current time.
  if (exptime == 0) return 0;
  const int64_t unix_now = platform::UnixTimeSeconds();
  // Values that fit a signed 32-bit number share the text protocol's rule in ExpiryTime; larger
  // ones would turn negative in the cast, so they are worked out below.
  if (exptime <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return ExpiryTime(static_cast<int32_t>(exptime), platform::Now(), unix_now);
  }
  // Widened to 64 bits before subtracting so that the difference keeps its sign. With exptime
  // 2147483648 and a clock at 2147397248 it is 86400 seconds, one day from now.
  const auto seconds_from_now = static_cast<double>(int64_t{exptime} - unix_now);
  return platform::Now() + seconds_from_now / platform::kSecondsPerDay;
}

// Clients match replies to requests by the opaque value, so each reply header starts from here;
// callers then set the lengths and cas they need before WriteHeader.
Reply ReplyTo(const Header& header, Status status = Status::kNoError) {
  return Reply{.opcode = header.opcode, .status = status, .opaque = header.opaque};
}

// FinishStorage is the caller that passes a cas, the one of the item just stored; the others leave
// it 0.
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

  // Called by the store on a hit. The header announces the whole value length even when the value
  // itself is left for Finish, so nothing else may be written to the buffer between this call and
  // Finish.
  void operator()(const store::ItemValue& item) {
    const std::string_view key = request_.opcode.echo_key ? request_.key : std::string_view();
    Reply reply = ReplyTo(request_.header);
    reply.cas = item.cas;
    reply.extras_length = 4;
    reply.key_length = static_cast<uint16_t>(key.size());
    reply.value_length = with_value_ ? static_cast<uint32_t>(item.value.size()) : 0;
    std::string& text = out_.Text();
    WriteHeader(text, reply);
    // The flags are the four extras bytes announced above; the order extras, key, value is fixed
    // by the packet format.
    AppendUint32(text, static_cast<uint32_t>(item.flags));
    text.append(key);
    if (!with_value_) return;
    // Sharing spares copying a large value while the item is being read. If Share yields nothing,
    // control falls through to the copy below, so the body still matches the announced length.
    if (item.value.size() >= store::kShareableValueSize) {
      shared_ = item.Share();
      if (shared_) return;
    }
    text.append(item.value);
  }

  // To be called once the store call has returned and before any other output. It does nothing
  // after a miss or when the value was copied.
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
  // The status is still "not found", but the body is the key, which lets a client tell which of
  // several keys was missing.
  Reply reply = ReplyTo(request.header, Status::kKeyNotFound);
  reply.key_length = static_cast<uint16_t>(request.key.size());
  WriteHeader(out.Text(), reply);
  out.Text().append(request.key);
}

// The hit's reply is written by the writer during GetItem, so only a failed lookup needs an answer
// afterwards. Quiet forms still answer their hits, since the writer does not look at that flag.
void Get(Session& session, const Request& request) {
  HitWriter writer(*session.out, request, true);
  const store::LookupStatus status = session.store.GetItem(request.key, writer);
  writer.Finish();
  CountRetrieval(session.store, session.counters, request.key, false, status);
  if (status != store::LookupStatus::kOk) WriteMiss(*session.out, request);
}

// GAT answers as Get does, and is counted as the text gat; touch answers
// with the flags alone, and is counted as the text touch.
void Touch(Session& session, const Request& request, bool with_value) {
  HitWriter writer(*session.out, request, with_value);
  const platform::TDayTime expire = Expiry(ReadUint32(request.extras.data()));
  const store::LookupStatus status = session.store.GetAndTouch(request.key, expire, writer);
  writer.Finish();
  if (with_value) {
    CountRetrieval(session.store, session.counters, request.key, true, status);
  } else {
    session.counters.Add(Counter::kCmdTouch);
    // Running out of memory is neither a hit nor a miss: the key was found but its expiry was not
    // changed, so the command alone is counted.
    if (status != store::LookupStatus::kNoMemory) {
      session.counters.Add(status == store::LookupStatus::kOk ? Counter::kTouchHits : Counter::kTouchMisses);
    }
  }
  switch (status) {
    case store::LookupStatus::kOk:
      return;
    case store::LookupStatus::kNoMemory:
      // The item is there but keeps its old expiry.
      WriteError(*session.out, request.header, Status::kOutOfMemory);
      return;
    case store::LookupStatus::kNoItem:
    case store::LookupStatus::kExpired:
      if (with_value) {
        WriteMiss(*session.out, request);
      } else {
        // Touch answers a miss with the status text and does not consult the quiet or key-echo
        // flags, unlike the branch above.
        WriteError(*session.out, request.header, Status::kKeyNotFound);
      }
      return;
  }
}

// ---- deletion and counting

void Delete(Session& session, const Request& request) {
  // Deletes under the cas of the header, where 0 asks for no comparison. Quiet suppresses the
  // success packet only; failures are answered either way.
  session.counters.Add(Counter::kCmdDelete);
  Status status = Status::kNoError;
  switch (DeleteItem(session.store, request.key, request.header.cas)) {
    case DeletionOutcome::kDeleted:
      break;
    case DeletionOutcome::kNotFound:
      status = Status::kKeyNotFound;
      break;
    case DeletionOutcome::kExists:
      status = Status::kKeyExists;
      break;
  }
  // A cas mismatch counts as a miss along with an absent key, because anything but a completed
  // deletion lands there.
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
  // The result travels as an 8-byte binary number, although the item itself holds decimal text.
  reply.value_length = 8;
  WriteHeader(session.out->Text(), reply);
  AppendUint64(session.out->Text(), number);
}

// A missing counter is created holding initial, unless told not to; kNotStored
// when another connection created the key first.
StorageOutcome CreateCounter(Session& session, const Request& request, uint64_t& cas) {
  // The 20 extras bytes are the delta at offset 0, the initial value at 8 and the expiration at
  // 16.
  const uint64_t initial = ReadUint64(request.extras.data() + 8);
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room here.
  char digits[24];
  const std::string_view text(
      digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), initial).ptr - digits));
  // The counter is stored as decimal text, an initial value of 5 as the single character "5", so
  // that the text protocol can read and count it too.
  store::PendingItem item = store::PendingItem::Make(request.key, static_cast<uint32_t>(text.size()));
  if (!item) return StorageOutcome::kNoMemory;
  std::copy(text.begin(), text.end(), item.Value());
  // Add, not set: if another connection has created the key since the failed count, its value must
  // survive, and the caller tries again.
  const StorageRequest create{StorageVerb::kAdd, Expiry(ReadUint32(request.extras.data() + 16)), 0, 0};
  return Store(session.store, std::move(item), create, &cas);
}

// Counts on an existing item, or creates it when it is missing and the request allows that. The
// loop closes the gap between the two steps: when a creation finds that the key has appeared, the
// next round counts on that item instead.
void Arithmetic(Session& session, const Request& request, bool increase) {
  session.counters.Add(increase ? Counter::kCmdIncr : Counter::kCmdDecr);
  const uint64_t delta = ReadUint64(request.extras.data());
  const bool may_create = ReadUint32(request.extras.data() + 16) != kDoNotCreate;
  // What is reported when no case below sets another status, including when all attempts were lost
  // to other connections.
  Status status = Status::kOutOfMemory;
  for (int attempt = 0; attempt < kCountAttempts; ++attempt) {
    uint64_t result = 0;
    uint64_t cas = 0;
    const ArithmeticOutcome counted =
        IncrDecr(session.store, increase, request.key, delta, result, request.header.cas, &cas);
    if (counted == ArithmeticOutcome::kDone) {
      session.counters.Add(increase ? Counter::kIncrHits : Counter::kDecrHits);
      WriteNumber(session, request, result, cas);
      return;
    }
    if (counted == ArithmeticOutcome::kNotANumber) status = Status::kNonNumeric;
    if (counted == ArithmeticOutcome::kExists) status = Status::kKeyExists;
    // Only a missing key goes on to creation; other failures would not change by repeating, so
    // they end the loop with the status set above.
    if (counted != ArithmeticOutcome::kNotFound) break;
    if (!may_create) {
      session.counters.Add(increase ? Counter::kIncrMisses : Counter::kDecrMisses);
      status = Status::kKeyNotFound;
      break;
    }
    const StorageOutcome created = CreateCounter(session, request, cas);
    if (created == StorageOutcome::kStored) {
      // A new counter answers with the initial value and the delta is not applied: initial 10 with
      // delta 3 replies 10. Neither a hit nor a miss is counted in this case.
      WriteNumber(session, request, ReadUint64(request.extras.data() + 8), cas);
      return;
    }
    // kNotStored means that another connection was first and leads to the next attempt; the other
    // failures are final.
    if (created != StorageOutcome::kNotStored) {
      status = created == StorageOutcome::kTooLarge ? Status::kTooLarge : Status::kOutOfMemory;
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
    // A zero delay must not go through Expiry, which would return 0 instead of the current time.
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
  // WriteStats produces text lines, so they are gathered in a local buffer first and converted
  // packet by packet. An unknown group fails before any packet has been written.
  ReplyBuffer lines;
  if (!WriteStats(request.key, session.store, session.item_limit, lines)) {
    WriteError(*session.out, request.header, Status::kKeyNotFound);
    return;
  }
  std::string_view text = lines.Text();
  std::string& out = session.out->Text();
  constexpr std::string_view kStat = "STAT ";
  // Each round removes one line from the front of the text, and the search then starts over on
  // what is left.
  for (size_t end = text.find("\r\n"); end != std::string_view::npos; end = text.find("\r\n")) {
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 2);
    // Skips lines that are not statistics, such as a closing END; the empty packet after the loop
    // takes its place.
    if (!line.starts_with(kStat)) continue;
    line.remove_prefix(kStat.size());
    const size_t space = line.find(' ');
    // Split at the first space only, so a value may contain spaces: "STAT pid 42" gives key "pid"
    // and value "42". Without a space the whole line is the name and the value is empty.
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
  // Cleared before anything is decided, so one continuation permits one step; a second step has to
  // begin with a new auth request.
  session.step_due = false;
  const bool plain = access::IsPlainMechanism(request.key);
  // Only the auth command may ask for a continuation. An empty message in a step goes on to the
  // password check instead of asking again.
  if (plain && message.empty() && request.opcode.command == Command::kSaslAuth) {
    session.authenticated = false;
    session.step_due = true;
    WriteHeader(session.out->Text(), ReplyTo(request.header, Status::kAuthContinue));
    return;
  }
  // Assigned from this attempt alone, so a failed attempt also ends an earlier login. The tests
  // run from left to right: the passwords are consulted only for the PLAIN mechanism and a message
  // within the length limit.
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
  // A step without a pending auth is refused here and counts as both a command and an error
  // itself, because Authenticate, which does the counting otherwise, is not reached. It also drops
  // an existing login.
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

// A cas on set, add or replace makes it a cas command; append and prepend
// only check theirs.
StorageVerb VerbOf(Command command, uint64_t cas) {
  switch (command) {
    case Command::kAppend:
      return StorageVerb::kAppend;
    case Command::kPrepend:
      return StorageVerb::kPrepend;
    case Command::kAdd:
      return cas != 0 ? StorageVerb::kCas : StorageVerb::kAdd;
    case Command::kReplace:
      return cas != 0 ? StorageVerb::kCas : StorageVerb::kReplace;
    default:
      // kSet arrives here. A set with cas 7 becomes a kCas request, and one with cas 0 stores
      // unconditionally.
      return cas != 0 ? StorageVerb::kCas : StorageVerb::kSet;
  }
}

// Translates a storage outcome into a status. The command is needed because the same outcome means
// different things: kNotStored says "key exists" for an add, "key not found" for a replace and
// "not stored" for an append or prepend.
Status StatusOf(Command command, StorageOutcome outcome) {
  const bool combines = command == Command::kAppend || command == Command::kPrepend;
  switch (outcome) {
    case StorageOutcome::kStored:
      return Status::kNoError;
    case StorageOutcome::kNotStored:
      if (command == Command::kAdd) return Status::kKeyExists;
      return combines ? Status::kNotStored : Status::kKeyNotFound;
    case StorageOutcome::kExists:
      return Status::kKeyExists;
    case StorageOutcome::kNotFound:
      return Status::kKeyNotFound;
    case StorageOutcome::kNoMemory:
      return Status::kOutOfMemory;
    case StorageOutcome::kTooLarge:
      break;
  }
  // An append or prepend past the memory limit.
  return combines ? Status::kNotStored : Status::kTooLarge;
}

// The text command whose latency kind a request takes; empty for those
// that have none (noop, SASL).
std::string_view TextWordOf(Command command, uint64_t cas) {
  switch (command) {
    case Command::kGet:
      return "get";
    case Command::kGetAndTouch:
      return "gat";
    case Command::kSet:
    case Command::kAdd:
    case Command::kReplace:
      // Add and replace have no word of their own here and are timed as set, or as cas when the
      // header carries one.
      return cas != 0 ? "cas" : "set";
    case Command::kAppend:
      return "append";
    case Command::kPrepend:
      return "prepend";
    case Command::kDelete:
      return "delete";
    case Command::kIncrement:
      return "incr";
    case Command::kDecrement:
      return "decr";
    case Command::kTouch:
      return "touch";
    case Command::kFlush:
      return "flush_all";
    case Command::kVersion:
      return "version";
    case Command::kStat:
      return "stats";
    case Command::kQuit:
      return "quit";
    case Command::kNoop:
    case Command::kSaslList:
    case Command::kSaslAuth:
    case Command::kSaslStep:
      break;
  }
  return {};
}

}  // namespace

// A null opcode is one that was not recognised; it is refused like the commands outside this list,
// noop and quit among them.
bool ServedUnauthenticated(const Opcode* opcode) {
  if (opcode == nullptr) return false;
  const Command command = opcode->command;
  return command == Command::kVersion || command == Command::kSaslList || command == Command::kSaslAuth ||
         command == Command::kSaslStep;
}

stats::CommandKind KindOf(const Opcode* opcode, const Header& header) {
  // Tested before the opcode is read. Noop and the SASL commands do have an opcode, but pass an
  // empty word to KindOfWord.
  if (opcode == nullptr) return stats::CommandKind::kOther;
  return KindOfWord(TextWordOf(opcode->command, header.cas));
}

// Writes without regard to quiet, so a caller whose command should stay silent must decide that
// before calling.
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
      // Only sets the flag; the connection is closed elsewhere, which leaves room for the reply
      // written next.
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

// Checks a storage request by its declared length, before any of its value is taken, and prepares
// the item to fill. On false the refusal is in the buffer and the caller must still read past the
// value to find the next packet.
bool BeginStorage(Session& session, const Request& request, PendingStore& pending) {
  const Command command = request.opcode.command;
  // Eight extras bytes hold the flags and then the expiration. Requests without them, as append
  // and prepend are in this protocol, use 0 for both.
  const bool with_flags = request.extras.size() == 8;
  const uint32_t flags = with_flags ? ReadUint32(request.extras.data()) : 0;
  const uint32_t value_length = request.header.ValueLength();
  const platform::TDayTime expire = with_flags ? Expiry(ReadUint32(request.extras.data() + 4)) : 0;
  // The flags change to signed for the store and back in HitWriter, which keeps their bits:
  // 0xFFFFFFFF is held as -1 and is sent as 0xFFFFFFFF again.
  pending.request = {VerbOf(command, request.header.cas), expire, static_cast<int32_t>(flags), request.header.cas};
  // VerbOf has already turned a set with a cas into kCas, so this records that the client sent a
  // set; add and replace with a cas leave it false.
  pending.request.set_with_cas = command == Command::kSet && request.header.cas != 0;
  pending.request.item_limit = session.item_limit;
  if (!FitsItemLimit(session.item_limit, request.key.size(), value_length, flags)) {
    session.counters.Add(Counter::kStoreTooLarge);
    RefuseSet(session.store, pending.request, request.key);
    WriteError(*session.out, request.header, Status::kTooLarge);
    return false;
  }
  // Placed after the limit check, so a request refused there raises the too-large figure but not
  // the one for its command.
  CountStorageCommand(session.counters, pending.request.verb);
  const StorageOutcome made = MakePendingItem(session.store, request.key, value_length, pending.request, pending.item);
  // kStored here means that the item was made and can be filled; nothing is in the store until
  // FinishStorage.
  if (made != StorageOutcome::kStored) {
    const bool too_large = made == StorageOutcome::kTooLarge;
    session.counters.Add(too_large ? Counter::kStoreTooLarge : Counter::kStoreNoMemory);
    RefuseSet(session.store, pending.request, request.key);
    WriteError(*session.out, request.header, too_large ? Status::kTooLarge : Status::kOutOfMemory);
    return false;
  }
  // Copied because the request holds references and views into the packet, while FinishStorage
  // gets only the pending state.
  pending.opcode = request.header.opcode;
  pending.opaque = request.header.opaque;
  pending.quiet = request.opcode.quiet;
  pending.command = command;
  // FinishStorage does not reset this count, so each new item has to start it from zero.
  pending.filled = 0;
  return true;
}

// Requires a BeginStorage that returned true and a completely filled item. Quiet hides success
// only; a failed store is answered in any case, so the client learns of it.
void FinishStorage(Session& session, PendingStore& pending) {
  uint64_t cas = 0;
  const StorageOutcome outcome = Store(session.store, std::move(pending.item), pending.request, &cas);
  CountStorageOutcome(session.counters, pending.request.verb, outcome);
  const Status status = StatusOf(pending.command, outcome);
  // Rebuilt with the two fields that ReplyTo reads; the original header is not kept.
  Header header;
  header.opcode = pending.opcode;
  header.opaque = pending.opaque;
  if (status != Status::kNoError) {
    WriteError(*session.out, header, status);
  } else if (!pending.quiet) {
    WriteEmpty(*session.out, header, cas);
  }
  // The item was moved into Store above; assigning a fresh one leaves pending in a known empty
  // state for the next request.
  pending.item = store::PendingItem();
}

}  // namespace karvel::protocol::memcached::binary
