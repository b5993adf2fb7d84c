#pragma once
// The one way a Discover stage asks the model: within the run's budget of passes, under a tag naming
// the run, the stage and the pass, and honouring the run's cancel flag before and after the request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/optional_json.h"
#include "discover/model/model_client.h"

namespace corvalune::discover {

struct RunContext;

inline constexpr std::uint32_t kOrdinaryPassLimit = 36;
inline constexpr std::uint32_t kExtendedPassLimit = 44;

// Answer writing, its atomisation and checks ("synthesis…", "answer-atom…", "answered") may use the
// passes above the ordinary limit.
bool has_extended_budget(std::string_view label);
// The most bytes a stage's reply may hold for its token limit; a longer one fails the stage (tests size
// their replies by it).
std::size_t reply_byte_limit(std::uint32_t max_tokens);
// "discover-{run}-{label}-{pass}".
std::string request_tag(std::int64_t run_id, std::string_view label, std::uint32_t pass);

// One stage step. A call refused by the budget sends nothing and counts nothing; every other call counts
// one pass. Nothing is retried here: a retry is a new call, usually under the label plus "-retry".
StageOutcome call_model(RunContext& context, std::string_view label, std::string_view system,
                        std::string user, std::uint32_t max_tokens, float temperature,
                        base::OptionalJson schema);

}  // namespace corvalune::discover
