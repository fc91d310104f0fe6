// libFuzzer target over the warm file's reader: any bytes, as a file read
// at start-up, into a small store. With the input's first byte odd, the
// checksums of its header and of every block are first made to hold, so
// that the fuzzer reaches the records behind them. The reader must never
// crash, never load more items than the file says it holds, and never leave
// the store holding more than it loaded.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "store/item_store.h"
#include "warm/checksum.h"
#include "warm/load.h"
#include "warm/warm_format.h"

namespace {

using karvel::fuzz::Fail;
namespace warm = karvel::warm;

class MemorySource : public warm::Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  std::optional<size_t> ReadAt(uint64_t offset, char* buffer, size_t length) const override {
    if (offset >= bytes_.size()) return size_t{0};
    const std::string_view part = bytes_.substr(static_cast<size_t>(offset), length);
    std::memcpy(buffer, part.data(), part.size());
    return part.size();
  }

 private:
  std::string_view bytes_;
};

void PutCrc(std::string& file, size_t at, uint32_t crc) {
  for (size_t i = 0; i < 4; ++i) file[at + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
}

uint32_t GetU32(const std::string& file, size_t at) {
  uint32_t value = 0;
  for (size_t i = 4; i-- > 0;) value = value << 8 | static_cast<unsigned char>(file[at + i]);
  return value;
}

// The header's checksum, then each block's payload and header checksums,
// as far as whole blocks go.
void SealChecksums(std::string& file) {
  if (file.size() < warm::kHeaderSize) return;
  PutCrc(file, warm::kHeaderSize - 4, warm::Crc32c(std::string_view(file).substr(0, warm::kHeaderSize - 4)));
  size_t at = warm::kHeaderSize;
  while (file.size() - at >= warm::kBlockHeaderSize) {
    const size_t payload = GetU32(file, at + 4);
    if (file.size() - at - warm::kBlockHeaderSize < payload) return;
    PutCrc(file, at + 16, warm::Crc32c(std::string_view(file).substr(at + warm::kBlockHeaderSize, payload)));
    PutCrc(file, at + 20, warm::Crc32c(std::string_view(file).substr(at, 20)));
    at += warm::kBlockHeaderSize + payload;
  }
}

// A moment on the store's clock; the file's save time is a Unix second apart.
karvel::platform::TDayTime FixedNow() { return 45000.5; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0) SealChecksums(file);
  karvel::store::ItemStore store(FixedNow, karvel::store::StoreShape{2, 16});
  const MemorySource source(file);
  const warm::LoadClock clock{1700000000, FixedNow()};
  const warm::LoadOutcome outcome = warm::LoadSnapshot(store, source, clock, 1, [](uint64_t, uint64_t) {});
  warm::FileHeader header;
  const bool header_holds = !warm::DecodeHeader(std::string_view(file).substr(0, warm::kHeaderSize), header);
  if (!header_holds && outcome.loaded != 0) Fail("items loaded from a file whose header does not hold", file);
  if (store.Stats().curr_items > outcome.loaded) Fail("the store holds more than was loaded", file);
  if (outcome.loaded + outcome.dropped_limit > file.size() / warm::kRecordHeaderSize) {
    Fail("more records than the file has room for", file);
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  karvel::fuzz::SilenceLogs();
  return 0;
}
