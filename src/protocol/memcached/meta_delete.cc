// md: deletes, or with I invalidates (the item stays, stale, with a new cas
// and its win re-armed; T gives it a new TTL). C deletes or invalidates only
// an item of that cas.
#include <string>

#include "protocol/memcached/command_line.h"
#include "protocol/memcached/meta_commands.h"
#include "protocol/memcached/meta_request.h"

namespace karvel::protocol::memcached {
namespace {

using stats::Counter;

// An invalidation marks the item stale under the shard's lock, where its
// cas is compared too.
DeletionOutcome Invalidate(Context& context, const MetaRequest& request) {
  bool other_cas = false;
  const store::LookupStatus status =
      context.store.EditItem(request.key, [&](const store::ItemValue& item, store::ItemEdit& edit) {
        other_cas = request.cas && *request.cas != item.cas;
        if (other_cas) return;
        edit.marks.stale = true;
        edit.marks.win_taken = false;
        edit.renew_cas = true;
      });
  if (status != store::LookupStatus::kOk) return DeletionOutcome::kNotFound;
  if (other_cas) return DeletionOutcome::kExists;
  // The touch keeps the cas the invalidation gave.
  if (request.ttl) context.store.TouchItem(request.key, Expiry(*request.ttl), store::Liveness::kLiveOnly);
  return DeletionOutcome::kDeleted;
}

// C0 names no cas any item has: the item stays.
DeletionOutcome Delete(Context& context, const MetaRequest& request) {
  if (request.Has('I')) return Invalidate(context, request);
  if (request.cas && *request.cas == store::kAnyCas) {
    const bool live = context.store.FindItem(request.key) == store::LookupStatus::kOk;
    return live ? DeletionOutcome::kExists : DeletionOutcome::kNotFound;
  }
  return DeleteItem(context.store, request.key, request.cas.value_or(store::kAnyCas));
}

}  // namespace

After MetaDelete(Context& context, std::string_view line) {
  MetaRequest request;
  if (!ReadMetaLine(MetaCommand::kDelete, line, request, *context.out)) return After::kNextLine;
  context.counters.Add(Counter::kCmdDelete);
  const DeletionOutcome deleted = Delete(context, request);
  if (deleted != DeletionOutcome::kExists) {
    context.counters.Add(deleted == DeletionOutcome::kDeleted ? Counter::kDeleteHits : Counter::kDeleteMisses);
  }
  if (deleted == DeletionOutcome::kDeleted && request.Quiet()) return After::kNextLine;
  std::string& text = context.out->Text();
  text.append(deleted == DeletionOutcome::kDeleted ? "HD" : deleted == DeletionOutcome::kNotFound ? "NF" : "EX");
  AppendReturnFlags(text, request, "kO", nullptr);
  text.append("\r\n");
  return After::kNextLine;
}

}  // namespace karvel::protocol::memcached
