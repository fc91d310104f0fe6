/*
 * Function-local statics are built on first use, so start-up order cannot matter; const accessors
 * return the same objects.
 */
#include "config/settings.h"

namespace karvel::config {

Settings& MutableSettings() {
  static Settings settings;
  return settings;
}

const Settings& CurrentSettings() { return MutableSettings(); }

std::string& MutableConfigDir() {
  static std::string dir;
  return dir;
}

const std::string& ConfigDir() { return MutableConfigDir(); }

}  // namespace karvel::config
