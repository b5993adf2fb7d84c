#pragma once
// What a model user hands to a generation and what it gets back, and the names under which the parts of
// the application ask for the model.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/optional_json.h"

namespace corvalune::language_model {

// The consumers: who asks the model. The name travels with every built-in command, so the capture
// service keeps the model loaded for whoever still needs it.
inline constexpr std::string_view kConsumerDiscover = "discover";
inline constexpr std::string_view kConsumerSummary = "summary";
inline constexpr std::string_view kConsumerSummaryClosing = "summary-closing";
inline constexpr std::string_view kConsumerMemoryEnrichment = "memory-enrichment";
inline constexpr std::string_view kConsumerTranslation = "translation";
inline constexpr std::string_view kConsumerWorkflowIntents = "workflow-intents";
inline constexpr std::string_view kConsumerMeetingBriefing = "meeting-briefing";

// Every consumer, in the order the provider commands release them.
inline constexpr std::array<std::string_view, 7> kConsumers = {
    kConsumerDiscover,    kConsumerSummary,         kConsumerSummaryClosing, kConsumerMemoryEnrichment,
    kConsumerTranslation, kConsumerWorkflowIntents, kConsumerMeetingBriefing};

// How one generation ended; also the message that completes a pending request.
struct ModelOutcome {
  enum class Kind : unsigned char {
    completed,    // `text` is the reply (empty when the provider sent none)
    unavailable,  // no model answered; trying again later may work. `text` says why
    failed,       // this request failed. `text` says why
    cancelled,
  };
  Kind kind = Kind::cancelled;
  std::string text;

  static ModelOutcome completed(std::string reply) { return {Kind::completed, std::move(reply)}; }
  static ModelOutcome unavailable(std::string message) { return {Kind::unavailable, std::move(message)}; }
  static ModelOutcome failed(std::string message) { return {Kind::failed, std::move(message)}; }
  static ModelOutcome cancelled() { return {Kind::cancelled, {}}; }

  bool operator==(const ModelOutcome&) const = default;
};

// One generation's input.
struct ModelPrompt {
  std::string system;
  std::string user;
  base::OptionalJson output_schema;  // the JSON schema the reply must follow
  std::uint32_t max_tokens = 0;
  float temperature = 0;
  bool stream = false;  // hand partial text to the delta callback
  bool interactive = true;
};

}  // namespace corvalune::language_model
