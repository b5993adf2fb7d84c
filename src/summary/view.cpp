/*
 * Gathers the state of one recording's summary into a view, writes that view as JSON and tells
 * whether a summary is still due. The view joins the stored text and columns, the template that
 * applies now, the template the text was written with, and the run status held by Summaries.
 * summary_scheduled is asked only when there is no text, no run and no error to show.
 */
#include "summary/view.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/state_revision.h"
#include "base/text.h"
#include "store/store_handle.h"
#include "summary/runs.h"
#include "summary/template_store.h"

namespace corvalune::summary_templates {
namespace {

// Any text outside these four, "chosen" included, reads as "chosen".
std::string view_origin(const std::string& stored) {
  for (std::string_view known : {"series", "default", "detected", "invitation"})
    if (stored == known) return stored;
  return "chosen";
}

}  // namespace

Result<std::optional<SavedSummaryView>> saved_summary_view(store::StoreHandle& store,
                                                           const summary::Summaries& summaries,
                                                           std::int64_t recording_id) {
  // Taken before the reads, so that a change arriving during them cannot leave older contents
  // labelled with a newer revision.
  const std::uint64_t state_revision = summaries.view_revision();
  // The summary's columns and its text are read in one hold of the connection: a summary written between
  // two reads would show its text with the version from before it was written, and read as stale.
  std::optional<RecordingSummaryColumns> row;
  summary::SavedSummary saved;
  {
    // The block ends the hold before base_choice and template_by_id, which take the connection
    // from the store themselves.
    auto db = TRY(store.connection());
    row = TRY(load_summary_state(*db, recording_id));
    // An unknown recording gives an empty view, which view_json writes as null.
    if (!row) return std::nullopt;
    saved = TRY(summary::load_saved_summary(*db, recording_id));
  }
  std::optional<std::string> title;
  if (row->calendar_title && !base::is_blank(*row->calendar_title)) title = std::string(base::trim(*row->calendar_title));
  const TemplateChoice current = TRY(base_choice(store, row->summary_template, title));
  SavedSummaryView view;
  view.state_revision = state_revision;
  // base_choice calls every stored template that resolves "chosen", so the origin kept on the row
  // is used to tell "series" or "detected" apart. With no stored template or no stored origin, the
  // answer of base_choice stands.
  view.origin = row->summary_template && row->summary_template_origin ? view_origin(*row->summary_template_origin)
                                                                      : current.origin;
  // A text with no recorded template, or with one that has since been deleted, counts as written
  // with "general".
  Template written = builtin_templates().front();
  if (row->summary_written_template) {
    if (auto found = TRY(template_by_id(store, *row->summary_written_template))) written = std::move(*found);
  }
  if (saved.text && !base::is_blank(*saved.text)) {
    view.text = saved.text;
    // Either reason is enough: a text of the current version written with "standup" is stale once
    // "general" applies, and so is a text of an older version whose template still matches.
    view.stale = !(row->summary_version >= summary::kSummaryVersion && written.id == current.chosen.id);
  }
  const summary::SummaryStatus status = summaries.read_recording_status(recording_id);
  view.regenerating = status.running;
  view.error = status.error;
  view.error_lasts = status.error_lasts;
  // The check may read many transcript rows, so it is left out when a text, a run or an error
  // already settles what is shown.
  if (!view.text && !view.regenerating && !view.error) view.scheduled = TRY(summary::summary_scheduled(store, recording_id));
  if (view.scheduled) {
    // A summary that is due but cannot be written because of the model is shown as an error
    // instead of as scheduled.
    if (auto model_problem = summaries.model_problem()) {
      view.scheduled = false;
      view.error = std::move(model_problem);
    }
  }
  if (auto stored = TRY(summary::read_recording_title(store, recording_id)); stored && !base::is_blank(*stored))
    view.title = std::string(base::trim(*stored));
  // An existing text is shown with the headings it was written under, even when another template
  // applies now; without a text, the headings are those of the current template. The template id
  // and name below are the current ones in both cases.
  for (const auto& section : (view.text ? written : current.chosen).sections) view.sections.push_back(section.heading);
  view.template_id = current.chosen.id;
  view.template_name = current.chosen.name;
  view.written_template = written.id;
  view.revision = saved.revision;
  view.edited = saved.edited;
  view.can_undo = saved.can_undo;
  view.edit_sources = saved.sources;
  return std::optional(std::move(view));
}

// Absent optional values are written as null members, not left out, so the set of keys is the same
// for every view.
std::string view_json(const std::optional<SavedSummaryView>& view) {
  if (!view) return "null";
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (const auto& source : view->edit_sources) {
    sources.push_back({{"key", source.key},
                       {"kind", source.kind},
                       {"name", source.name},
                       {"text", source.text},
                       {"start_ms", source.start_ms ? nlohmann::ordered_json(*source.start_ms) : nlohmann::ordered_json()},
                       {"document_id",
                        source.document_id ? nlohmann::ordered_json(*source.document_id) : nlohmann::ordered_json()}});
  }
  const nlohmann::ordered_json object = {
      {base::kStateRevisionMember, view->state_revision},
      {"revision", view->revision},
      {"edited", view->edited},
      {"can_undo", view->can_undo},
      {"edit_sources", std::move(sources)},
      {"text", view->text ? nlohmann::ordered_json(*view->text) : nlohmann::ordered_json()},
      {"template", view->template_id},
      {"template_name", view->template_name},
      {"origin", view->origin},
      {"sections", view->sections},
      {"written_template", view->written_template},
      {"stale", view->stale},
      {"regenerating", view->regenerating},
      {"scheduled", view->scheduled},
      {"error", view->error ? nlohmann::ordered_json(*view->error) : nlohmann::ordered_json()},
      {"error_lasts", view->error_lasts},
      {"title", view->title ? nlohmann::ordered_json(*view->title) : nlohmann::ordered_json()}};
  return base::json::to_compact_string(object);
}

}  // namespace corvalune::summary_templates

namespace corvalune::summary {

Result<bool> summary_scheduled(store::StoreHandle& store, std::int64_t recording_id) {
  // Counted in code rather than in SQL, so that each Han, Kana or Hangul character counts as a word.
  auto db = TRY(store.connection());
  // Failures inside the lambda end up in read, where one context text is put in front of them.
  auto read = [&]() -> Result<bool> {
    auto row = TRY(db->prepare("SELECT ended_at IS NOT NULL AND summary IS NULL FROM sessions WHERE id = ?1"));
    TRY(row.bind(1, recording_id));
    // The query gives 1 only for a recording that has ended and has no summary. The step comes
    // first because the column can be read only once there is a row; a missing recording also
    // gives false.
    if (!TRY(row.step()) || row.column_int64(0) == 0) return false;
    auto texts = TRY(db->prepare("SELECT text FROM utterances WHERE session_id = ?1 AND TRIM(text) <> ''"));
    TRY(texts.bind(1, recording_id));
    std::size_t words = 0;
    // Read only until the count is reached: a long meeting's answer is known from its first rows.
    while (words < kMinimumWords && TRY(texts.step())) words += count_words(texts.column_text(0));
    // If the rows run out first, the count is still under the minimum and the answer is false, so
    // a very short recording is not shown as waiting for a summary.
    return words >= kMinimumWords;
  }();
  if (!read) return fail(uncoded, "read whether a summary is scheduled: " + read.error().text());
  return read;
}

}  // namespace corvalune::summary
