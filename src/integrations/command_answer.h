#pragma once
// How an integration command answers the page: its value, or its failure with the code the page acts
// on, the message a person reads and the outside service's own words, each in its own field.

#include <utility>

#include "command/call.h"
#include "command/handler.h"
#include "integrations/commands.h"
#include "integrations/errors.h"

namespace corvalune::integrations {

// The page's form of a failure; one without a code is a plain message.
inline command::CommandError command_error(const Failure& failure) {
  return command::CommandError(failure);
}

// The handler of an integration command written as `work`: its value, or its failure in the page's form.
template <Result<command::CommandValue> (*work)(Services&, const command::CommandCall&)>
command::CommandResult answer(Services& services, const command::CommandCall& call) {
  auto result = work(services, call);
  if (!result) return std::unexpected(command_error(std::move(result).error()));
  return std::move(result).value();
}

}  // namespace corvalune::integrations
