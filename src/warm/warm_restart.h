// Warm restart (WARMFILE): the cache kept across an orderly stop and start.
// Start-up calls LoadAtStart after every check that can stop the start and
// before it listens; the termination procedure calls SaveAtEnd after the
// connections have ended, on an orderly end only. Both say what they did on
// the console and in the main log. Without WARMFILE both do nothing.
#pragma once

#include <cstdint>
#include <string>

#include "store/item_store.h"

namespace karvel::warm {

// Removes what a killed save left, loads the file if there is one, then
// removes it (a crash later must never bring back items deleted or
// overwritten since) or, when it is not usable, renames it to <path>.bad.
void LoadAtStart(const std::string& path, store::ItemStore& store);

// During the stop's pause, before SaveAtEnd: makes the save's file ready
// (see PrepareSaveFile) without going past until_ms (platform::MonotonicMs).
void PrepareSaveInPause(const std::string& path, const store::ItemStore& store, int64_t until_ms);

// Writes every live item to the file, into the one PrepareSaveInPause made
// when there is one; a failure is reported, never fatal.
void SaveAtEnd(const std::string& path, const store::ItemStore& store);

}  // namespace karvel::warm
