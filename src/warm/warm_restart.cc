/*
 * Takes the warm file through a stop and the next start. LoadAtStart clears leftovers, checks and
 * loads the file, then moves it off its name: PutAsideLoaded after a good load, Unusable after a
 * refusal. At the stop PrepareSaveInPause may leave an open file in a static, which SaveAtEnd
 * hands to the save. Callers get no result: a failed load or save ends as a report line, and the
 * process goes on.
 */
#include "warm/warm_restart.h"

#include <cstdio>
#include <memory>

#include "log/console_log.h"
#include "platform/clock.h"
#include "platform/snapshot_files.h"
#include "platform/threads.h"
#include "stats/warm_figures.h"
#include "text/cut_text.h"
#include "warm/load.h"
#include "warm/parallel.h"
#include "warm/save.h"

namespace karvel::warm {
namespace {

// Keeps a reference to the handle, so the handle must outlive it. The size is fixed at
// construction: bytes added to the file later are not read.
class FileSource : public Source {
 public:
  FileSource(const platform::FileHandle& file, uint64_t size) : file_(file), size_(size) {}
  uint64_t Size() const override { return size_; }
  std::optional<size_t> ReadAt(uint64_t offset, char* buffer, size_t length) const override {
    // Also keeps size_ - offset below from wrapping. With size 100, a read of 64 bytes at 90 is
    // cut to 10.
    if (offset >= size_) return size_t{0};
    return platform::ReadAt(file_, offset, buffer, static_cast<size_t>(std::min<uint64_t>(length, size_ - offset)));
  }
  void WillNeed(uint64_t offset, uint64_t length) const override { platform::AdviseWillNeed(file_, offset, length); }

