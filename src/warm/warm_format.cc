/*
 * Turns the two headers and the records into bytes and back one field at a time, lowest byte
 * first, so that neither struct padding nor the machine's byte order reaches the file. Each header
 * ends in a CRC-32C of the bytes before it, and its decoder checks length, magic and checksum
 * before it hands out a field. Records have no checksum: the block header carries one for the
 * whole payload, which DecodeBlockHeader passes on for the caller to compare, while ReadRecord
 * checks only bounds and field values.
 */
#include "warm/warm_format.h"

#include <algorithm>

#include "warm/checksum.h"

namespace karvel::warm {
namespace {

constexpr std::string_view kFileMagic = "KARVELWF";
constexpr std::string_view kBlockMagic = "KWBK";

// The state byte holds the use count, 0 to 3, in its low two bits and one flag in each bit above.
// Use count 2, on probation and fetched gives 0x02 | 0x04 | 0x08 = 0x0E.
constexpr uint8_t kUseBits = 0x03;
constexpr uint8_t kProbationBit = 0x04;
constexpr uint8_t kFetchedBit = 0x08;
constexpr uint8_t kStaleBit = 0x10;
constexpr uint8_t kWinBit = 0x20;
// ReadRecord refuses a record with a bit outside this mask, so a new state bit has to be added
// here too.
constexpr uint8_t kKnownStateBits = kUseBits | kProbationBit | kFetchedBit | kStaleBit | kWinBit;

template <class Number>
void PutAt(char* out, Number value) {
  auto bits = static_cast<uint64_t>(value);
  for (size_t i = 0; i < sizeof(Number); ++i, bits >>= 8) out[i] = static_cast<char>(bits & 0xFF);
}

template <class Number>
void Put(std::string& out, Number value) {
  char bytes[sizeof(Number)];
  PutAt(bytes, value);
  out.append(bytes, sizeof(Number));
}

// Checks no bounds: the caller makes sure that sizeof(Number) bytes follow `at`. The cast to
// unsigned char keeps a byte above 0x7F from spreading its sign over the higher bits. Bytes 2C 01
// 00 00 give 300.
template <class Number>
Number Get(std::string_view bytes, size_t at) {
  uint64_t bits = 0;
  for (size_t i = sizeof(Number); i-- > 0;) bits = bits << 8 | static_cast<unsigned char>(bytes[at + i]);
  return static_cast<Number>(bits);
}

// The checksum is computed before Put appends it, so it covers all bytes so far and must be the
// encoder's last field.
void SealWithCrc(std::string& out) { Put<uint32_t>(out, Crc32c(out)); }

// Needs at least four bytes, or the subtraction wraps, and exactly the sealed bytes, since the CRC
// is looked for at their end.
bool CrcHolds(std::string_view bytes) {
  const size_t body = bytes.size() - sizeof(uint32_t);
  return Crc32c(bytes.substr(0, body)) == Get<uint32_t>(bytes, body);
}

}  // namespace

// Use count decides first and probation splits equals: use 2 gives 4 on probation and 5 off it.
// Counts above 3 are held at 3, so the highest rank is 7, below kRanks.
unsigned RankOf(uint8_t use_count, bool on_probation) {
  const unsigned use = use_count > kUseBits ? kUseBits : use_count;
  return use * 2 + (on_probation ? 0 : 1);
}

std::string EncodeHeader(const FileHeader& header) {
  std::string out(kFileMagic);
  Put<uint32_t>(out, header.version);
  Put<uint32_t>(out, kHeaderSize);
  Put<int64_t>(out, header.saved_at);
  Put<int64_t>(out, header.pending_flush_at);
  Put<uint64_t>(out, header.records);
  Put<uint64_t>(out, header.blocks);
  Put<uint64_t>(out, header.highest_cas);
  // Four zero bytes under the checksum bring the header to kHeaderSize: 8 + 2*4 + 5*8 + 4 + 4 =
  // 64.
  Put<uint32_t>(out, 0);
  SealWithCrc(out);
  return out;
}

std::optional<std::string> DecodeHeader(std::string_view bytes, FileHeader& header) {
  if (bytes.empty()) return "empty file";
  // Compares only as many bytes as there are, so a file cut after "KARV" is called truncated and
  // not foreign.
  const size_t shown = std::min(bytes.size(), kFileMagic.size());
  if (bytes.substr(0, shown) != kFileMagic.substr(0, shown)) return "not a warm file";
  if (bytes.size() < kHeaderSize) return "truncated header";
  const uint32_t version = Get<uint32_t>(bytes, 8);
  // Comes before the version test, so that a damaged version field is reported as damage. `header`
  // is written only once every check has passed.
  if (!CrcHolds(bytes.substr(0, kHeaderSize))) return "header checksum does not match";
  if (version != kFormatVersion) {
    return "format version " + std::to_string(version) + ", this karvel reads " + std::to_string(kFormatVersion);
  }
  if (Get<uint32_t>(bytes, 12) != kHeaderSize) return "header size does not match";
  header.version = version;
  header.saved_at = Get<int64_t>(bytes, 16);
  header.pending_flush_at = Get<int64_t>(bytes, 24);
  header.records = Get<uint64_t>(bytes, 32);
  header.blocks = Get<uint64_t>(bytes, 40);
  header.highest_cas = Get<uint64_t>(bytes, 48);
  return std::nullopt;
}

std::string EncodeBlockHeader(const BlockHeader& block) {
  std::string out(kBlockMagic);
  Put<uint32_t>(out, block.payload_size);
  Put<uint32_t>(out, block.records);
  Put<uint8_t>(out, block.rank);
  // Three zero bytes put the payload's CRC at offset 16, where DecodeBlockHeader reads it.
  Put<uint8_t>(out, 0);
  Put<uint16_t>(out, 0);
  Put<uint32_t>(out, block.payload_crc);
  SealWithCrc(out);
  return out;
}

std::optional<std::string> DecodeBlockHeader(std::string_view bytes, BlockHeader& block) {
  if (bytes.size() < kBlockHeaderSize) return "truncated block header";
  bytes = bytes.substr(0, kBlockHeaderSize);
  if (!bytes.starts_with(kBlockMagic)) return "block header not found";
  if (!CrcHolds(bytes)) return "block header checksum does not match";
  block.payload_size = Get<uint32_t>(bytes, 4);
  block.records = Get<uint32_t>(bytes, 8);
  block.rank = Get<uint8_t>(bytes, 12);
  block.payload_crc = Get<uint32_t>(bytes, 16);
  // A matching checksum does not bound the rank, hence this test. It follows the assignments, so a
  // refused block may leave `block` changed.
  if (block.rank >= kRanks) return "block rank out of range";
  return std::nullopt;
}

size_t RecordSize(const FileRecord& record) { return kRecordHeaderSize + record.key.size() + record.value.size(); }

void AppendRecordHead(const FileRecord& record, std::string& out) {
  uint8_t state = record.use_count > kUseBits ? kUseBits : record.use_count;
  if (record.on_probation) state |= kProbationBit;
  if (record.marks.fetched) state |= kFetchedBit;
  if (record.marks.stale) state |= kStaleBit;
  if (record.marks.win_taken) state |= kWinBit;
  // Built whole and appended once: a save encodes millions of these.
  char head[kRecordHeaderSize];
  // The length has one byte, so a key must be 1 to 255 bytes long; ReadRecord refuses 0.
  PutAt<uint8_t>(head, static_cast<uint8_t>(record.key.size()));
  PutAt<uint8_t>(head + 1, state);
  PutAt<int32_t>(head + 2, record.flags);
  PutAt<uint32_t>(head + 6, static_cast<uint32_t>(record.value.size()));
  PutAt<uint64_t>(head + 10, record.cas);
  PutAt<int64_t>(head + 18, record.expire_at);
  PutAt<int64_t>(head + 26, record.accessed_at);
  out.append(head, kRecordHeaderSize);
  out.append(record.key);
}

void AppendRecord(const FileRecord& record, std::string& out) {
  AppendRecordHead(record, out);
  out.append(record.value);
}

// Expects offset to be at most payload.size(). On success a 3-byte key and a 5-byte value move it
// by 34 + 3 + 5 = 42; on false it stays, though `record` may be partly filled. Key and value are
// views into the payload, which must outlive them.
bool ReadRecord(std::string_view payload, size_t& offset, FileRecord& record) {
  if (payload.size() - offset < kRecordHeaderSize) return false;
  const std::string_view head = payload.substr(offset, kRecordHeaderSize);
  const size_t key_size = Get<uint8_t>(head, 0);
  const uint8_t state = Get<uint8_t>(head, 1);
  const uint32_t value_size = Get<uint32_t>(head, 6);
  if (key_size == 0 || (state & ~kKnownStateBits) != 0) return false;
  const size_t rest = payload.size() - offset - kRecordHeaderSize;
  // Subtracting instead of adding the sizes avoids overflow, and the first test keeps rest -
  // key_size from wrapping. With 10 bytes left and a 4-byte key, a value of 7 is refused.
  if (key_size > rest || value_size > rest - key_size) return false;
  record.flags = Get<int32_t>(head, 2);
  record.cas = Get<uint64_t>(head, 10);
  if (record.cas == 0) return false;
  record.expire_at = Get<int64_t>(head, 18);
  record.accessed_at = Get<int64_t>(head, 26);
  record.use_count = state & kUseBits;
  record.on_probation = (state & kProbationBit) != 0;
  record.marks = store::ItemMarks{(state & kFetchedBit) != 0, (state & kStaleBit) != 0, (state & kWinBit) != 0};
  record.key = payload.substr(offset + kRecordHeaderSize, key_size);
  record.value = payload.substr(offset + kRecordHeaderSize + key_size, value_size);
  offset += kRecordHeaderSize + key_size + value_size;
  return true;
}

}  // namespace karvel::warm
