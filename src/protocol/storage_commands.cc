#include "protocol/commands.h"

namespace karvel::protocol {
namespace {

struct Way {
  store::LookupStatus status;  // the key's status before the command
  bool refused;  // the command goes no further
};

// Removes what stands in the command's way. For set and cas any item of the
// key goes, so one delete does the lookup's work too.
Way ClearTheWay(CommandContext& context, StorageVerb verb, std::string_view key) {
  if (verb == StorageVerb::kSet) {
    return {context.store.DeleteItem(key), false};
  }
  const store::LookupStatus status = context.store.FindItem(key);
  if (verb == StorageVerb::kAdd && status == store::LookupStatus::kOk) return {status, true};
  if (status == store::LookupStatus::kExpired) context.store.DeleteItem(key);
  return {status, false};
}

}  // namespace

void StorageCommand(CommandContext& context, StorageVerb verb, RestOfLine rest) {
  const std::string_view key = NextWord(rest);
  const std::string_view flags_text = NextWord(rest);
  const platform::TDayTime expiry = ParseExpiry(NextWord(rest));
  const int32_t count = ParseNumber(NextWord(rest), 0);

  const Way way = ClearTheWay(context, verb, key);
  if (way.refused) {
    context.out->WriteLine("NOT_STORED");
    return;
  }
  // A negative count is refused like a count of 0.
  PendingStore& pending = context.pending;
  if (count <= 0 || !pending.block.Start(key, static_cast<uint32_t>(count))) {
    pending.block.Clear();
    context.out->WriteLine("NOT_STORED");
    return;
  }
  const bool in_place = verb == StorageVerb::kReplace && way.status == store::LookupStatus::kOk;
  pending.kind = in_place ? PendingStore::Kind::kReplaceInPlace : PendingStore::Kind::kNewItem;
  pending.mode = verb == StorageVerb::kAdd ? store::StoreMode::kUnlessLive : store::StoreMode::kReplaceAny;
  pending.flags_text.assign(flags_text.data(), flags_text.size());
  pending.expiry = expiry;
}

void CompleteStore(CommandContext& context) {
  PendingStore& pending = context.pending;
  const PendingStore::Kind kind = pending.kind;
  const store::StoreMode mode = pending.mode;
  const int32_t flags = ParseNumber(pending.flags_text, 0);
  const platform::TDayTime expiry = pending.expiry;
  store::PendingItem item = pending.block.Finish();
  pending.Clear();
  if (!item) {
    context.out->WriteLine("NOT_STORED");
    return;
  }
  const store::McOutcome outcome = kind == PendingStore::Kind::kReplaceInPlace
                                       ? context.store.ReplaceItemData(std::move(item))
                                       : context.store.AddItem(std::move(item), expiry, flags, mode);
  context.out->WriteLine(outcome == store::McOutcome::kStored ? "STORED" : "NOT_STORED");
}

}  // namespace karvel::protocol
