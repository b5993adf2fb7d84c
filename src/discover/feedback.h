#pragma once
// Discover feedback: the report a rating sends (platform, version, model, a trace of how the run went and
// the run's content as the user saw it, each text cut to a fixed length), its preview, and its upload to
// the maker's feedback service over verified HTTPS. The preview is the report without the rating: what
// the user saw is what is sent.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover {

// What the report says besides the run: the application's version and the model identity.
struct FeedbackClient {
  std::string app_version;
  std::string ask_model;
};

// The run's content as the feedback dialog shows it (question, answer lines, cited passages).
Result<nlohmann::ordered_json> feedback_run_content(store::StoreHandle& store, std::int64_t run_id);
// The report as it would be sent, without rating and reason: platform, appVersion, askModel, the trace
// fields and runContent.
Result<nlohmann::ordered_json> feedback_preview(store::StoreHandle& store, std::int64_t run_id,
                                                const FeedbackClient& client);

// Whether the rating and reason are one of the accepted pairs.
bool valid_rating(std::string_view rating, std::string_view reason);
// Validates the rating, then posts rating, reason and `preview` once with a fresh idempotency key.
Result<void> upload_feedback_report(const base::Environment& environment, std::string_view rating,
                                    std::string_view reason, const nlohmann::ordered_json& preview);

}  // namespace corvalune::discover
