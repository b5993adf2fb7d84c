/*
 * Answers a transcript search: checks the arguments, asks the index for passages, then turns each
 * into a match built from the database. A passage from the index is a pointer, not an answer: its
 * recording is read and checked against the grant again, and the text, times and speaker returned
 * come from the stored utterance. Query, readiness, dates and the speaker filter are settled
 * before any recording is looked up. Scope is applied twice, once to narrow the search where there
 * is something to narrow it by, and once for each passage found. A failed read ends the call with
 * an error, while a passage that merely fails a check is skipped.
 */
#include "mcp/search_tool.h"

#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "mcp/texts.h"
#include "mcp/tool_support.h"
#include "mcp/transcript_page.h"
#include "search/model/backlog_status.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::mcp {
namespace {

using nlohmann::json;
using wire::ApplicationError;
namespace codes = wire::codes;

// Whether a passage's line says every word of the query, however its chunk was found: the index may
// reach a line through its meaning when it says a query word in another form ("take" for "takes").
bool says_every_query_word(const search::transcripts::TranscriptPassage& passage) {
  // The first test keeps a passage with no counted query words from qualifying, since 0 >= 0 would
  // hold.
  return passage.query_terms_asked > 0 && passage.query_terms_said >= passage.query_terms_asked;
}

// How strongly a passage answers the query: "exact" for a line that says every word of the query,
// "close" for a related passage near enough to stand out, "partial" for one that says some of the words,
// "weak" for any other related passage (also a line found only through its recording's title).
std::string_view match_strength(const search::transcripts::TranscriptPassage& passage) {
  // The order of the tests decides the grade. With 3 words asked, 3 said is "exact" even for a
  // semantic passage; 1 said is "close" if the passage is semantic and among the most relevant,
  // otherwise "partial"; 0 said without that standing is "weak". With no words counted, a passage
  // of another kind, or of no kind at all, is "exact", because an empty match_kind also compares
  // unequal to "semantic".
  if (says_every_query_word(passage) || (passage.match_kind != "semantic" && passage.query_terms_asked == 0))
    return "exact";
  if (passage.match_kind == "semantic" && passage.most_relevant) return "close";
  return passage.query_terms_said > 0 ? "partial" : "weak";
}

// Ids are written as decimal strings, so a reader that holds JSON numbers as doubles cannot round
// a large one. The evidence object repeats the recording, utterance and times so that it can be
// quoted apart from the match. An unset label becomes null, not a missing key.
json match_json(const RecordingMeta& recording, const StoredUtterance& utterance,
                const search::transcripts::TranscriptPassage& passage, const std::optional<std::string>& label) {
  const std::string recording_id = std::to_string(recording.id);
  const json ids = json::array({std::to_string(utterance.id)});
  // A line that says every word of the query matched by its words, whichever road the index took to it.
  const std::string kind = says_every_query_word(passage) ? "lexical" : passage.match_kind.value_or("lexical");
  return json{{"match_type", kind},
              {"strength", match_strength(passage)},
              {"recording_id", recording_id},
              {"recording_title", recording.title},
              {"start_ms", utterance.start_ms},
              {"end_ms", utterance.end_ms},
              {"speaker", label ? json(*label) : json(nullptr)},
              {"source", utterance.source},
              {"text", utterance.text},
              {"utterance_ids", ids},
              {"evidence", json{{"recording_id", recording_id},
                                {"utterance_ids", ids},
                                {"start_ms", utterance.start_ms},
                                {"end_ms", utterance.end_ms}}}};
}

}  // namespace

// Walks the finished recordings and keeps the ids that pass the grant, the dates and the set, in
// that order. A failed step discards what was kept so far, so a caller cannot mistake a partial
// scope for a whole one.
ToolResult<std::vector<std::int64_t>> search_scope(store::StoreHandle& store, const AuthorizedGrant& grant,
                                                   std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                                                   const std::optional<std::set<std::int64_t>>& recordings) {
  const auto failed = [] { return refuse(codes::kInternalError, texts::kReadSearchScope); };
  auto db = store.connection();
  if (!db) return failed();
  auto rows = (*db)->prepare("SELECT id, started_at FROM sessions WHERE ended_at IS NOT NULL ORDER BY id");
  if (!rows) return failed();
  std::vector<std::int64_t> kept;
  for (;;) {
    auto next = rows->step();
    if (!next) return failed();
    if (!*next) break;
    const auto [id, started_at] = id_and_start_from_row(*rows);
    if (!recording_visible(grant, id, started_at)) continue;
    // Both bounds are inclusive: a recording that started exactly at from or at to is kept.
    if ((from && started_at < *from) || (to && started_at > *to)) continue;
    // A set that is given but empty keeps nothing, whereas no set at all leaves the recordings
    // unrestricted.
    if (recordings && !recordings->contains(id)) continue;
    kept.push_back(id);
  }
  return kept;
}

