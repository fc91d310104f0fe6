// Collects command lines one character at a time by the protocol's line
// rules: a line ends at its first CR LF or CR CR (LF alone ends nothing), the
// line-end state carries over from one line to the next, and a line that
// reaches 4095 characters is cut there. The CR and LF characters stay part of
// the line. Owned by one connection's command loop.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace karvel::protocol {

class LineCollector {
 public:
  static constexpr size_t kMaxLine = 4095;

  // Appends one character; true when it completes the line.
  bool Add(char c) {
    line_[length_++] = c;
    if (c == '\r' || c == '\n') {
      if (state_ == LineEnd::kCr) return true;
      state_ = c == '\r' ? LineEnd::kCr : LineEnd::kLf;
    } else {
      state_ = LineEnd::kNone;
    }
    return length_ == kMaxLine;
  }

  // Starts a new line; the line-end state is kept on purpose.
  void StartLine() { length_ = 0; }

  // The collected characters, CR and LF included.
  std::string_view Line() const { return {line_.data(), length_}; }

  // The line's text: everything before its first zero byte.
  std::string_view Text() const {
    const std::string_view line = Line();
    return line.substr(0, line.find('\0'));
  }

 private:
  enum class LineEnd { kNone, kCr, kLf };
  std::array<char, kMaxLine + 1> line_{};
  size_t length_ = 0;
  LineEnd state_ = LineEnd::kNone;
};

}  // namespace karvel::protocol
