#include "protocol/line_collector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace karvel::protocol {
namespace {

// Feeds bytes through one collector and gives every completed line.
std::vector<std::string> Lines(const std::string& bytes) {
  LineCollector collector;
  std::vector<std::string> lines;
  for (char c : bytes) {
    if (collector.Add(c)) {
      lines.emplace_back(collector.Line());
      collector.StartLine();
    }
  }
  return lines;
}

struct FramingCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
};

TEST(LineCollector, FramesLinesByTheLineRules) {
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
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(4095, 'x'));
  EXPECT_EQ(lines[1], std::string(905, 'x') + "\r\n");
}

TEST(LineCollector, TextEndsAtTheFirstZeroByte) {
  LineCollector collector;
  for (char c : std::string("ver\0sion\r\n", 10)) collector.Add(c);
  EXPECT_EQ(collector.Text(), "ver");
}

}  // namespace
}  // namespace karvel::protocol
