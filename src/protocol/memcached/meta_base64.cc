/*
 * Turns base64 text into bytes and back, in groups of four characters and three bytes that pass
 * through a 24-bit integer. Decoding looks characters up in a table built at compile time from the
 * same alphabet that encoding indexes. A failed decode may already have written earlier groups to
 * out.
 */
#include "protocol/memcached/meta_base64.h"

#include <array>
#include <cstdint>

namespace karvel::protocol::memcached {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kNotInAlphabet = -1;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::optional<size_t> DecodeBase64(std::string_view text, char* out) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // At most two padding characters are counted, so any other = is looked up as a digit below and
  // fails: in A=== the second character is refused.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  size_t written = 0;
  for (size_t at = 0; at < text.size(); at += 4) {
    uint32_t bits = 0;
    const bool last = at + 4 == text.size();
    const size_t digits = last ? 4 - padding : 4;
    for (size_t i = 0; i < 4; ++i) {
      int8_t value = 0;
      if (i < digits) {
        value = kDecode[static_cast<unsigned char>(text[at + i])];
        if (value == kNotInAlphabet) return std::nullopt;
      }
      bits = bits << 6 | static_cast<uint32_t>(value);
    }
    // TWE= has three digits, hence two bytes, taken from bits 16 and 8: Ma.
    const size_t bytes = digits - 1;
    for (size_t i = 0; i < bytes; ++i) out[written++] = static_cast<char>(bits >> (16 - 8 * i) & 0xff);
  }
  return written;
}

void AppendBase64(std::string& text, std::string_view bytes) {
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t count = bytes.size() - at < 3 ? bytes.size() - at : 3;
    uint32_t bits = 0;
    for (size_t i = 0; i < 3; ++i) {
      bits = bits << 8 | (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    }
    // count bytes fill count + 1 digits: the single byte M gives T, Q and two padding characters.
    for (size_t i = 0; i < 4; ++i) text.push_back(i <= count ? kAlphabet[bits >> (18 - 6 * i) & 0x3f] : '=');
  }
}

}  // namespace karvel::protocol::memcached
