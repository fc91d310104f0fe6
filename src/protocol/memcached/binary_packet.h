// memcached's binary protocol on the wire: the 24-byte packet header, the
// opcodes with the shape of request each one takes, and the status codes
// with the texts memcached sends with them. Pure functions and tables; read
// by the binary conversation and its commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace karvel::protocol::memcached::binary {

inline constexpr size_t kHeaderSize = 24;
inline constexpr uint8_t kRequestMagic = 0x80;
inline constexpr uint8_t kResponseMagic = 0x81;

enum class Status : uint16_t {
  kNoError = 0x0000,
  kKeyNotFound = 0x0001,
  kKeyExists = 0x0002,
  kTooLarge = 0x0003,
  kInvalidArguments = 0x0004,
  kNotStored = 0x0005,
  kNonNumeric = 0x0006,
  kAuthError = 0x0020,
  kAuthContinue = 0x0021,
  kUnknownCommand = 0x0081,
  kOutOfMemory = 0x0082,
};

// The text an error reply carries as its value; empty for kNoError and
// kAuthContinue.
std::string_view StatusText(Status status);

// A request header as it came, numbers in host order.
struct Header {
  uint8_t magic = 0;
  uint8_t opcode = 0;
  uint16_t key_length = 0;
  uint8_t extras_length = 0;
  uint32_t body_length = 0;
  uint32_t opaque = 0;
  uint64_t cas = 0;

  // Extras and key together; never more than the body in a header that
  // passed CheckFraming.
  uint32_t FrontLength() const { return uint32_t{extras_length} + key_length; }
  uint32_t ValueLength() const { return body_length - FrontLength(); }
};

// Reads kHeaderSize bytes.
Header ReadHeader(const char* bytes);

// Appends a response header.
struct Reply {
  uint8_t opcode;
  Status status;
  uint32_t opaque;
  uint64_t cas = 0;
  uint16_t key_length = 0;
  uint8_t extras_length = 0;
  uint32_t value_length = 0;
};
void WriteHeader(std::string& out, const Reply& reply);

// Big-endian numbers of the extras and of counter replies.
uint32_t ReadUint32(const char* bytes);
uint64_t ReadUint64(const char* bytes);
void AppendUint32(std::string& out, uint32_t value);
void AppendUint64(std::string& out, uint64_t value);

enum class Command {
  kGet,
  kSet,
  kAdd,
  kReplace,
  kAppend,
  kPrepend,
  kDelete,
  kIncrement,
  kDecrement,
  kTouch,
  kGetAndTouch,
  kQuit,
  kFlush,
  kNoop,
  kVersion,
  kStat,
  kSaslList,
  kSaslAuth,
  kSaslStep,
};

// What a request's body holds beyond its extras.
enum class KeyRule : uint8_t { kNone, kRequired, kOptional };
enum class ValueRule : uint8_t {
  kNone,     // a value is an invalid request
  kData,     // an item's data (storage) or a SASL message
  kIgnored,  // read and dropped (stat)
};

struct Opcode {
  std::string_view name;  // what a channel log at level 6 records
  Command command;
  bool quiet = false;              // the reply is sent only when it is news
  bool echo_key = false;           // GetK and GATK forms: the key goes back, on a miss too
  uint8_t extras = 0;              // the extras length it takes
  uint8_t extras_alternative = 0;  // a second length it takes (flush: 0 or 4)
  KeyRule key = KeyRule::kNone;
  ValueRule value = ValueRule::kNone;
};

// nullptr for an opcode memcached does not serve.
const Opcode* FindOpcode(uint8_t opcode);

// How a header's lengths fit its opcode: kNoError, kUnknownCommand (the
// body is shorter than extras and key: nothing more can be framed), or
// kInvalidArguments (an extras length, key or value the opcode does not
// take, or a key longer than the dialect's). Both errors end the
// connection. opcode may be nullptr (unknown): then only the body is
// checked.
Status CheckFraming(const Header& header, const Opcode* opcode);

}  // namespace karvel::protocol::memcached::binary
