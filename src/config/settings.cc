#include "config/settings.h"

namespace karvel::config {

Settings& CurrentSettings() {
  static Settings settings;
  return settings;
}

std::string& ConfigDir() {
  static std::string dir;
  return dir;
}

std::string& LogDir() {
  static std::string dir;
  return dir;
}

}  // namespace karvel::config
