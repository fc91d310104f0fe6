// md: deletes, or with I invalidates (the item stays, stale, with a new cas
// and its win re-armed; T gives it a new TTL). C deletes or invalidates only
// an item of that cas.
#include <string>

#include "protocol/memcached/meta_commands.h"
#include "protocol/memcached/meta_request.h"

namespace karvel::protocol::memcached {
namespace {

using stats::Counter;

enum class Deleted { kDone, kMissing, kOtherCas };

Deleted Delete(Context& context, const MetaRequest& request) {
  const bool invalidate = request.Has('I');
  if (!invalidate && !request.cas) {
    const bool deleted = context.store.DeleteItem(request.key, store::Liveness::kLiveOnly) == store::LookupStatus::kOk;
    return deleted ? Deleted::kDone : Deleted::kMissing;
  }
  bool other_cas = false;
  const store::LookupStatus status =
      context.store.EditItem(request.key, [&](const store::ItemValue& item, store::ItemEdit& edit) {
        other_cas = request.cas && *request.cas != item.cas;
        if (other_cas) return;
        if (!invalidate) {
          edit.remove = true;
          return;
        }
        edit.marks.stale = true;
        edit.marks.win_taken = false;
        edit.renew_cas = true;
      });
  if (status != store::LookupStatus::kOk) return Deleted::kMissing;
  if (other_cas) return Deleted::kOtherCas;
  // The touch keeps the cas the invalidation gave.
  if (invalidate && request.ttl) {
    context.store.TouchItem(request.key, MetaExpiry(*request.ttl), store::Liveness::kLiveOnly);
  }
  return Deleted::kDone;
}

}  // namespace

After MetaDelete(Context& context, std::string_view line) {
  MetaRequest request;
  if (!ReadMetaLine(MetaCommand::kDelete, line, request, *context.out)) return After::kNextLine;
  context.counters.Add(Counter::kCmdDelete);
  const Deleted deleted = Delete(context, request);
  if (deleted != Deleted::kOtherCas) {
    context.counters.Add(deleted == Deleted::kDone ? Counter::kDeleteHits : Counter::kDeleteMisses);
  }
  if (deleted == Deleted::kDone && request.Quiet()) return After::kNextLine;
  std::string& text = context.out->Text();
  text.append(deleted == Deleted::kDone ? "HD" : deleted == Deleted::kMissing ? "NF" : "EX");
  AppendReturnFlags(text, request, "kO", nullptr);
  text.append("\r\n");
  return After::kNextLine;
}

}  // namespace karvel::protocol::memcached
