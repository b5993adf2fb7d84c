#pragma once
// The model as the analyses and passes ask it: one generation under a label, waited for. Each caller
// hands them its own implementation, which chooses consumer and priority, names the request and may
// refuse it (a cancelled run, a budget spent).

#include <string_view>

#include "language_model/outcome.h"

namespace corvalune::language_model {

class Model {
 public:
  virtual ~Model() = default;
  // Runs one generation and waits for its outcome. `label` says which step asks; the implementation
  // decides the request id it is sent under.
  virtual ModelOutcome generate(std::string_view label, const ModelPrompt& prompt) = 0;
};

}  // namespace corvalune::language_model
