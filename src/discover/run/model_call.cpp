#include "discover/run/model_call.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "discover/run/run_context.h"
#include "discover/words/texts.h"

namespace corvalune::discover {

bool has_extended_budget(std::string_view label) {
  return label.starts_with("synthesis") || label.starts_with("answer-atom") || label == "answered";
}

std::size_t reply_byte_limit(std::uint32_t max_tokens) {
  // A token is rarely more than a few bytes of text; sixteen leaves room for any script.
  return std::max<std::size_t>(4096, std::size_t{max_tokens} * 16);
}

std::string request_tag(std::int64_t run_id, std::string_view label, std::uint32_t pass) {
  return fmt::format("discover-{}-{}-{}", run_id, label, pass);
}

StageOutcome call_model(RunContext& context, std::string_view label, std::string_view system,
                        std::string user, std::uint32_t max_tokens, float temperature,
                        base::OptionalJson schema) {
  const bool extended = has_extended_budget(label);
  if (extended && context.model_passes >= kExtendedPassLimit) {
    return StageOutcome::refused(std::string(kExtendedBudgetText));
  }
  if (!extended && context.model_passes >= kOrdinaryPassLimit) {
    return StageOutcome::refused(std::string(kOrdinaryBudgetText));
  }
  // A model that stopped answering is not asked again: each further request would wait out its limit.
  if (context.model_down) return StageOutcome::failed(*context.model_down);
  context.model_passes += 1;
  const std::string tag = request_tag(context.run_id, label, context.model_passes);
  if (context.cancel_flag->load(std::memory_order_acquire)) return StageOutcome::cancelled();

  StagePrompt request{std::string(system), std::move(user),     std::move(schema),
                            max_tokens,          temperature,
                            /*stream=*/false,    /*interactive=*/true};
  auto outcome = context.model_client->complete(tag, std::move(request), [](std::string_view) {});
  if (context.cancel_flag->load(std::memory_order_acquire)) {
    context.model_client->cancel(tag);
    return StageOutcome::cancelled();
  }
  if (outcome.model_stopped) context.model_down = outcome.text;
  if (outcome.kind == StageOutcome::Kind::reply) ++context.model_replies;
  if (outcome.kind == StageOutcome::Kind::failed) ++context.model_unanswered;
  // A reply far beyond what the stage's token limit allows is not a reply to it: it fails the stage as a
  // malformed one does, before any reader spends time on it.
  if (outcome.kind == StageOutcome::Kind::reply && outcome.text.size() > reply_byte_limit(max_tokens))
    return StageOutcome::failed(std::string(kOverlongReplyText));
  return outcome;
}

}  // namespace corvalune::discover
