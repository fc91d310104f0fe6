/*
 * Turns a binary header's 24 bytes into a Header and a Reply back into 24 bytes, and decides
 * whether a request's lengths suit its opcode. The conversation calls ReadHeader first, then
 * FindOpcode with the opcode byte, then CheckFraming with both results, before it takes any of the
 * body. The shapes CheckFraming compares against come from one constant table, reached through an
 * index built at compile time. No state changes at run time, so calls depend on nothing but their
 * arguments.
 */
#include "protocol/memcached/binary_packet.h"

#include <array>
#include <cstring>

#include "protocol/memcached/parser.h"

namespace karvel::protocol::memcached::binary {
namespace {

// The opcode's fields are filled by position: name, command, quiet, echo_key, extras,
// extras_alternative, key, value. The two bools and the two lengths sit side by side, so a swapped
// pair in a row still compiles.
struct Entry {
  uint8_t code;
  Opcode opcode;
};

constexpr KeyRule kKey = KeyRule::kRequired;
constexpr KeyRule kNoKey = KeyRule::kNone;

// Every opcode memcached 1.6.18 serves; the numbers are the protocol's.
constexpr Entry kEntries[] = {
    {0x00, {"get", Command::kGet, false, false, 0, 0, kKey, ValueRule::kNone}},
    {0x09, {"getq", Command::kGet, true, false, 0, 0, kKey, ValueRule::kNone}},
    {0x0c, {"getk", Command::kGet, false, true, 0, 0, kKey, ValueRule::kNone}},
    {0x0d, {"getkq", Command::kGet, true, true, 0, 0, kKey, ValueRule::kNone}},
    {0x01, {"set", Command::kSet, false, false, 8, 8, kKey, ValueRule::kData}},
    {0x11, {"setq", Command::kSet, true, false, 8, 8, kKey, ValueRule::kData}},
    {0x02, {"add", Command::kAdd, false, false, 8, 8, kKey, ValueRule::kData}},
    {0x12, {"addq", Command::kAdd, true, false, 8, 8, kKey, ValueRule::kData}},
    {0x03, {"replace", Command::kReplace, false, false, 8, 8, kKey, ValueRule::kData}},
    {0x13, {"replaceq", Command::kReplace, true, false, 8, 8, kKey, ValueRule::kData}},
    {0x0e, {"append", Command::kAppend, false, false, 0, 0, kKey, ValueRule::kData}},
    {0x19, {"appendq", Command::kAppend, true, false, 0, 0, kKey, ValueRule::kData}},
    {0x0f, {"prepend", Command::kPrepend, false, false, 0, 0, kKey, ValueRule::kData}},
    {0x1a, {"prependq", Command::kPrepend, true, false, 0, 0, kKey, ValueRule::kData}},
    {0x04, {"delete", Command::kDelete, false, false, 0, 0, kKey, ValueRule::kNone}},
    {0x14, {"deleteq", Command::kDelete, true, false, 0, 0, kKey, ValueRule::kNone}},
    {0x05, {"increment", Command::kIncrement, false, false, 20, 20, kKey, ValueRule::kNone}},
    {0x15, {"incrementq", Command::kIncrement, true, false, 20, 20, kKey, ValueRule::kNone}},
    {0x06, {"decrement", Command::kDecrement, false, false, 20, 20, kKey, ValueRule::kNone}},
    {0x16, {"decrementq", Command::kDecrement, true, false, 20, 20, kKey, ValueRule::kNone}},
    {0x1c, {"touch", Command::kTouch, false, false, 4, 4, kKey, ValueRule::kNone}},
    {0x1d, {"gat", Command::kGetAndTouch, false, false, 4, 4, kKey, ValueRule::kNone}},
    {0x1e, {"gatq", Command::kGetAndTouch, true, false, 4, 4, kKey, ValueRule::kNone}},
    {0x23, {"gatk", Command::kGetAndTouch, false, true, 4, 4, kKey, ValueRule::kNone}},
    {0x24, {"gatkq", Command::kGetAndTouch, true, true, 4, 4, kKey, ValueRule::kNone}},
    {0x07, {"quit", Command::kQuit, false, false, 0, 0, kNoKey, ValueRule::kNone}},
    {0x17, {"quitq", Command::kQuit, true, false, 0, 0, kNoKey, ValueRule::kNone}},
    {0x08, {"flush", Command::kFlush, false, false, 0, 4, kNoKey, ValueRule::kNone}},
    {0x18, {"flushq", Command::kFlush, true, false, 0, 4, kNoKey, ValueRule::kNone}},
    {0x0a, {"noop", Command::kNoop, false, false, 0, 0, kNoKey, ValueRule::kNone}},
    {0x0b, {"version", Command::kVersion, false, false, 0, 0, kNoKey, ValueRule::kNone}},
    {0x10, {"stat", Command::kStat, false, false, 0, 0, KeyRule::kOptional, ValueRule::kIgnored}},
    {0x20, {"sasl_list_mechs", Command::kSaslList, false, false, 0, 0, kNoKey, ValueRule::kNone}},
    {0x21, {"sasl_auth", Command::kSaslAuth, false, false, 0, 0, kKey, ValueRule::kData}},
    {0x22, {"sasl_step", Command::kSaslStep, false, false, 0, 0, kKey, ValueRule::kData}},
};

// Can't be a real position while the table has at most 255 rows; a row at index 255 would read as
// absent.
constexpr uint8_t kNoEntry = 0xff;

// Opcode byte to its index in kEntries.
constexpr std::array<uint8_t, 256> kIndex = [] {
  std::array<uint8_t, 256> index{};
  // Without the fill, absent opcodes would keep index 0 and be served as the first row, get.
  index.fill(kNoEntry);
  // Code 0x09 stands in the second row, so index[0x09] becomes 1. If two rows shared a code, the
  // later one would win without any error.
  for (size_t i = 0; i < std::size(kEntries); ++i) index[kEntries[i].code] = static_cast<uint8_t>(i);
  return index;
}();

}  // namespace

// There is no default case, so a compiler that checks switches over enums can point out a status
// added without a text. kOutOfMemory leaves the switch for the last return, which also serves a
// value outside the enum.
std::string_view StatusText(Status status) {
  switch (status) {
    case Status::kNoError:
    case Status::kAuthContinue:
      return {};
    case Status::kKeyNotFound:
      return "Not found";
    case Status::kKeyExists:
      return "Data exists for key.";
    case Status::kTooLarge:
      return "Too large.";
    case Status::kInvalidArguments:
      return "Invalid arguments";
    case Status::kNotStored:
      return "Not stored.";
    case Status::kNonNumeric:
      return "Non-numeric server-side value for incr or decr";
    case Status::kAuthError:
      return "Auth failure.";
    case Status::kUnknownCommand:
      return "Unknown command";
    case Status::kOutOfMemory:
      break;
  }
  return "Out of memory allocating item";
}

uint32_t ReadUint32(const char* bytes) {
  uint32_t value = 0;
  // The cast matters where char is signed: a byte of 0x80 would otherwise widen to 0xffffff80 and
  // overwrite the higher bytes already gathered. Bytes 00 00 01 02 give 258.
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

// The first half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t ReadUint64(const char* bytes) { return (uint64_t{ReadUint32(bytes)} << 32) | ReadUint32(bytes + 4); }

// Shifts, unlike a copy of the value's memory, give the same bytes on hosts of either byte order:
// 258 goes out as 00 00 01 02.
void AppendUint32(std::string& out, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  out.append(bytes, sizeof(bytes));
}

void AppendUint64(std::string& out, uint64_t value) {
  AppendUint32(out, static_cast<uint32_t>(value >> 32));
  AppendUint32(out, static_cast<uint32_t>(value));
}

// The caller must have all 24 bytes at hand. Nothing is judged here: a wrong magic or impossible
// lengths are returned as they came, and the conversation checks the magic before it looks at
// anything else.
Header ReadHeader(const char* bytes) {
  Header header;
  header.magic = static_cast<uint8_t>(bytes[0]);
  header.opcode = static_cast<uint8_t>(bytes[1]);
  header.key_length = static_cast<uint16_t>((static_cast<uint8_t>(bytes[2]) << 8) | static_cast<uint8_t>(bytes[3]));
  header.extras_length = static_cast<uint8_t>(bytes[4]);
  // Data type (byte 5) and vbucket (bytes 6 and 7) mean nothing to a server
  // of one node.
  header.body_length = ReadUint32(bytes + 8);
  header.opaque = ReadUint32(bytes + 12);
  header.cas = ReadUint64(bytes + 16);
  return header;
}

// Appends 8 + 4 + 4 + 8 = 24 bytes and nothing of the body. The extras, key and value must follow
// in that order, with exactly the lengths given in the reply, or the client loses its place in the
// stream.
void WriteHeader(std::string& out, const Reply& reply) {
  const auto status = static_cast<uint16_t>(reply.status);
  const char start[8] = {static_cast<char>(kResponseMagic),        static_cast<char>(reply.opcode),
                         static_cast<char>(reply.key_length >> 8), static_cast<char>(reply.key_length),
                         static_cast<char>(reply.extras_length),   0,
                         static_cast<char>(status >> 8),           static_cast<char>(status)};
  out.append(start, sizeof(start));
  // The body length covers all three parts: 4 bytes of extras, a key of 3 and a value of 10 give
  // 17.
  AppendUint32(out, uint32_t{reply.extras_length} + reply.key_length + reply.value_length);
  AppendUint32(out, reply.opaque);
  AppendUint64(out, reply.cas);
}

// The pointer leads into the constant table, so it stays valid for the program's life and the
// conversation can hold it across reads.
const Opcode* FindOpcode(uint8_t opcode) {
  const uint8_t index = kIndex[opcode];
  return index == kNoEntry ? nullptr : &kEntries[index].opcode;
}

Status CheckFraming(const Header& header, const Opcode* opcode) {
  // Must come first, because ValueLength subtracts unsigned numbers: a body of 5 with 8 bytes of
  // extras and a key of 3 would give a value of 4294967290 bytes.
  if (header.body_length < header.FrontLength()) return Status::kUnknownCommand;
  if (opcode == nullptr) return Status::kNoError;
  // Either length will do: flush takes 0 or 4, but not 2. Opcodes with a single length name it
  // twice, as an alternative left at 0 would let a set without extras pass.
  const bool extras_fit = header.extras_length == opcode->extras || header.extras_length == opcode->extras_alternative;
  const bool key_fits = opcode->key == KeyRule::kOptional ||
                        (opcode->key == KeyRule::kRequired ? header.key_length > 0 : header.key_length == 0);
  // A get with a key of 7 and a body of 10 leaves 3 bytes of value, which its rule refuses.
  const bool value_fits = opcode->value != ValueRule::kNone || header.ValueLength() == 0;
  if (!extras_fit || !key_fits || !value_fits || header.key_length > kMaxKeyLength) return Status::kInvalidArguments;
  return Status::kNoError;
}

}  // namespace karvel::protocol::memcached::binary
