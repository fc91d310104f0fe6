/*
 * Holds one process-wide copy of the figures, built with its defaults on first use and returned by
 * reference.
 */
#include "stats/warm_figures.h"

namespace karvel::stats {
namespace {

WarmFigures& Figures() {
  static WarmFigures figures;
  return figures;
}

}  // namespace

void SetWarmFigures(const WarmFigures& figures) { Figures() = figures; }
const WarmFigures& TheWarmFigures() { return Figures(); }

}  // namespace karvel::stats
