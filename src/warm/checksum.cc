/*
 * Computes CRC-32C eight bytes at a time, then the remaining bytes singly, with the SSE4.2
 * instruction where the processor has it and with look-up tables otherwise. Both ways must agree
 * on every input, since the choice depends on the machine. Each inverts the running value on entry
 * and on exit, so the checksum of one piece, passed as `previous`, carries on over the next.
 */
#include "warm/checksum.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace karvel::warm {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// tables[k][b]: the remainder of byte b followed by k zero bytes, so that
// eight bytes fold in with eight look-ups and no loop over bits.
constexpr Tables MakeTables() {
  Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? kPolynomial : 0);
    tables[0][b] = crc;
  }
  for (size_t k = 1; k < 8; ++k) {
    // One more zero byte moves the remainder on by a byte: its low byte goes through tables[0],
    // the rest shifts down.
    for (size_t b = 0; b < 256; ++b) tables[k][b] = (tables[k - 1][b] >> 8) ^ tables[0][tables[k - 1][b] & 0xFF];
  }
  return tables;
}

constexpr Tables kTables = MakeTables();

// Widened before shifting: an unsigned char would promote to int, which a high byte shifted by 24
// can overflow.
uint32_t Byte(const unsigned char* p, size_t i) { return p[i]; }

using Crc32cFunction = uint32_t (*)(std::string_view, uint32_t);

// The check must come first: a processor without SSE4.2 faults on the instruction.
Crc32cFunction FastestCrc32c() { return HasCrc32cInstruction() ? Crc32cByInstruction : Crc32cByTables; }

}  // namespace

uint32_t Crc32cByTables(std::string_view bytes, uint32_t previous) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  uint32_t crc = ~previous;
  while (left >= 8) {
    // The running value is 32 bits wide, so it mixes into the first four bytes only; byte 0 has
    // seven bytes after it, hence table 7.
    const uint32_t low = crc ^ (Byte(p, 0) | Byte(p, 1) << 8 | Byte(p, 2) << 16 | Byte(p, 3) << 24);
    crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
          kTables[4][low >> 24] ^ kTables[3][Byte(p, 4)] ^ kTables[2][Byte(p, 5)] ^ kTables[1][Byte(p, 6)] ^
          kTables[0][Byte(p, 7)];
    p += 8;
    left -= 8;
  }
  while (left-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

#if defined(__x86_64__)

bool HasCrc32cInstruction() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}

// The instruction folds in eight bytes (read as little-endian, as the
// tables above do) per step, with the same reflected polynomial.
__attribute__((target("sse4.2"))) uint32_t Crc32cByInstruction(std::string_view bytes, uint32_t previous) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  uint64_t crc = ~previous;
  while (left >= 8) {
    uint64_t word = 0;
    // Copied because p may not be aligned for a 64-bit read.
    std::memcpy(&word, p, sizeof word);
    crc = _mm_crc32_u64(crc, word);
    p += 8;
    left -= 8;
  }
  auto crc32 = static_cast<uint32_t>(crc);
  while (left-- > 0) crc32 = _mm_crc32_u8(crc32, static_cast<unsigned char>(*p++));
  return ~crc32;
}

#else

bool HasCrc32cInstruction() { return false; }

uint32_t Crc32cByInstruction(std::string_view bytes, uint32_t previous) { return Crc32cByTables(bytes, previous); }

#endif

uint32_t Crc32c(std::string_view bytes, uint32_t previous) {
  // Chosen once, at the first call; the language makes this initialization thread-safe.
  static const Crc32cFunction fastest = FastestCrc32c();
  return fastest(bytes, previous);
}

}  // namespace karvel::warm
