// The warm file's CRC-32C: the processor's instruction and the tables give
// the same bits for every length and alignment, the published check value
// holds, and a checksum continued over parts equals the one over the whole.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "warm/checksum.h"

namespace karvel::warm {
namespace {

TEST(WarmChecksum, KnownValues) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32cByTables("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(""), 0u);
  EXPECT_EQ(Crc32c(std::string(32, '\0')), 0x8A9136AAu);
}

TEST(WarmChecksum, InstructionAndTablesAgreeAtEveryLengthAndAlignment) {
  if (!HasCrc32cInstruction()) GTEST_SKIP() << "no CRC32 instruction on this processor";
  std::mt19937 random(7);
  std::string bytes(4096 + 16, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  for (size_t start = 0; start < 8; ++start) {
    for (const size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 63u, 64u, 65u, 255u, 1000u, 4096u}) {
      const std::string_view part(bytes.data() + start, length);
      ASSERT_EQ(Crc32cByInstruction(part), Crc32cByTables(part)) << start << " " << length;
      ASSERT_EQ(Crc32cByInstruction(part, 0x12345678), Crc32cByTables(part, 0x12345678)) << start << " " << length;
    }
  }
}

TEST(WarmChecksum, ContinuedOverPartsEqualsWhole) {
  const std::string whole = "the warm file's block payload, written in two parts";
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    const std::string_view view(whole);
    ASSERT_EQ(Crc32c(view.substr(cut), Crc32c(view.substr(0, cut))), Crc32c(view)) << cut;
  }
}

}  // namespace
}  // namespace karvel::warm
