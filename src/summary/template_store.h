#pragma once
// Custom templates in the store, the one list of templates every choice is made from, the catalogue the
// template commands report, and the choice of a template for a recording: the one stored on it, the one
// remembered for its meeting series, the default, or "general"; and, when only the default decided, the
// model asked which template fits (two short steps, the first of which must quote the transcript).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "summary/store.h"
#include "summary/templates.h"
#include "summary/writer.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::summary_templates {

inline constexpr std::string_view kDefaultTemplateKey = "summary.template";
inline constexpr std::string_view kAutomaticKey = "summary.template.automatic";

struct TemplateCatalogue {
  std::vector<Template> templates;
  std::string default_template;
  bool automatic = true;
};

// How a recording's template was chosen: "default", "invitation", "series", "chosen" or "detected".
struct TemplateChoice {
  Template chosen;
  std::string origin;
};

struct RecordingSummaryColumns {
  std::optional<std::string> summary;
  std::int64_t summary_version = 0;
  std::optional<std::string> summary_template;
  std::optional<std::string> summary_template_origin;
  std::optional<std::string> summary_written_template;
  std::optional<std::string> calendar_title;
  std::optional<std::string> calendar_agenda;
};

// The meeting a caller has at hand (only its title and description are read).
struct MeetingInfo {
  std::string title;
  std::optional<std::string> description;
};

// The model a choice may ask.
struct DetectionModel {
  language_model::ModelClient client;
  summary_final::GenerateFn generate;
};

Result<std::vector<Template>> custom_templates(store::StoreHandle& store);
Result<std::vector<Template>> all_templates(store::StoreHandle& store);
Result<TemplateCatalogue> catalogue(store::StoreHandle& store);
Result<std::optional<Template>> template_by_id(store::StoreHandle& store, std::string_view id);
Result<void> store_recording_template(store::StoreHandle& store, std::int64_t recording_id,
                                      std::string_view template_id, std::string_view origin);

// The series key of a calendar title: white-space runs collapsed, trimmed, lower case.
std::string series_key(std::string_view title);
Result<void> remember_for_series(store::StoreHandle& store, std::string_view title_key, std::string_view template_id);
Result<std::optional<RecordingSummaryColumns>> load_summary_state(store::StoreHandle& store, std::int64_t recording_id);
Result<std::optional<RecordingSummaryColumns>> load_summary_state(store::Connection& db, std::int64_t recording_id);
Result<bool> automatic_enabled(store::StoreHandle& store);
Result<TemplateChoice> base_choice(store::StoreHandle& store, const std::optional<std::string>& stored_template,
                                   const std::optional<std::string>& title);
Result<TemplateChoice> choose_for_recording(store::StoreHandle& store, std::int64_t recording_id,
                                            const std::optional<MeetingInfo>& meeting,
                                            const std::vector<summary::TranscriptLine>& utterances,
                                            const DetectionModel& model);

// Automatic detection; never fails (every problem gives none).
std::optional<std::string> detect(const DetectionModel& model, const std::vector<Template>& templates,
                                  const std::optional<std::string>& title, const std::optional<std::string>& description,
                                  const std::vector<summary::TranscriptLine>& utterances);

// Detection's pieces, for tests.
std::vector<std::string> transcript_lines(const std::vector<summary::TranscriptLine>& utterances);
std::string excerpt_chunk(const std::vector<std::string>& lines, std::size_t start, std::size_t budget);
std::string excerpt_of(const std::vector<std::string>& lines);
std::string normalize_for_match(std::string_view text);

}  // namespace corvalune::summary_templates
