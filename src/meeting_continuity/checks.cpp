/*
 * Puts yes/no questions to the language model for a briefing and limits how many may be asked and
 * for how long. A question goes from check_briefing_flag through ask_check to the budget, which
 * counts it and passes it to the client it wraps. The client made here gives it an id, registers
 * it with the tracker and waits for the outcome. The tracker is shared with whoever cancels, so a
 * running request can be withdrawn from another thread.
 */
#include "meeting_continuity/checks.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "language_model/bridge.h"
#include "language_model/client.h"
#include "meeting_continuity/texts.h"

namespace corvalune::meeting_continuity {
namespace {

class BriefingModelClient final : public discover::StageClient {
 public:
  BriefingModelClient(std::shared_ptr<language_model::LanguageModelBridge> bridge,
                      std::shared_ptr<BriefingRequestTracker> tracker)
      : bridge_(std::move(bridge)), tracker_(std::move(tracker)) {}

  language_model::LanguageModelStatus status() const override { return bridge_->status(); }
  Result<void> preload() override { return language_model::preload_consumer(client()); }
  void release() override { language_model::release_consumer(client()); }
  // The tag is ignored: the tracker knows the request in flight by its full id.
  void cancel(const std::string&) override { tracker_->cancel(); }

  discover::StageOutcome complete_with_start_check(const std::string& tag, discover::StagePrompt request,
                                                   const discover::TextCallback&,
                                                   const discover::StartCheck& check) override {
    if (auto answer = check()) return std::move(*answer);
    const language_model::ModelPrompt prompt{.system = std::move(request.system),
                                             .user = std::move(request.user),
                                             .output_schema = std::move(request.output_schema),
                                             .max_tokens = request.max_tokens,
                                             .temperature = request.temperature,
                                             .stream = false,
                                             .interactive = false};
    // The stage label leads the request's id; the number keeps ids apart from other consumers' requests.
    const std::string id = tag + "-" + std::to_string(bridge_->next_request_number());
    // Registered before generate, which returns only with the outcome, so a cancel from elsewhere
    // can reach the request while it runs. The lambda holds its own share of the bridge, which
    // keeps it alive as long as the entry exists.
    tracker_->set(id, [bridge = bridge_](const std::string& held) { bridge->cancel_request(held); });
    auto outcome = language_model::generate(client(), id, prompt);
    tracker_->clear(id);
    using Kind = language_model::ModelOutcome::Kind;
    switch (outcome.kind) {
      case Kind::completed:
        return discover::StageOutcome::reply(std::move(outcome.text));
      case Kind::cancelled:
        return discover::StageOutcome::cancelled();
      case Kind::unavailable:
      case Kind::failed:
        break;
    }
    return discover::StageOutcome::failed(std::move(outcome.text));
  }

 private:
  language_model::ModelClient client() const {
    return language_model::ModelClient{bridge_, language_model::kConsumerMeetingBriefing, true};
  }

