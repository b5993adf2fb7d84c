#include "store/speaker_label.h"

#include "base/text.h"

namespace corvalune::store {

bool is_generic_speaker_label(std::string_view label) {
  if (label.starts_with("Speaker ")) return base::is_ascii_digits(label.substr(8));
  if (label.starts_with('S')) return base::is_ascii_digits(label.substr(1));
  return false;
}

}  // namespace corvalune::store
