// Names shared across processes: a name is held by one process for its
// lifetime and freed by the kernel when that process ends, however it ends
// (an abstract-namespace Unix socket bound to the name), so nothing stale can
// block a later start. Called by start-up only.
#pragma once

#include <string_view>

namespace karvel::platform {

struct NameHold {
  bool held = false;
  int error_number = 0;  // why not, when not held
};
NameHold HoldSystemName(std::string_view name);

}  // namespace karvel::platform
