#include "protocol/reply_buffer.h"

namespace karvel::protocol {

void ReplyBuffer::StartPiece() {
  if (!pieces_.empty()) before_last_ += PieceSize(pieces_.back());
  pieces_.emplace_back();
}

std::string& ReplyBuffer::Text() {
  if (pieces_.empty() || pieces_.back().value) StartPiece();
  return pieces_.back().text;
}

void ReplyBuffer::AppendShared(store::SharedValue value) {
  StartPiece();
  pieces_.back().value = std::move(value);
}

// The last piece may be text still growing through Text(), so its size is
// read now; every earlier piece is counted in before_last_.
size_t ReplyBuffer::Size() const {
  if (pieces_.empty()) return 0;
  return before_last_ + PieceSize(pieces_.back()) - consumed_;
}

size_t ReplyBuffer::PieceSize(const Piece& piece) {
  return piece.value ? piece.value.Bytes().size() : piece.text.size();
}

size_t ReplyBuffer::Ranges(platform::ByteRange* ranges, size_t max_ranges) const {
  size_t count = 0;
  size_t skip = first_skip_;
  for (size_t i = first_; i < pieces_.size() && count < max_ranges; ++i) {
    const Piece& piece = pieces_[i];
    const std::string_view bytes = piece.value ? piece.value.Bytes() : std::string_view(piece.text);
    if (bytes.size() > skip) ranges[count++] = {bytes.data() + skip, bytes.size() - skip};
    skip = 0;
  }
  return count;
}

void ReplyBuffer::Consume(size_t count) {
  consumed_ += count;
  while (count > 0 && first_ < pieces_.size()) {
    const size_t left = PieceSize(pieces_[first_]) - first_skip_;
    if (count < left) {
      first_skip_ += count;
      return;
    }
    count -= left;
    // A sent value lets go of its item at once.
    pieces_[first_].value = store::SharedValue();
    ++first_;
    first_skip_ = 0;
  }
  if (first_ == pieces_.size()) Clear(true);
}

void ReplyBuffer::Clear(bool keep_capacity) {
  if (!keep_capacity || pieces_.empty()) {
    std::vector<Piece>().swap(pieces_);
  } else {
    // The first text piece keeps its capacity for the next replies.
    pieces_.resize(1);
    pieces_[0].value = store::SharedValue();
    pieces_[0].text.clear();
  }
  first_ = 0;
  first_skip_ = 0;
  before_last_ = 0;
  consumed_ = 0;
}

void ReplyBuffer::TakeUnsent(ReplyBuffer& from) {
  Clear(false);
  const size_t unsent = from.Size();
  pieces_.reserve(from.pieces_.size() - from.first_);
  for (size_t i = from.first_; i < from.pieces_.size(); ++i) pieces_.push_back(std::move(from.pieces_[i]));
  // A value already partly sent goes on from where it stopped, still from
  // the item's memory.
  first_skip_ = from.first_skip_;
  consumed_ = first_skip_;
  before_last_ = unsent + first_skip_ - PieceSize(pieces_.back());
  from.Clear(true);
}

}  // namespace karvel::protocol
