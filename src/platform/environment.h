// Environment variables by name, matched without regard to letter case (an
// exact-case match wins); a missing variable reads as empty text. Called by
// start-up only.
#pragma once

#include <string>
#include <string_view>

namespace karvel::platform {

std::string EnvironmentValue(std::string_view name);

}  // namespace karvel::platform
