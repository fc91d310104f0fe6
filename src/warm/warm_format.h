// The warm file's format: karvel's own, versioned, little-endian, of logical
// records (an item's fields), never the store's memory layout. Owns the
// layout of the header, of a block's header and of a record, their encoding
// and their checked decoding. Called by warm/save (writing), warm/load and
// the fuzz target (reading). Pure functions; thread-safe.
//
//   header  64 bytes: "KARVELWF", version, header size, save time, pending
//           flush time, records, blocks, highest cas, CRC-32C of the rest
//   block   24 bytes: "KWBK", payload size, records, rank, payload CRC-32C,
//           CRC-32C of the block header; then the payload: its records
//   record  key length, state (use count, probation, fetched, stale, win),
//           flags, value size, cas, expiry and last access (UTC Unix
//           seconds, 0 for no expiry), then key and value bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/item.h"

namespace karvel::warm {

inline constexpr uint32_t kFormatVersion = 1;
inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kBlockHeaderSize = 24;
inline constexpr size_t kRecordHeaderSize = 34;
// Blocks stay small, so that a save's buffers and a load's stay small too;
// a record larger than this gets a block of its own.
inline constexpr size_t kBlockTarget = size_t{256} * 1024;
// Items are grouped into blocks by how much they are used (0 the least),
// so that a smaller memory limit can load the most used first.
inline constexpr unsigned kRanks = 8;

struct FileHeader {
  uint32_t version = kFormatVersion;
  int64_t saved_at = 0;          // UTC Unix seconds
  int64_t pending_flush_at = 0;  // a delayed flush_all's moment; 0: none
  uint64_t records = 0;
  uint64_t blocks = 0;
  uint64_t highest_cas = 0;
};

struct BlockHeader {
  uint32_t payload_size = 0;
  uint32_t records = 0;
  uint8_t rank = 0;
  uint32_t payload_crc = 0;
};

// One item as the file keeps it; key and value point into the bytes it was
// read from.
struct FileRecord {
  std::string_view key;
  std::string_view value;
  int32_t flags = 0;
  uint64_t cas = 0;
  int64_t expire_at = 0;    // UTC Unix seconds; 0 never
  int64_t accessed_at = 0;  // UTC Unix seconds
  uint8_t use_count = 0;
  bool on_probation = false;
  store::ItemMarks marks;
};

unsigned RankOf(uint8_t use_count, bool on_probation);

std::string EncodeHeader(const FileHeader& header);
// Why the header is refused, or nothing: kHeaderSize bytes are expected.
std::optional<std::string> DecodeHeader(std::string_view bytes, FileHeader& header);

std::string EncodeBlockHeader(const BlockHeader& block);
std::optional<std::string> DecodeBlockHeader(std::string_view bytes, BlockHeader& block);

size_t RecordSize(const FileRecord& record);
void AppendRecord(const FileRecord& record, std::string& out);
// The record without its value bytes, which the caller writes after it.
void AppendRecordHead(const FileRecord& record, std::string& out);
// Reads the record at *offset of a payload and moves the offset past it;
// false when the bytes there do not hold a whole, sound record.
bool ReadRecord(std::string_view payload, size_t& offset, FileRecord& record);

}  // namespace karvel::warm
