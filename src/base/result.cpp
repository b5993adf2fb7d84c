#include "base/result.h"

#include <string>
#include <system_error>

namespace corvalune::base {

std::string errno_text(int error) {
  return std::system_category().message(error);
}

}  // namespace corvalune::base
