/*
 * Prints a failure as its whole text, contexts included, and words errno values through the
 * standard system category.
 */
#include "base/result.h"

#include <ostream>
#include <string>
#include <system_error>

namespace corvalune {

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
  return out << failure.text();
}

}  // namespace corvalune

namespace corvalune::base {

std::string errno_text(int error) {
  return std::system_category().message(error);
}

}  // namespace corvalune::base