 private:
  const platform::FileHandle& file_;
  uint64_t size_;
};

// Console (time-stamped) and main log alike.
void Report(const std::string& line) {
  log::ConsoleLine(text::CutText(line));
  // The main log gets the line without its leading mark. The cut goes by the first space because
  // "■" takes three bytes in UTF-8 and "!" one.
  log::LogLine(
      text::CutText(line.starts_with("■ ") || line.starts_with("! ") ? line.substr(line.find(' ') + 1) : line));
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

double SecondsSince(int64_t start_ms) { return static_cast<double>(platform::MonotonicMs() - start_ms) / 1000.0; }

// The lambda keeps the pointer, not the text, so `doing` must outlive it, as a string literal
// does. Progress goes to the console only.
auto ProgressLine(const char* doing) {
  return [doing](uint64_t items, uint64_t bytes) {
    log::ConsoleLine(std::string("■ ") + doing + " " + std::to_string(items) + " items (" + std::to_string(bytes) +
                     " bytes)");
  };
}

// Moving the file away keeps it for inspection and keeps the next start from trying it again. If
// the rename fails, removal serves the second purpose alone.
void Unusable(const std::string& path, const std::string& why) {
  Report("! Warm file " + path + " not usable: " + why);
  std::string error;
  if (!platform::RenameDurably(path, path + ".bad", &error)) {
    Report("! Warm file " + path + " not renamed to " + path + ".bad: " + error);
    platform::RemoveFile(path);
  }
}

// A loaded file is renamed here at once and removed by a thread of its own:
// freeing a large file's pages takes a good part of a second, which serving
// need not wait for. One that an end before the removal left behind is
// removed at the next start.
std::string LoadedPathOf(const std::string& path) { return path + ".loaded"; }

constexpr size_t kRemoverStack = size_t{64} * 1024;

// Takes ownership of the heap string, whether run as a thread's body or called directly.
void* RemoveLoaded(void* path) {
  const std::unique_ptr<std::string> owned(static_cast<std::string*>(path));
  platform::RemoveFile(*owned);
  return nullptr;
}

void PutAsideLoaded(const std::string& path) {
  auto loaded = std::make_unique<std::string>(LoadedPathOf(path));
  std::string error;
  if (!platform::RenameDurably(path, *loaded, &error)) {
    // Reported only when both rename and removal fail, with the rename's error as the reason.
    if (!platform::RemoveFile(path)) Report("! Warm file " + path + " not removed after the load: " + error);
    return;
  }
  if (platform::StartThread(RemoveLoaded, loaded.get(), kRemoverStack)) {
    // The thread owns the string from its start and may already have freed it, so nothing here may
    // read *loaded any more; release only lets go of the pointer.
    static_cast<void>(loaded.release());
  } else {
    // Without a thread the removal runs here, and the start waits for it.
    RemoveLoaded(loaded.release());
  }
}

void RemoveLeftOfKilledSave(const std::string& path) {
  const std::string temp = TempPathOf(path);
  if (platform::KindOfPath(temp) != platform::PathKind::kMissing && platform::RemoveFile(temp)) {
    Report("! Warm file " + temp + " of an unfinished save removed");
  }
  // Not reported: this file was loaded in full, and only its removal was cut short.
  platform::RemoveFile(LoadedPathOf(path));
}

}  // namespace

void LoadAtStart(const std::string& path, store::ItemStore& store) {
  if (path.empty()) return;
  // Set before the first return below, so that `kept` holds even when there is no file or it is
  // refused.
  stats::SetWarmFigures({.kept = true});
  RemoveLeftOfKilledSave(path);
  uint64_t size = 0;
  const platform::PathKind kind = platform::KindOfPath(path, &size);
  if (kind == platform::PathKind::kMissing) return;
  // Tested before the open, since opening a FIFO for reading can wait for a writer.
  if (kind != platform::PathKind::kRegularFile) return Unusable(path, "not a regular file");
  // Refused whatever it holds: a CRC shows damage, not who wrote the bytes.
  if (platform::WritableByOthers(path)) return Unusable(path, "another user can write it");
  const int64_t start_ms = platform::MonotonicMs();
  LoadOutcome outcome;
  {
    std::string error;
    const platform::FileHandle file = platform::OpenForReading(path, &error);
    if (!file.IsOpen()) return Unusable(path, error);
    platform::AdviseSequential(file);
    const FileSource source(file, size);
    const LoadClock clock{platform::WallClockSecond(), platform::Now()};
    outcome = LoadSnapshot(store, source, clock, SnapshotThreads(), ProgressLine("Loading"));
  }
  // Closed before the file is put aside, so that its removal, on a thread
  // of its own, is what frees its pages.
  const double seconds = SecondsSince(start_ms);
  const uint64_t dropped = outcome.dropped_expired + outcome.dropped_limit;
  Report("■ Loaded " + std::to_string(outcome.loaded) + " items (" + std::to_string(outcome.bytes) + " bytes) from " +
         path + " in " + Seconds(seconds) + " s, " + std::to_string(dropped) + " dropped (expired " +
         std::to_string(outcome.dropped_expired) + ", over the limit " + std::to_string(outcome.dropped_limit) + ")");
  // Report and figures come before the test for a problem, so items loaded ahead of a damaged part
  // are still counted.
  stats::SetWarmFigures({outcome.loaded, outcome.dropped_expired, outcome.dropped_limit, seconds, true});
  if (!outcome.problem.empty()) return Unusable(path, outcome.problem);
  PutAsideLoaded(path);
}

// Made in the pause and used by the save after it, both on the thread that
// ends the process.
PreparedFile& FilePreparedInPause() {
  // Holds no file until the pause prepares one, which is also what SaveSnapshot's default argument
  // gives. It has no lock, so both uses must stay on one thread.
  static PreparedFile prepared;
  return prepared;
}

void PrepareSaveInPause(const std::string& path, const store::ItemStore& store, int64_t until_ms) {
  if (path.empty()) return;
  FilePreparedInPause() = PrepareSaveFile(store, path, until_ms);
}

void SaveAtEnd(const std::string& path, const store::ItemStore& store) {
  if (path.empty()) return;
  const int64_t start_ms = platform::MonotonicMs();
  Report("■ Saving " + std::to_string(store.Stats().curr_items) + " items to " + path);
  // The move hands the open file to the save, so what the static holds afterwards must not be used
  // for another one.
  const SaveOutcome outcome = SaveSnapshot(store, path, ProgressLine("Saving"), std::move(FilePreparedInPause()));
  if (!outcome.saved) return Report("! Warm file " + path + " not written: " + outcome.error);
  Report("■ Saved " + std::to_string(outcome.items) + " items (" + std::to_string(outcome.bytes) + " bytes) in " +
         Seconds(SecondsSince(start_ms)) + " s");
}

}  // namespace karvel::warm
