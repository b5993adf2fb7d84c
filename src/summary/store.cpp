/*
 * Decides which text counts as a recording's summary: the newest row of meeting_summary_edits if
 * there is one, otherwise the text in the sessions row. The result carries a revision, made from
 * the edit's id or from a hash of the generated text, which later edits are checked against.
 * load_saved_summary works on a connection the caller already holds, so it can run inside that
 * caller's transaction, while saved_summary obtains one first. The remaining functions write a
 * generated summary and gather what is needed to make one: title, transcript lines, word count and
 * token budget.
 */
#include "summary/store.h"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/with_context.h"
#include "language_model/bridge.h"
#include "language_model/client.h"
#include "store/store_handle.h"

namespace corvalune::summary {
namespace {

// Both ends of each range are included. Characters outside them follow the white space rule in
// count_words.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

// A missing key and an explicit null both mean no value, while a value of the wrong type is an
// error and not an absence.
Result<std::optional<std::int64_t>> optional_int(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::int64_t>();
  // is_number_integer is also true for unsigned values, so this branch has to exclude them and
  // take only the signed ones, which after parsing are the negative numbers.
  if (found->is_number_integer() && !found->is_number_unsigned()) return std::optional(found->get<std::int64_t>());
  // The parser stores non-negative integers as unsigned. The bound is tested before the cast, so
  // 9223372036854775808 is refused instead of turning negative; a fraction such as 1.5 also ends
  // in the error below.
  if (found->is_number_unsigned() && found->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return std::optional(static_cast<std::int64_t>(found->get<std::uint64_t>()));
  return fail(uncoded, fmt::format("invalid type for `{}`: expected a 64-bit integer", key));
}

// Unlike optional_int, a null is refused here as a wrong type.
Result<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return fail(uncoded, fmt::format("missing field `{}`", key));
  if (!found->is_string()) return fail(uncoded, fmt::format("invalid type for `{}`: expected a string", key));
  return found->get<std::string>();
}

}  // namespace

// The flag in_word marks an open run, so only its first character counts. For "a会b c" the count
// goes 1 for a, 2 for 会, 3 for b because 会 closed the run, and 4 for c after the space.
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char32_t c : base::decode_utf8(text)) {
    if (base::is_white_space(c)) {
      in_word = false;
    } else if (is_cjk(c)) {
      ++words;
      in_word = false;
    } else {
      if (!in_word) ++words;
      in_word = true;
    }
  }
  return words;
}

Result<std::optional<std::string>> load_summary(store::StoreHandle& store, std::int64_t recording_id) {
  auto db = TRY(store.connection());
  return base::with_context<std::optional<std::string>>(
      [&]() -> Result<std::optional<std::string>> {
        auto query = TRY(db->prepare("SELECT summary FROM sessions WHERE id = ?1"));
        TRY(query.bind(1, recording_id));
        if (!TRY(query.step())) return std::nullopt;
        return query.column_optional_text(0);
      }(),
      "read a recording summary");
}

Result<void> save_summary(store::StoreHandle& store, std::int64_t recording_id, std::string_view summary,
                          const std::optional<std::string>& title, std::string_view written_template) {
  // A clock set before 1970 would give a negative time, so it is raised to 0. Both updates below
  // use this same value.
  const std::int64_t now = std::max<std::int64_t>(0, base::clock().unix_seconds());
  auto db = TRY(store.connection());
  TRY(base::with_context<void>(
      [&]() -> Result<void> {
        // An id without a row updates nothing and is not reported as an error.
        auto update = TRY(db->prepare(
            "UPDATE sessions SET summary = ?2, summary_version = ?3, summary_updated_at = ?4, updated_at = ?4, "
            "summary_written_template = ?5 WHERE id = ?1"));
        TRY(update.bind_all(recording_id, summary, kSummaryVersion, now, written_template));
        TRY(update.execute());
        return ok();
      }(),
      "store a recording summary"));
  if (!title) return ok();
  const std::string_view trimmed = base::trim(*title);
  if (trimmed.empty()) return ok();
  const auto named = base::with_context<std::int64_t>(
      [&]() -> Result<std::int64_t> {
        // The test for an existing title is part of the UPDATE, so a name already given cannot be
        // overwritten between a check and a write.
        auto name = TRY(db->prepare(
            "UPDATE sessions SET title = ?2, updated_at = ?3 WHERE id = ?1 AND (title IS NULL OR trim(title) = '')"));
        TRY(name.bind_all(recording_id, trimmed, now));
        return name.execute();
      }(),
      "name a recording");
  if (!named) return fail(named.error());
  return ok();
}

