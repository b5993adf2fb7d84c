#pragma once
// The record a page receives for a recording's saved summary: the text with its edit state, the
// recording's template and how it was chosen, whether the text is stale, and whether a summary is being
// written or is expected.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "summary/store.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::summary {
class Summaries;
}

namespace corvalune::summary_templates {

struct SavedSummaryView {
  std::uint64_t state_revision = 0;  // the view's own, as Summaries::view_revision() was before it was read
  std::string revision;              // the summary text's, which an edit names
  bool edited = false;
  bool can_undo = false;
  std::vector<summary::PromptSource> edit_sources;
  std::optional<std::string> text;
  std::string template_id;
  std::string template_name;
  std::string origin;
  std::vector<std::string> sections;
  std::string written_template;
  bool stale = false;
  bool regenerating = false;
  bool scheduled = false;
  std::optional<std::string> error;
  bool error_lasts = false;          // the error stands with any model and on every retry
  std::optional<std::string> title;  // the recording's stored title, none while it has none
};

// None when the recording does not exist. Whether a summary is being written, or its regeneration failed,
// comes from `summaries`; why no model can write a summary now (its model problem) is told in place of a
// summary that would otherwise read as on its way.
Result<std::optional<SavedSummaryView>> saved_summary_view(store::StoreHandle& store,
                                                           const summary::Summaries& summaries,
                                                           std::int64_t recording_id);
// The view as JSON text ("null" for none).
std::string view_json(const std::optional<SavedSummaryView>& view);

}  // namespace corvalune::summary_templates

namespace corvalune::summary {

// A finished recording without a stored summary and with enough words: its summary is on its way.
Result<bool> summary_scheduled(store::StoreHandle& store, std::int64_t recording_id);

}  // namespace corvalune::summary