  std::shared_ptr<language_model::LanguageModelBridge> bridge_;
  std::shared_ptr<BriefingRequestTracker> tracker_;
};

}  // namespace

bool BriefingReviewBudget::admit() {
  // fetch_add returns the count before this call: the 48th call sees 47 and goes on, the 49th sees
  // 48 and is refused. Being atomic, it can't give the last pass to two threads. Refused calls
  // count too, so passes() can exceed 48.
  if (passes_.fetch_add(1) >= kMostReviewPasses) return false;
  auto elapsed = base::clock().monotonic_now() - started_;
  // A start later than the clock's reading counts as no time spent. The limit itself is still
  // inside: with the default, exactly 180 seconds is admitted.
  if (elapsed < std::chrono::nanoseconds::zero()) elapsed = std::chrono::nanoseconds::zero();
  return elapsed <= time_limit_;
}

discover::StageOutcome BriefingReviewBudget::complete(const std::string& tag, discover::StagePrompt request,
                                                      const discover::TextCallback& on_text) {
  if (!admit()) return discover::StageOutcome::refused(std::string(kReviewLimitText));
  return inner_->complete(tag, std::move(request), on_text);
}

discover::StageOutcome BriefingReviewBudget::complete_with_start_check(const std::string& tag,
                                                                       discover::StagePrompt request,
                                                                       const discover::TextCallback& on_text,
                                                                       const discover::StartCheck& check) {
  // The check comes before the count, so an answer found here uses no pass. It isn't handed on;
  // the inner client gets a plain complete.
  if (auto answer = check()) return std::move(*answer);
  return complete(tag, std::move(request), on_text);
}

void BriefingRequestTracker::set(const std::string& id, Withdraw withdraw) {
  in_flight_.with_locked([&](std::optional<InFlight>& held) { held = InFlight{id, std::move(withdraw)}; });
}

void BriefingRequestTracker::clear(const std::string& id) {
  in_flight_.with_locked([&](std::optional<InFlight>& held) {
    // If request b has replaced a, a late clear of a leaves b registered and open to withdrawal.
    if (held && held->id == id) held.reset();
  });
}

void BriefingRequestTracker::cancel() {
  // Copies the entry and calls withdraw after the lock is released, so a withdrawal that leads
  // back to clear doesn't meet a lock it holds itself. The request may finish in between, so
  // withdraw can get an id that is no longer running.
  auto held = in_flight_.with_locked([](std::optional<InFlight>& in_flight) { return in_flight; });
  if (held && (held)->withdraw) (held)->withdraw((held)->id);
}

std::shared_ptr<discover::StageClient> make_briefing_model_client(
    std::shared_ptr<language_model::LanguageModelBridge> bridge, std::shared_ptr<BriefingRequestTracker> tracker) {
  return std::make_shared<BriefingModelClient>(std::move(bridge), std::move(tracker));
}

nlohmann::json boolean_schema(std::string_view name) {
  const std::string member(name);
  return nlohmann::json{{"type", "object"},
                        {"properties", {{member, {{"type", "boolean"}}}}},
                        {"required", nlohmann::json::array({member})},
                        {"additionalProperties", false}};
}

discover::StagePrompt check_request(std::string system, const nlohmann::json& user, std::string_view member) {
  return discover::StagePrompt{.system = std::move(system),
                                     .user = base::json::to_compact_string(user),
                                     .output_schema = boolean_schema(member),
                                     .max_tokens = kCheckTokens,
                                     .temperature = 0,
                                     .stream = false,
                                     .interactive = false};
}

// {"matches":true} and [true] both read as true when `member` is "matches"; a bare true, a quoted
// "true", another name or a second member gives none.
std::optional<bool> read_boolean_reply(std::string_view text, std::string_view member) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::nullopt;
  if (parsed->is_array() && parsed->size() == 1 && (*parsed)[0].is_boolean()) return (*parsed)[0].get<bool>();
  if (!parsed->is_object() || parsed->size() != 1) return std::nullopt;
  const auto* value = base::json::find_member(*parsed, member);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

Result<bool> ask_check(discover::StageClient& budget, const std::string& label, discover::StagePrompt request,
                       std::string_view member) {
  const auto outcome = budget.complete(label, std::move(request), {});
  switch (outcome.kind) {
    case discover::StageOutcome::Kind::cancelled:
      return fail(uncoded, std::string(kRunCancelledText));
    case discover::StageOutcome::Kind::failed:
    case discover::StageOutcome::Kind::refused:
      return fail(uncoded, outcome.text);
    case discover::StageOutcome::Kind::reply:
      break;
  }
  // An unreadable reply becomes a failure, so a caller can't take it for a false.
  if (auto value = read_boolean_reply(outcome.text, member)) return *value;
  return fail(uncoded, std::string(kTopicUncheckedText));
}

Result<bool> check_briefing_flag(discover::StageClient& budget, const std::string& label, std::string system,
                                 const nlohmann::json& user) {
  // Schema and reader must name the same member, or object replies that follow the schema would be
  // refused.
  return ask_check(budget, label, check_request(std::move(system), user, "matches"), "matches");
}

}  // namespace corvalune::meeting_continuity
