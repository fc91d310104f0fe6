/*
 * Builds the VALUE line in the reply buffer, then either copies the value and its line end behind
 * it or keeps a share of the item for Finish to append.
 */
#include "protocol/value_writer.h"

#include <string>

#include "text/number_text.h"

namespace karvel::protocol {

void ValueWriter::operator()(const store::ItemValue& item) {
  std::string& text = out_.Text();
  text.append("VALUE ");
  text.append(key_);
  text.push_back(' ');
  if (line_.flags_unsigned) {
    text::AppendDecimal(text, static_cast<uint32_t>(item.flags));
  } else {
    text::AppendDecimal(text, item.flags);
  }
  text.push_back(' ');
  text::AppendDecimal(text, item.value.size());
  if (line_.with_cas) {
    text.push_back(' ');
    text::AppendDecimal(text, item.cas);
  }
  text.append("\r\n");
  body_.Write(out_, item);
}

void ValueBody::Write(ReplyBuffer& out, const store::ItemValue& item) {
  if (item.value.size() >= store::kShareableValueSize) {
    shared_ = item.Share();
    // An empty share falls through to the copy, so the value is still sent and Finish then adds
    // nothing.
    if (shared_) return;
  }
  std::string& text = out.Text();
  text.append(item.value);
  text.append("\r\n");
}

void ValueBody::Finish(ReplyBuffer& out) {
  if (!shared_) return;
  out.AppendShared(std::move(shared_));
  out.Write("\r\n");
}

}  // namespace karvel::protocol
