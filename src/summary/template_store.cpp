/*
 * Reads the custom templates from the database, joins them to the built-in ones and settles which
 * template a recording's summary uses. An id kept on a recording, for a series or as the default
 * counts only while it resolves in that joined list; otherwise the next source is tried.
 * base_choice only reads, while choose_for_recording adds detection and writes the outcome on the
 * recording, where later calls find it.
 */
#include "summary/template_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/clock.h"
#include "base/text.h"
#include "base/with_context.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "store/titles_labels.h"

namespace corvalune::summary_templates {
namespace {

// Absent and blank text both come out as none, so callers have one case to test.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(base::trim(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// The id breaks ties between rows created at the same time, which keeps the order stable. A
// definition that cannot be read is logged and skipped, so one bad row does not hide the rest,
// while a database failure ends the whole read.
Result<std::vector<Template>> custom_templates(store::StoreHandle& store) {
  auto db = TRY(store.connection());
  auto query = TRY(
      base::with_context(db->prepare("SELECT id, definition FROM summary_templates ORDER BY created_at, id"),
                         "prepare custom summary templates"));
  std::vector<Template> out;
  bool first = true;
  while (true) {
    auto stepped = query.step();
    if (!stepped) {
      return base::fail_context(first ? "read custom summary templates" : "read a custom template",
                                stepped.error());
    }
    first = false;
    // A step that succeeds but holds false marks the end of the rows.
    if (!*stepped) break;
    auto id = TRY(base::with_context(query.column_strict_text(0), "read a custom template"));
    auto definition = TRY(base::with_context(query.column_strict_text(1), "read a custom template"));
    auto read = read_template(definition);
    if (!read) {
      std::fprintf(stderr, "[corvalune] skipping custom summary template %s: %s\n", id.c_str(), read.error().text().c_str());
      continue;
    }
    // The row decides the id and the custom flag, whatever the JSON says: a definition with
    // "custom": false still comes out as custom, under the id it is stored by.
    read->id = std::move(id);
    read->custom = true;
    out.push_back(std::move(*read));
  }
  return out;
}

Result<std::vector<Template>> all_templates(store::StoreHandle& store) {
  // A copy, because the shared built-in list must not grow. Built-ins stay in front, so lookup_in
  // finds them first should a custom row carry the same id.
  std::vector<Template> out = builtin_templates();
  auto custom = TRY(custom_templates(store));
  std::move(custom.begin(), custom.end(), std::back_inserter(out));
  return out;
}

Result<TemplateCatalogue> catalogue(store::StoreHandle& store) {
  TemplateCatalogue out;
  out.templates = TRY(all_templates(store));
  const auto stored = TRY(store::load_setting(store, kDefaultTemplateKey));
  out.default_template = std::string(kGeneralId);
  // A default whose template is gone is reported as "general"; the setting itself is left as it
  // is.
  if (stored && lookup_in(out.templates, *stored)) out.default_template = *stored;
  out.automatic = TRY(automatic_enabled(store));
  return out;
}

Result<std::optional<Template>> template_by_id(store::StoreHandle& store, std::string_view id) {
  // Built-in ids are answered without a database read.
  if (auto builtin = lookup_in(builtin_templates(), id)) return builtin;
  return lookup_in(TRY(custom_templates(store)), id);
}

Result<void> store_recording_template(store::StoreHandle& store, std::int64_t recording_id,
                                      std::string_view template_id, std::string_view origin) {
  auto db = TRY(store.connection());
  // The lambda gathers the prepare, bind and execute steps so that one context text covers a
  // failure in any of them.
  const std::int64_t changed = TRY(base::with_context(
      [&]() -> Result<std::int64_t> {
        auto update = TRY(db->prepare(
            "UPDATE sessions SET summary_template = ?2, summary_template_origin = ?3 WHERE id = ?1"));
        TRY(update.bind_all(recording_id, template_id, origin));
        return update.execute();
      }(),
      "store a recording's summary template"));
  // No changed row means that no session has this id.
  if (changed == 0) return fail(uncoded, store::titles_labels_text::recording_gone(recording_id));
  return ok();
}

// "Weekly   Sync" and "weekly sync" both give "weekly sync", so titles that differ only in case or
// spacing share one remembered template.
std::string series_key(std::string_view title) {
  return base::lower_case(base::collapse_white_space(title));
}

// The key is written as given, so pass the result of series_key: base_choice searches by that form
// and would not find a raw title with capitals.
Result<void> remember_for_series(store::StoreHandle& store, std::string_view title_key, std::string_view template_id) {
  // A clock set before 1970 gives negative seconds, which are stored as 0.
  const std::int64_t now = std::max<std::int64_t>(0, base::clock().unix_seconds());
  auto db = TRY(store.connection());
  return base::with_context<void>(
      [&]() -> Result<void> {
        // A second choice for the same series replaces the first instead of failing on the
        // duplicate key.
        auto upsert = TRY(db->prepare(
            "INSERT INTO summary_template_meetings(title_key, template, updated_at) VALUES(?1, ?2, ?3) "
            "ON CONFLICT(title_key) DO UPDATE SET template = excluded.template, updated_at = excluded.updated_at"));
        TRY(upsert.bind_all(title_key, template_id, now));
        TRY(upsert.execute());
        return ok();
      }(),
      "remember a meeting's summary template");
}

// For callers that do not hold the connection; one that needs further reads in the same hold uses
// the other overload.
Result<std::optional<RecordingSummaryColumns>> load_summary_state(store::StoreHandle& store, std::int64_t recording_id) {
  auto db = TRY(store.connection());
  return load_summary_state(*db, recording_id);
}

Result<std::optional<RecordingSummaryColumns>> load_summary_state(store::Connection& db, std::int64_t recording_id) {
  return base::with_context<std::optional<RecordingSummaryColumns>>(
      [&]() -> Result<std::optional<RecordingSummaryColumns>> {
        auto query = TRY(db.prepare(
            "SELECT summary, summary_version, summary_template, summary_template_origin, summary_written_template, "
            "calendar_title, calendar_agenda FROM sessions WHERE id = ?1"));
        TRY(query.bind(1, recording_id));
        // A missing recording is an empty result here, not an error; choose_for_recording turns it
        // into a failure.
        if (!TRY(query.step())) return std::nullopt;
        RecordingSummaryColumns row;
        row.summary = query.column_optional_text(0);
        row.summary_version = query.column_int64(1);
        row.summary_template = query.column_optional_text(2);
        row.summary_template_origin = query.column_optional_text(3);
        row.summary_written_template = query.column_optional_text(4);
        row.calendar_title = query.column_optional_text(5);
        row.calendar_agenda = query.column_optional_text(6);
        return std::optional(std::move(row));
      }(),
      "read a recording summary");
}

Result<bool> automatic_enabled(store::StoreHandle& store) {
  const auto value = TRY(store::load_setting(store, kAutomaticKey));
  // Only the exact text "off" disables it; an absent setting or another value means on.
  return !(value && *value == "off");
}

// The order of the checks at the end is the priority. With a stored id that no longer exists and a
// series remembered as "standup", the result is the standup template with origin "series". A
// stored template is reported as "chosen" whatever origin its row holds.
Result<TemplateChoice> base_choice(store::StoreHandle& store, const std::optional<std::string>& stored_template,
                                   const std::optional<std::string>& title) {
  const std::vector<Template> templates = TRY(all_templates(store));
  std::optional<std::string> series;
  if (auto trimmed = non_blank(title)) {
    const std::string key = series_key(*trimmed);
    auto db = TRY(store.connection());
    series = TRY(base::with_context(
        [&]() -> Result<std::optional<std::string>> {
          auto query = TRY(db->prepare("SELECT template FROM summary_template_meetings WHERE title_key = ?1"));
          TRY(query.bind(1, key));
          if (!TRY(query.step())) return std::nullopt;
          return std::optional(query.column_text(0));
        }(),
        "read a meeting's summary template"));
  }
  const auto setting = TRY(store::load_setting(store, kDefaultTemplateKey));
  if (stored_template)
    if (auto found = lookup_in(templates, *stored_template)) return TemplateChoice{std::move(*found), "chosen"};
  if (series)
    if (auto found = lookup_in(templates, *series)) return TemplateChoice{std::move(*found), "series"};
  if (setting)
    if (auto found = lookup_in(templates, *setting)) return TemplateChoice{std::move(*found), "default"};
  // Without a usable setting the origin is still "default", which is what lets
  // choose_for_recording try detection.
  return TemplateChoice{builtin_templates().front(), "default"};
}

Result<TemplateChoice> choose_for_recording(store::StoreHandle& store, std::int64_t recording_id,
                                            const std::optional<MeetingInfo>& meeting,
                                            const std::vector<summary::TranscriptLine>& utterances,
                                            const DetectionModel& model) {
  const auto row = TRY(load_summary_state(store, recording_id));
  if (!row) return fail(uncoded, store::titles_labels_text::recording_gone(recording_id));
  const std::optional<std::string> title =
      non_blank(meeting ? std::optional(meeting->title) : row->calendar_title);
  // A meeting passed in replaces the calendar columns as a whole: if it has no description, the
  // stored agenda is not used instead.
  const std::optional<std::string> description =
      non_blank(meeting ? meeting->description : row->calendar_agenda);
  TemplateChoice choice = TRY(base_choice(store, row->summary_template, title));
  // Nothing is written for a recording that already has a template, so its stored origin is kept.
  if (row->summary_template) return choice;
  if (choice.origin == "default") {
    // During recording a default choice is returned but not stored, which leaves detection
    // possible later. A series choice does not come through here and is stored at once.
    if (store.recording_in_progress() == recording_id) return choice;
    std::size_t words = 0;
    for (const auto& line : utterances) words += base::count_words(line.text);
    // 119 words keep the default, 120 are enough to ask the model. The setting is read only once
    // the count is reached.
    if (words >= 120 && TRY(automatic_enabled(store))) {
      const auto templates = TRY(all_templates(store));
      if (auto id = detect(model, templates, title, description, utterances)) {
        if (auto found = lookup_in(templates, *id)) choice = {std::move(*found), "detected"};
      }
    }
  }
  // The default is stored too when detection finds nothing, so later calls stop at the stored
  // template and do not ask the model again.
  TRY(store_recording_template(store, recording_id, choice.chosen.id, choice.origin));
  return choice;
}

}  // namespace corvalune::summary_templates
