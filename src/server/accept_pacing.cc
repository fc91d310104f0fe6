/*
 * Measures each interval from the last reported failure, so suppressed ones never postpone the
 * next report.
 */
#include "server/accept_pacing.h"

namespace karvel::server {

bool AcceptFailurePacing::ShouldReport(int64_t now_ms) {
  if (last_report_ms_ && now_ms - *last_report_ms_ < interval_ms_) return false;
  last_report_ms_ = now_ms;
  return true;
}

}  // namespace karvel::server
