#include "app_config/version.h"

// Set by the build from the source revision at configure time; kept out of every other file so a new
// revision recompiles only this one.
#ifndef CORVALUNE_BUILD_ID
#define CORVALUNE_BUILD_ID "000000000000"
#endif

namespace corvalune::app_config {

std::string_view build_id() {
  static_assert(sizeof(CORVALUNE_BUILD_ID) == 13, "the build identifier has 12 hexadecimal digits");
  return CORVALUNE_BUILD_ID;
}

std::string version_text() {
  std::string text(kAppVersion);
  text += '+';
  text += build_id();
  return text;
}

}  // namespace corvalune::app_config
