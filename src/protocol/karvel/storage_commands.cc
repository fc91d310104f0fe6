/*
 * Handles a storage command in two halves around its data block. StorageCommand reads the line,
 * deals with the key's present item and fills the pending store; CompleteStore later hands the
 * finished item to the store and writes the reply. A refusal in the first half replies at once and
 * leaves the pending store inactive, so the conversation goes on reading command lines.
 */
#include "log/console_log.h"
#include "protocol/karvel/commands.h"

namespace karvel::protocol {
namespace {

using stats::Counter;

// Outcomes without a case of their own count as refused.
Counter CountOf(store::StoreOutcome outcome) {
  switch (outcome) {
    case store::StoreOutcome::kStored:
      return Counter::kStoreStored;
    case store::StoreOutcome::kNoMemory:
      return Counter::kStoreNoMemory;
    case store::StoreOutcome::kTooLarge:
      return Counter::kStoreTooLarge;
    default:
      return Counter::kStoreRefused;
  }
}

struct Way {
  store::LookupStatus status;  // the key's status before the command
  bool refused;                // the command goes no further
};

// Removes what stands in the command's way. For set and cas any item of the
// key goes, so one delete does the lookup's work too.
Way ClearTheWay(CommandContext& context, StorageVerb verb, std::string_view key) {
  if (verb == StorageVerb::kSet) {
    // This happens before any data arrives, so the old item is gone even if the new one is never
    // stored.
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
  const Expiry expiry = ParseExpiry(NextWord(rest));
  if (expiry.trapped) log::ConsoleLine(TrapMessage(*expiry.trapped));
  const int32_t count = ParseNumber(NextWord(rest), 0);

  context.counters.Add(Counter::kCmdSet);
  const Way way = ClearTheWay(context, verb, key);
  if (way.refused) {
    context.counters.Add(Counter::kStoreRefused);
    context.out->WriteLine("NOT_STORED");
    return;
  }
  // A negative count is refused like a count of 0.
  PendingStore& pending = context.pending;
  // The count is tested first, so the cast sees only positive numbers.
  if (count <= 0 || !pending.block.Start(key, static_cast<uint32_t>(count))) {
    pending.block.Clear();
    context.counters.Add(count <= 0 ? Counter::kStoreRefused : Counter::kStoreNoMemory);
    context.out->WriteLine("NOT_STORED");
    return;
  }
  // A replace is not refused when the key is absent or expired: it then stores a new item.
  const bool in_place = verb == StorageVerb::kReplace && way.status == store::LookupStatus::kOk;
  pending.kind = in_place ? PendingStore::Kind::kReplaceInPlace : PendingStore::Kind::kNewItem;
  // The key was free when add looked it up, but another connection may fill it while the block
  // arrives, so the store checks again.
  pending.condition = verb == StorageVerb::kAdd ? store::Condition::kIfAbsent : store::Condition::kAlways;
  // flags_text is only a view, so its characters are copied to outlast the line.
  pending.flags_text.assign(flags_text.data(), flags_text.size());
  pending.expiry = expiry.when;
}

void CompleteStore(CommandContext& context) {
  PendingStore& pending = context.pending;
  const PendingStore::Kind kind = pending.kind;
  const store::Condition condition = pending.condition;
  const int32_t flags = ParseNumber(pending.flags_text, 0);
  const platform::TDayTime expiry = pending.expiry;
  // Finish must come before Clear, which would free the collected bytes.
  store::PendingItem item = pending.block.Finish();
  pending.Clear();
  if (!item) {
    context.counters.Add(Counter::kStoreNoMemory);
    context.out->WriteLine("NOT_STORED");
    return;
  }
  // Replacing in place passes on neither the flags nor the expiry of the command line.
  const store::StoreOutcome outcome = kind == PendingStore::Kind::kReplaceInPlace
                                          ? context.store.ReplaceValue(std::move(item))
                                          : context.store.Store(std::move(item), {condition, expiry, flags});
  context.counters.Add(CountOf(outcome));
  context.out->WriteLine(outcome == store::StoreOutcome::kStored ? "STORED" : "NOT_STORED");
}

}  // namespace karvel::protocol