Result<SavedSummary> saved_summary(store::StoreHandle& store, std::int64_t recording_id) {
  auto db = TRY(store.connection());
  return load_saved_summary(*db, recording_id);
}

// A missing row is an error here, unlike in load_summary, because an edit needs a recording to
// belong to. A row whose summary is NULL is still valid.
Result<SavedSummary> load_saved_summary(store::Connection& db, std::int64_t recording_id) {
  auto stored = TRY(db.prepare("SELECT summary FROM sessions WHERE id=?1"));
  TRY(stored.bind(1, recording_id));
  if (!TRY(stored.step())) return fail(uncoded, "This meeting is no longer available.");
  const std::optional<std::string> summary = stored.column_optional_text(0);

  auto edit = TRY(db.prepare("SELECT id,text,sources FROM meeting_summary_edits WHERE session_id=?1 ORDER BY id DESC LIMIT 1"));
  TRY(edit.bind(1, recording_id));
  SavedSummary out;
  if (TRY(edit.step())) {
    const std::int64_t id = edit.column_int64(0);
    // The failure is kept in the result instead of being passed up with TRY, so the edit's text is
    // still returned when its sources are damaged.
    auto sources = parse_edit_sources(edit.column_text(2));
    if (!sources) {
      std::fprintf(stderr, "[corvalune] unreadable summary edit sources of recording %lld; read as none\n",
                   static_cast<long long>(recording_id));
    }
    out.revision = fmt::format("edit:{}", id);
    out.sources = sources ? std::move(*sources) : std::vector<PromptSource>{};
    out.text = edit.column_text(1);
    out.edited = out.can_undo = true;
    return out;
  }
  // A NULL summary is hashed as an empty text, so it too has a revision that a first edit can
  // name. Because the hash depends on the text alone, generating identical text again keeps the
  // revision.
  base::Sha256 digest;
  digest.update(summary.value_or(""));
  out.revision = "generated:" + base::to_hex(digest.finish());
  out.text = summary;
  return out;
}

// Reads what sources_json writes. The first bad element fails the whole list, so a caller never
// receives part of it; keys other than the six read here are ignored.
Result<std::vector<PromptSource>> parse_edit_sources(std::string_view text) {
  const nlohmann::json array = TRY(base::json::parse(text));
  if (!array.is_array()) return fail(uncoded, "invalid type: expected a sequence");
  std::vector<PromptSource> out;
  for (const auto& element : array) {
    if (!element.is_object()) return fail(uncoded, "invalid type: expected a source object");
    PromptSource source;
    source.key = TRY(string_member(element, "key"));
    source.kind = TRY(string_member(element, "kind"));
    source.name = TRY(string_member(element, "name"));
    source.text = TRY(string_member(element, "text"));
    source.start_ms = TRY(optional_int(element, "start_ms"));
    source.document_id = TRY(optional_int(element, "document_id"));
    out.push_back(std::move(source));
  }
  return out;
}

Result<std::optional<std::string>> read_recording_title(store::StoreHandle& store, std::int64_t recording_id) {
  auto db = TRY(store.connection());
  return base::with_context<std::optional<std::string>>(
      [&]() -> Result<std::optional<std::string>> {
        auto query = TRY(db->prepare("SELECT title FROM sessions WHERE id = ?1"));
        TRY(query.bind(1, recording_id));
        if (!TRY(query.step())) return std::nullopt;
        return query.column_optional_text(0);
      }(),
      "read a recording name");
}

Result<std::vector<TranscriptLine>> read_transcript_lines(store::StoreHandle& store, std::int64_t recording_id) {
  auto rows = TRY(store.session_utterances_page(recording_id, kTranscriptPage, 0));
  std::vector<TranscriptLine> lines;
  lines.reserve(rows.size());
  // The rows are not needed afterwards, so their strings are moved out instead of copied.
  for (auto& row : rows) {
    lines.push_back({std::move(row.source), std::move(row.text), std::move(row.speaker), row.start_ms, row.end_ms});
  }
  return lines;
}

std::uint32_t context_tokens(const language_model::ModelClient& client) {
  // The pointer is tested before it is used, and a client without a bridge gets the smaller
  // budget.
  if (client.bridge && client.bridge->provider() == language_model::LocalProvider::built_in) return 20480;
  return 8192;
}

}  // namespace corvalune::summary
