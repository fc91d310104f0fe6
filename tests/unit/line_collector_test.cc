/*
 * Checks where LineCollector cuts a byte stream into lines, and that the cuts do not depend on how
 * the bytes arrive. LinesInPieces acts as the caller, with Scan first, then Complete and StartLine
 * for a finished line or Keep for an unfinished one. Lines repeats that with several piece sizes
 * and demands equal results.
 */
#include "protocol/karvel/line_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace karvel::protocol {
namespace {

// Feeds bytes through one collector in pieces of the given size and gives
// every completed line; the framing must not depend on how bytes arrive.
std::vector<std::string> LinesInPieces(const std::string& bytes, size_t piece) {
  LineCollector collector;
  std::vector<std::string> lines;
  for (size_t start = 0; start < bytes.size(); start += piece) {
    const char* data = bytes.data() + start;
    size_t size = std::min(piece, bytes.size() - start);
    // A piece may hold several lines, and Scan stops at the end of each, so the rest is scanned
    // again.
    while (size > 0) {
      bool complete = false;
      const size_t used = collector.Scan(data, size, complete);
      if (complete) {
        // The line is copied into a string before StartLine makes the collector ready for the next
        // one.
        lines.emplace_back(collector.Complete(data, used));
        collector.StartLine();
      } else {
        EXPECT_TRUE(collector.Keep(data, used));
      }
      data += used;
      size -= used;
    }
  }
  // Bytes kept without a line end are left out, which is why "a\nb\n" gives no lines.
  return lines;
}

std::vector<std::string> Lines(const std::string& bytes) {
  const std::vector<std::string> whole = LinesInPieces(bytes, bytes.size() + 1);
  for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
    EXPECT_EQ(LinesInPieces(bytes, piece), whole) << "pieces of " << piece;
  }
  return whole;
}

struct FramingCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
};

TEST(LineCollector, FramesLinesByTheLineRules) {
  // The last CR or LF still counts after a line has ended: in "a\r\n\r\n" the second CR ends a
  // line by itself, and so does the LF after it. An ordinary character clears this, so the LF in
  // "b\n" ends nothing.
  const FramingCase cases[] = {
      {"CR LF ends a line", "version\r\n", {"version\r\n"}},
      {"CR CR ends a line", "a\r\r", {"a\r\r"}},
      {"LF alone ends nothing", "a\nb\n", {}},
      {"LF run ends at CR then LF", "get a\nget b\r\n", {"get a\nget b\r\n"}},
      {"LF then CR sets CR, next LF ends", "a\n\r\n", {"a\n\r\n"}},
      {"lone CR after a line is a line", "a\r\n\r", {"a\r\n", "\r"}},
      {"LF after a line is a line", "a\r\n\n", {"a\r\n", "\n"}},
      {"CR LF after a line gives two lines", "a\r\n\r\n", {"a\r\n", "\r", "\n"}},
      {"state resets on an ordinary char", "a\r\nb\n", {"a\r\n"}},
      {"zero bytes are kept", std::string("a\0b\r\n", 5), {std::string("a\0b\r\n", 5)}},
  };
  for (const FramingCase& c : cases) EXPECT_EQ(Lines(c.bytes), c.lines) << c.name;
}

TEST(LineCollector, CutsLongLinesAt4095) {
  const std::string line(5000, 'x');
  const std::vector<std::string> lines = Lines(line + "\r\n");
  // 5000 = 4095 + 905: the cut piece has no line end of its own, and the remainder comes out as a
  // second line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(4095, 'x'));
  EXPECT_EQ(lines[1], std::string(905, 'x') + "\r\n");
}

TEST(LineCollector, TextEndsAtTheFirstZeroByte) {
  // The length of 10 is given because the literal would otherwise stop at its zero byte.
  EXPECT_EQ(LineCollector::Text(std::string_view("ver\0sion\r\n", 10)), "ver");
}

TEST(LineCollector, APartialLineIsWhatCameSoFar) {
  LineCollector collector;
  // Starts as true so that the check below proves Scan clears it.
  bool complete = true;
  EXPECT_EQ(collector.Scan("get a", 5, complete), 5u);
  EXPECT_FALSE(complete);
  ASSERT_TRUE(collector.Keep("get a", 5));
  EXPECT_EQ(collector.Partial(), "get a");
  collector.StartLine();
  EXPECT_EQ(collector.Partial(), "");
}

}  // namespace
}  // namespace karvel::protocol