// Finds the row by recording, source and exact start and end, not by text, so the answer carries
// the text as it is stored now.
ToolResult<std::optional<StoredUtterance>> canonical_evidence(store::StoreHandle& store,
                                                              const search::transcripts::TranscriptPassage& passage) {
  const auto failed = [] { return refuse(codes::kInternalError, texts::kReadEvidence); };
  auto db = store.connection();
  if (!db) return failed();
  auto row = (*db)->prepare(
      "SELECT id, source, start_ms, end_ms, speaker, text FROM utterances WHERE session_id = ?1 AND source = ?2 "
      "AND start_ms = ?3 AND end_ms = ?4 ORDER BY id LIMIT 1");
  if (!row || !row->bind(1, passage.session_id) || !row->bind(2, passage.source) ||
      !row->bind(3, passage.start_ms) || !row->bind(4, passage.end_ms)) {
    return failed();
  }
  auto stepped = row->step();
  if (!stepped) return failed();
  // No matching row is a success holding an empty optional. The caller skips such a passage but
  // ends the whole call on an error, so the two must stay distinct.
  if (!*stepped) return std::optional<StoredUtterance>();
  return std::optional<StoredUtterance>(stored_utterance_from_row(*row));
}

ToolResult<json> tool_search_transcripts(store::StoreHandle& store, const AuthorizedGrant& grant,
                                         const json& arguments) {
  // Query.
  const auto raw_query = base::json::text_member(arguments, "query");
  if (!raw_query || base::is_blank(*raw_query)) return refuse(codes::kInvalidArgument, texts::kQueryRequired);
  const std::string query(base::trim(*raw_query));

  // Readiness.
  const auto backlog = search::model::backlog_status(store);
  if (!backlog) return refuse(codes::kSearchUnavailable, texts::kSearchUnavailable);
  // An index that is still being built is reported as retryable, so that a client can tell it from
  // a search that found nothing.
  if (!backlog->available || !backlog->ready) {
    ApplicationError error = ApplicationError::make(codes::kSearchUnavailable, texts::kSearchRebuilding);
    error.reason = "index_rebuilding";
    error.retryable = true;
    return std::unexpected(std::move(error));
  }

  // Dates.
  const auto from = parse_date_argument(base::json::text_member(arguments, "date_from"), false);
  // The outer value says whether the argument could be read, the inner one whether there is a
  // bound. Hence *from tests for a bound and **from reads it.
  if (!from) return std::unexpected(from.error());
  const auto to = parse_date_argument(base::json::text_member(arguments, "date_to"), true);
  if (!to) return std::unexpected(to.error());
  if (*from && *to && **to < **from) return refuse(codes::kInvalidArgument, texts::kDateOrder);

  // Speaker filter: a person's name only for clients that may see names.
  std::optional<std::string> speaker;
  if (auto given = filter_member(arguments, "speaker")) speaker = base::lower_case(*given);
  // Refused before the search runs: an empty result would suggest the name was looked for. "me"
  // and the generic speaker numbers pass because they reveal no name.
  if (speaker && !grant.expose_speaker_names && *speaker != "me" && !generic_speaker_number(*speaker)) {
    return refuse(codes::kPermissionDenied, fmt::format(fmt::runtime(texts::kMissingPermission), texts::kSpeakerExposure));
  }

  const auto source = filter_member(arguments, "source");
  const bool semantic_fallback = base::json::bool_member(arguments, "semantic_fallback").value_or(true);
  const std::uint64_t limit = limit_member(arguments, 10, 50);

  // Recording set.
  std::optional<std::set<std::int64_t>> recording_set;
  if (const auto found = arguments.find("recording_ids"); found != arguments.end() && found->is_array()) {
    // The set exists before any element is read, so an empty list searches no recordings instead
    // of all of them. One id that cannot be resolved fails the whole call.
    recording_set.emplace();
    for (const json& element : *found) {
      if (!element.is_string()) continue;
      auto recording = resolve_recording(store, grant, base::trim(element.get_ref<const std::string&>()));
      if (!recording) return std::unexpected(recording.error());
      recording_set->insert(recording->id);
    }
  }

  // Search: the whole history, or the recordings in scope.
  Result<std::vector<search::transcripts::TranscriptPassage>> passages;
  // The unscoped search is handed neither a scope nor the semantic_fallback choice, so it is taken
  // only when there is no date, no recording set, a grant for all history and the fallback left
  // on. Any other request goes through an explicit list of ids.
  if (!*from && !*to && grant.kind == DataScopeKind::all_history && !recording_set && semantic_fallback) {
    passages = search::transcripts::search_worker_request(store, query, kSearchDepth);
  } else {
    auto scope = search_scope(store, grant, *from, *to, recording_set);
    if (!scope) return std::unexpected(scope.error());
    passages = search::transcripts::scoped_transcript_search(store, query, *scope, semantic_fallback);
  }
  if (!passages) return refuse(codes::kSearchUnavailable, texts::kSearchFailed);

  // Matches, each citing its stored utterance.
  std::map<std::int64_t, std::optional<RecordingMeta>> recordings;
  std::map<std::int64_t, std::map<std::string, std::string>> labels;
  std::size_t text_total = 0;
  std::set<std::int64_t> cited;  // utterances already given: two passages can cite the same stored line
  json results = json::array();
  for (const search::transcripts::TranscriptPassage& passage : *passages) {
    if (results.size() >= limit) break;
    auto known = recordings.find(passage.session_id);
    if (known == recordings.end()) {
      auto read = read_recording(store, passage.session_id);
      if (!read) return std::unexpected(read.error());
      known = recordings.emplace(passage.session_id, std::move(*read)).first;
    }
    if (!known->second) continue;
    const RecordingMeta& recording = *known->second;
    // Checked again for each passage: the unscoped search was given no grant, and a recording may
    // have changed since the scope was read.
    if (!recording_visible(grant, recording.id, recording.started_at)) continue;
    if ((*from && recording.started_at < **from) || (*to && recording.started_at > **to)) continue;
    if (recording_set && !recording_set->contains(recording.id)) continue;

    auto canonical = canonical_evidence(store, passage);
    if (!canonical) return std::unexpected(canonical.error());
    if (!*canonical) continue;
    const StoredUtterance& utterance = **canonical;
    if (source && utterance.source != *source) continue;
    if (cited.contains(utterance.id)) continue;

    text_total += utterance.text.size();
    // The budget counts bytes of utterance text, not of the JSON around it, and a total of exactly
    // 65,536 still fits. The first line to pass it ends the results: after 65,000 bytes, a line of
    // 600 makes 65,600 and stops the loop, even if a shorter one follows.
    if (text_total > kSearchTextBudget) break;

    std::optional<std::string> label;
    // Without the right to see names, the label comes from the recording's aliases, and a speaker
    // with no alias stays unlabelled; the stored name is not used as a substitute.
    if (utterance.source == "microphone") {
      label = "Me";
    } else if (!grant.expose_speaker_names) {
      auto map = labels.find(recording.id);
      if (map == labels.end()) {
        auto aliases = speaker_aliases(store, recording.id);
        if (!aliases) return std::unexpected(aliases.error());
        map = labels.emplace(recording.id, std::move(*aliases)).first;
      }
      if (utterance.speaker) {
        if (const auto alias = map->second.find(*utterance.speaker); alias != map->second.end()) label = alias->second;
      }
    } else {
      label = utterance.speaker;
    }
    // Compares with the label the client will see, in lower case on both sides, so the filter
    // cannot confirm a hidden name. A line without a label fails any speaker filter.
    if (speaker && (!label || base::lower_case(*label) != *speaker)) continue;

    cited.insert(utterance.id);
    results.push_back(match_json(recording, utterance, passage, label));
  }
  return json{{"results", std::move(results)}};
}

}  // namespace corvalune::mcp
