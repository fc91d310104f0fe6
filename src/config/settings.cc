#include "config/settings.h"

namespace karvel::config {

Settings& MutableSettings() {
  static Settings settings;
  return settings;
}

const Settings& CurrentSettings() { return MutableSettings(); }

std::string& ConfigDir() {
  static std::string dir;
  return dir;
}

std::string& LogDir() {
  static std::string dir;
  return dir;
}

}  // namespace karvel::config
