#pragma once
// Two small stages that keep a controller retrieval useful: route repair ("controller-route") asks once
// more, narrowly, for a replacement query of one to three literal words after validation rejected a
// RETRIEVE; target choice ("controller-target") judges candidate cards in batches of five and names the
// one recording a list branch should read next. Neither reports an error: a failed call or a reply that
// breaks the rules gives no result and the loop goes on without it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discover/controller/controller_replies.h"

namespace corvalune::discover {

struct RunContext;

// A new RETRIEVE record for the caller to validate; none when the stage does not apply or fails.
std::optional<ControllerReply> repair_controller_route(RunContext& run, const ControllerReply& reply,
                                                       std::span<const ControllerCard> cards,
                                                       std::span<const std::string> visible_candidate_keys,
                                                       std::string_view host_rejection);

// At most one recording id; an empty list when no card qualified or none was chosen; none when the stage
// did not apply or failed. Updates the branch's unchecked recordings when every asked batch was judged.
std::optional<std::vector<std::int64_t>> choose_controller_target(RunContext& run, std::uint64_t branch_index,
                                                                  std::string_view query,
                                                                  const std::optional<std::string>& missing,
                                                                  std::span<const ControllerCard> cards);

}  // namespace corvalune::discover
