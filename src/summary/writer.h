#pragma once
// Writing a finished recording's summary from its template with the local model: one request for a short
// transcript; for a long one, one request per part cut at speaker turns and then a merge of the parts.
// Every answer is parsed, its turn labels become transcript references, and it is checked for being in
// the transcript's language (with one corrective retry). The title of a recording without one is written
// from the summary, and both are stored together.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "language_model/client.h"
#include "language_model/outcome.h"
#include "summary/store.h"
#include "summary/templates.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::summary_final {

using language_model::ModelClient;
using language_model::ModelOutcome;
using language_model::ModelPrompt;

// One generation (language_model::generate, or a caller's own).
using GenerateFn = std::function<ModelOutcome(const ModelClient&, const std::string& id, const ModelPrompt&)>;
// The tokens a prompt may use.
using ContextFn = std::function<std::uint32_t(const ModelClient&)>;

inline constexpr std::string_view kCancelledText = "The Discover run was cancelled.";
inline constexpr std::string_view kWrongLanguage = "The model wrote the summary in the wrong language.";

// The heading language and form of the prompts: built-in headings are English, custom ones as given.
std::string heading_language(const summary_templates::Template& chosen);
std::string heading_form(const summary_templates::Template& chosen);

// The next value of the process-wide counter behind "summary-{stage}-{n}" ids.
std::uint64_t next_request_number();

// The estimated tokens of one turn, and the budget of one part for a context size.
std::uint32_t estimate_tokens(const summary::TranscriptLine& turn);
std::uint32_t part_budget(std::uint32_t context);
// The turns split into parts (each a list of indexes into `turns`).
std::vector<std::vector<std::size_t>> split_parts(const std::vector<summary::TranscriptLine>& turns,
                                                  std::uint32_t budget);

// One request: temperature 0.1, no schema, not streamed, background. A completed answer loses a first line
// that announces it ("Here is the summary:").
ModelOutcome ask_model(const ModelClient& client, const GenerateFn& generate, std::string_view label,
                       std::string system, std::string user, std::uint32_t max_tokens);

// The summary in Markdown; stores nothing.
Result<std::string> write_summary(const std::vector<summary::TranscriptLine>& lines,
                                  const summary_templates::Template& chosen, const ModelClient& client,
                                  const GenerateFn& generate, std::uint32_t budget);

}  // namespace corvalune::summary_final

namespace corvalune::summary {

enum class Written { nothing, written };

// A short title from the summary, or none.
std::optional<std::string> make_title(const language_model::ModelClient& client,
                                      const summary_final::GenerateFn& generate, std::string_view summary);

// Writes the summary, names a recording that has no title, and stores both.
Result<Written> write_summary_and_title(const std::vector<TranscriptLine>& lines,
                                        const language_model::ModelClient& client,
                                        const summary_final::GenerateFn& generate,
                                        const summary_final::ContextFn& context, store::StoreHandle& store,
                                        std::int64_t recording_id, const summary_templates::Template& chosen);

}  // namespace corvalune::summary
