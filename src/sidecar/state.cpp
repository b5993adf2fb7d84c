#include "sidecar/state.h"

namespace corvalune::sidecar {

void CorvaluneStateRecord::set_partial(const std::string& source, const std::string& text) {
  if (text.empty()) {
    drop_partial(source);
    return;
  }
  partials[source] = text;
  partial_source = source;
  partial = text;
}

void CorvaluneStateRecord::drop_partial(const std::string& source) {
  partials.erase(source);
  if (partial_source != source) return;
  // The single partial falls back to the other source's text when it still has one.
  const std::string other = source == "system" ? "microphone" : "system";
  if (auto found = partials.find(other); found != partials.end()) {
    partial = found->second;
    partial_source = other;
  } else {
    partial.clear();
    partial_source.reset();
  }
}

void CorvaluneStateRecord::clear_partial() {
  partial.clear();
  partials.clear();
  partial_source.reset();
}

}  // namespace corvalune::sidecar
