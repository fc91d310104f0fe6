// Collects command lines by the protocol's line rules: a line ends at its
// first CR LF or CR CR (LF alone ends nothing), the line-end state carries
// over from one line to the next, and a line that reaches 4095 characters is
// cut there. The CR and LF characters stay part of the line. Lines are found
// in place in the bytes that arrived; only the start of a line still waiting
// for its end is kept, in a buffer that exists just while it waits. Owned by
// one conversation.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace karvel::protocol {

class LineCollector {
 public:
  static constexpr size_t kMaxLine = 4095;

  // Looks for the end of the current line in data. Gives how many bytes of
  // data belong to the line; complete tells whether they end it.
  size_t Scan(const char* data, size_t size, bool& complete) {
    size_t length = kept_length_;
    for (size_t i = 0; i < size; ++i) {
      ++length;
      const char c = data[i];
      if (c == '\r' || c == '\n') {
        if (state_ == LineEnd::kCr) return Found(i, complete);
        state_ = c == '\r' ? LineEnd::kCr : LineEnd::kLf;
      } else {
        state_ = LineEnd::kNone;
      }
      if (length == kMaxLine) return Found(i, complete);
    }
    complete = false;
    return size;
  }

  // Keeps the start of a line that Scan found incomplete; false when no
  // memory could be had for it.
  bool Keep(const char* data, size_t size);

  // The whole line once Scan found its end in data[0, size): the kept start
  // joined with those bytes. Valid until the next call.
  std::string_view Complete(const char* data, size_t size);

  // The line so far, when waiting ends before its end arrived.
  std::string_view Partial() const { return {kept_.get(), kept_length_}; }

  // Starts a new line; the line-end state is kept on purpose. The buffer of a
  // kept start is given back, so a waiting connection holds none.
  void StartLine() {
    kept_.reset();
    kept_length_ = 0;
  }

  // A line's text: everything before its first zero byte.
  static std::string_view Text(std::string_view line) { return line.substr(0, line.find('\0')); }

 private:
  enum class LineEnd { kNone, kCr, kLf };

  static size_t Found(size_t index, bool& complete) {
    complete = true;
    return index + 1;
  }

  std::unique_ptr<char[]> kept_;
  size_t kept_length_ = 0;
  LineEnd state_ = LineEnd::kNone;
};

}  // namespace karvel::protocol
