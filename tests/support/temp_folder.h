// A fresh, empty folder under the temporary directory ($TMPDIR, else /tmp),
// removed with everything in it when the object goes; for unit tests.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace karvel::testing {

class TempFolder {
 public:
  // The folder's name starts with prefix; throws std::system_error when it
  // cannot be made, which fails the test that wanted it.
  explicit TempFolder(std::string_view prefix = "karvel") {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder " + pattern);
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;  // what cannot be removed stays behind: a destructor has no one to tell
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace karvel::testing
