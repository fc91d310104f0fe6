// me: what the store knows of an item, without counting as a fetch; and mn,
// the no-op that ends a batch of quiet commands.
#include <string>

#include "protocol/memcached/meta_commands.h"
#include "protocol/memcached/meta_request.h"
#include "store/size_classes.h"
#include "text/number_text.h"

namespace karvel::protocol::memcached {
namespace {

template <class Number>
void AppendField(std::string& text, std::string_view name, Number number) {
  text.append(name);
  text::AppendDecimal(text, number);
}

}  // namespace

// exp is the remaining TTL negated, as memcached writes it; cls and size
// are karvel's own: the item's size class (store/size_classes) and what the
// allocator holds for the item.
After MetaDebug(Context& context, std::string_view line) {
  MetaRequest request;
  if (!ReadMetaLine(MetaCommand::kDebug, line, request, *context.out)) return After::kNextLine;
  std::string& text = context.out->Text();
  const store::LookupStatus status =
      context.store.EditItem(request.key, [&](const store::ItemValue& item, store::ItemEdit&) {
        text.append("ME ");
        text.append(request.key_token);
        const std::optional<int64_t> left = SecondsLeft(item.expire);
        AppendField(text, " exp=", left ? -*left : -1);
        AppendField(text, " la=", item.idle_seconds);
        AppendField(text, " cas=", item.cas);
        text.append(item.marks.fetched ? " fetch=yes" : " fetch=no");
        AppendField(text, " cls=", store::SizeClassNumber(item));
        AppendField(text, " size=", item.footprint);
        text.append("\r\n");
      });
  if (status != store::LookupStatus::kOk) context.out->WriteLine("EN");
  return After::kNextLine;
}

After MetaNoOp(Context& context) {
  context.out->WriteLine("MN");
  return After::kNextLine;
}

}  // namespace karvel::protocol::memcached
