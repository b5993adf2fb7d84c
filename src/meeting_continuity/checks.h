#pragma once
// What every model question of a briefing preparation shares: the review budget (at most 48 requests and
// none after 180 seconds, counted from the job's creation), the strict yes/no check with its one-boolean
// reply, and the job's client over the language model bridge.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "discover/model/model_client.h"

namespace corvalune::language_model {
class LanguageModelBridge;
}

namespace corvalune::meeting_continuity {

inline constexpr std::uint32_t kMostReviewPasses = 48;
inline constexpr std::chrono::seconds kReviewTimeLimit{180};
inline constexpr std::uint32_t kCheckTokens = 48;
inline constexpr std::uint32_t kBuiltInContextBudget = 20480;
inline constexpr std::uint32_t kOtherContextBudget = 8192;

// Every model request of one preparation: the admission test, then the job's gate.
class BriefingReviewBudget final : public discover::StageClient {
 public:
  BriefingReviewBudget(std::shared_ptr<discover::StageClient> inner, std::chrono::steady_clock::time_point started,
                       std::uint32_t context_budget, std::chrono::nanoseconds time_limit = kReviewTimeLimit)
      : inner_(std::move(inner)), started_(started), context_budget_(context_budget), time_limit_(time_limit) {}

  language_model::LanguageModelStatus status() const override { return inner_->status(); }
  Result<void> preload() override { return inner_->preload(); }
  void release() override { inner_->release(); }
  void cancel(const std::string& tag) override { inner_->cancel(tag); }
  std::uint32_t context_size() const override { return context_budget_; }

  discover::StageOutcome complete(const std::string& tag, discover::StagePrompt request,
                                  const discover::TextCallback& on_text) override;
  discover::StageOutcome complete_with_start_check(const std::string& tag, discover::StagePrompt request,
                                                   const discover::TextCallback& on_text,
                                                   const discover::StartCheck& check) override;

  // Counts one pass; false when the 48 passes are spent or the time is up (the pass is still used).
  bool admit();
  std::uint32_t passes() const { return passes_.load(); }

 private:
  std::shared_ptr<discover::StageClient> inner_;
  std::chrono::steady_clock::time_point started_;
  std::uint32_t context_budget_;
  std::chrono::nanoseconds time_limit_;
  std::atomic<std::uint32_t> passes_{0};
};

// The id of the job's request in flight and how to withdraw it from the model queue.
class BriefingRequestTracker {
 public:
  using Withdraw = std::function<void(const std::string& id)>;
  void set(const std::string& id, Withdraw withdraw);
  void clear(const std::string& id);
  // Withdraws the request in flight, if any.
  void cancel();

 private:
  struct InFlight {
    std::string id;
    Withdraw withdraw;
  };
  base::Guarded<std::optional<InFlight>> in_flight_;
};

// Generation requests of a job to the bridge under the consumer "meeting-briefing", background priority.
std::shared_ptr<discover::StageClient> make_briefing_model_client(
    std::shared_ptr<language_model::LanguageModelBridge> bridge, std::shared_ptr<BriefingRequestTracker> tracker);

// The one-boolean schema with member `name`.
nlohmann::json boolean_schema(std::string_view name);
// A check request: system text, compact user JSON, the schema, 48 tokens, temperature 0, background.
discover::StagePrompt check_request(std::string system, const nlohmann::json& user, std::string_view member);

// Sends a check and reads its reply strictly as {member: boolean} (or [boolean]).
Result<bool> ask_check(discover::StageClient& budget, const std::string& label, discover::StagePrompt request,
                       std::string_view member);
// One yes/no check with a `matches` reply.
Result<bool> check_briefing_flag(discover::StageClient& budget, const std::string& label, std::string system,
                                 const nlohmann::json& user);
// The strict reading alone: the whole text one JSON value holding exactly `member` as a boolean.
std::optional<bool> read_boolean_reply(std::string_view text, std::string_view member);

}  // namespace corvalune::meeting_continuity
