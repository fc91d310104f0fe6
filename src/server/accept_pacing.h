// How often the accept loop reports a lasting accept failure (running out of
// descriptors): at the first failure of a run, then at most once per interval
// while the run lasts; an accepted connection ends the run. Time is handed in,
// so the pacing is tested without waiting. Used by the accept loop only; not
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace karvel::server {

class AcceptFailurePacing {
 public:
  explicit AcceptFailurePacing(int64_t interval_ms) : interval_ms_(interval_ms) {}

  // A failure at now_ms; true when it is to be reported.
  bool ShouldReport(int64_t now_ms);
  // A connection was accepted: the next failure is reported at once.
  void Accepted() { last_report_ms_.reset(); }

 private:
  int64_t interval_ms_;
  std::optional<int64_t> last_report_ms_;
};

}  // namespace karvel::server
