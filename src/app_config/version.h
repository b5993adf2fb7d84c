#pragma once
// The application's version, defined once for the whole program.

#include <string>
#include <string_view>

namespace corvalune::app_config {

inline constexpr std::string_view kAppVersion = "0.1.4";

// The 12 lowercase hexadecimal digits identifying the source the program was built from
// ("000000000000" when the build could not tell).
std::string_view build_id();

// The full version text: kAppVersion, "+", build_id(), e.g. "0.1.4+e40fe8c712be".
std::string version_text();

}  // namespace corvalune::app_config
