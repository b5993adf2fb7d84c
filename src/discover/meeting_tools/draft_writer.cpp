/*
 * Has the model revise a meeting summary in two stages and stores the result as a draft. The first
 * stage goes through the meeting's sources window by window and picks excerpts; the second gets
 * those excerpts, the summary's text and its earlier sources and writes. The draft is kept only if
 * its citations can be traced to what was offered. A fingerprint of the sources taken at the start
 * is compared again before storing. The same model adapter also serves the follow-up tool.
 */
#include "discover/meeting_tools/draft_writer.h"

#include <algorithm>
#include <fmt/format.h>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "meeting_followups/sources.h"
#include "discover/meeting_tools/intent.h"
#include "discover/meeting_tools/prompts.h"
#include "discover/words/dialogue_words.h"
#include "discover/model/model_client.h"
#include "discover/run/run_view.h"
#include "discover/threads.h"
#include "summary/store.h"

namespace corvalune::discover::meeting_tools {
namespace {

using Json = nlohmann::json;
using summary::PromptSource;

// Applies to the compact JSON of question and answer together, so quotes and escapes count too.
constexpr std::size_t kPreviousBytes = 6000;
constexpr std::size_t kCandidateBytes = 200000;
constexpr std::size_t kWindowReserve = 1200;
constexpr std::size_t kPieceReserve = 400;
// One more than kPieceReserve, so that budget - kPieceReserve is at least 1 and the unsigned
// subtraction can't wrap.
constexpr std::size_t kMinimumWindow = 401;
constexpr std::size_t kMaxWindows = 24;
constexpr std::size_t kMaxDraftBytes = 32000;

// Asks for at most three quotes per window; with 24 windows at most, that is 72 excerpts at the
// highest.
Json excerpt_reply_schema() {
  return Json{{"type", "object"},
              {"properties",
               {{"excerpts",
                 {{"type", "array"},
                  {"maxItems", 3},
                  {"items",
                   {{"type", "object"},
                    {"properties", {{"key", {{"type", "string"}}}, {"quote", {{"type", "string"}, {"maxLength", 240}}}}},
                    {"required", {"key", "quote"}},
                    {"additionalProperties", false}}}}}}},
              {"required", {"excerpts"}},
              {"additionalProperties", false}};
}

Json sources_value(const std::vector<PromptSource>& sources) {
  Json array = Json::array();
  for (const auto& source : sources) array.push_back(meeting_followups::to_json_value(source));
  return array;
}

// Without an earlier discussion the prompt still has the key, with null as its value, so its shape
// stays the same.
Json previous_value(const std::optional<std::string>& previous) {
  return previous ? Json(*previous) : Json();
}

// The number of an "S{n}" key, none for other keys.
std::optional<std::uint64_t> s_number(std::string_view key) {
  // "S12" gives 12. "S", "S1a" and "S1_0" give none, as the digits must reach the end of the key,
  // and so does a number too large for 64 bits.
  if (key.size() < 2 || key[0] != 'S') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(key.data() + 1, key.data() + key.size(), value);
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

// A saved source may be only a part of a pool entry's text, so containing it is enough, but kind,
// document and start time must be equal. The key is not compared, because the writer numbers its
// excerpts anew.
bool still_present(const PromptSource& source, const std::vector<PromptSource>& pool) {
  return std::any_of(pool.begin(), pool.end(), [&](const PromptSource& entry) {
    return entry.kind == source.kind && entry.document_id == source.document_id && entry.start_ms == source.start_ms &&
           entry.text.find(source.text) != std::string::npos;
  });
}

// The pieces of the candidates, at most `limit` bytes each, cut back to a character boundary.
Result<std::vector<PromptSource>> cut_pieces(const std::vector<PromptSource>& candidates, std::size_t limit) {
  std::vector<PromptSource> pieces;
  for (const auto& candidate : candidates) {
    std::string_view rest = candidate.text;
    std::size_t slice = 0;
    while (!rest.empty()) {
      // The loop below steps back while the cut would fall inside a UTF-8 character. With limit 2,
      // an "a" followed by a three-byte character is cut after the "a".
      std::size_t cut = std::min(limit, rest.size());
      while (cut > 0 && cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      // The next character alone is longer than the limit. Without this exit the piece would be
      // empty and the loop would never end.
      if (cut == 0) return fail(uncoded, std::string(kExceedsContextLimit));
      PromptSource piece = candidate;
      piece.text = std::string(rest.substr(0, cut));
      // A candidate with key K yields K_0, K_1 and so on, which lets the model's reply name one
      // piece; the count starts anew for each candidate.
      piece.key = candidate.key + "_" + std::to_string(slice++);
      pieces.push_back(std::move(piece));
      rest.remove_prefix(cut);
    }
  }
  return pieces;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The length of a citation "[S12]" or "[#3, #4]" starting at `at` (which holds "["), and its capture.
std::optional<std::pair<std::size_t, std::string_view>> citation_at(std::string_view text, std::size_t at) {
  // "[S12]" gives length 5 and capture "S12"; "[#3, #4]" gives 8 and "#3, #4". The length includes
  // both brackets, the capture neither. Mixed forms such as "[S1, S2]" are no citation.
  std::size_t pos = at + 1;
  auto digits = [&] {
    const std::size_t start = pos;
    while (pos < text.size() && base::is_ascii_digit(text[pos])) ++pos;
    return pos > start;
  };
  if (pos < text.size() && text[pos] == 'S') {
    ++pos;
    if (!digits() || pos >= text.size() || text[pos] != ']') return std::nullopt;
    return std::pair{pos + 1 - at, text.substr(at + 1, pos - at - 1)};
  }
  if (pos >= text.size() || text[pos] != '#') return std::nullopt;
  ++pos;
  if (!digits()) return std::nullopt;
  for (;;) {
    std::size_t separator = pos;
    while (separator < text.size() && (text[separator] == ',' || is_ascii_space(text[separator]))) ++separator;
    // Leaves pos behind the last complete number, so the check for "]" below decides. In "[#3,]"
    // pos stays at the comma, and the text is no citation.
    if (separator == pos || separator >= text.size() || text[separator] != '#') break;
    std::size_t after = separator + 1;
    const std::size_t start = after;
    while (after < text.size() && base::is_ascii_digit(text[after])) ++after;
    if (after == start) break;
    pos = after;
  }
  if (pos >= text.size() || text[pos] != ']') return std::nullopt;
  return std::pair{pos + 1 - at, text.substr(at + 1, pos - at - 1)};
}

}  // namespace

// Adapts the stage client to the interface of the follow-up code. Both callbacks refer to the
// gate, so the handle must not outlive it.
meeting_followups::ModelHandle followup_model(discover::StageClient& gate) {
  return meeting_followups::ModelHandle{
      .complete =
          [&gate](const std::string& consumer, const meeting_followups::FollowUpRequest& request) {
            StagePrompt completion{.system = request.system,
                                         .user = request.user,
                                         .output_schema = std::nullopt,
                                         .max_tokens = request.max_tokens,
                                         .temperature = static_cast<float>(request.temperature),
                                         .stream = false,
                                         .interactive = true};
            // A null schema means free text, which is how the writing stage asks for its draft;
            // the excerpt stage passes a real one.
            if (!request.output_schema.is_null()) completion.output_schema = request.output_schema;
            const StageOutcome outcome = gate.complete(consumer, std::move(completion), {});
            using Kind = meeting_followups::ModelReply::Kind;
            switch (outcome.kind) {
              case StageOutcome::Kind::reply:
                return meeting_followups::ModelReply{Kind::completed, outcome.text};
              case StageOutcome::Kind::cancelled:
                return meeting_followups::ModelReply{Kind::cancelled, {}};
              // Any other kind counts as failed and keeps its text, while a cancel stays
              // distinguishable from a failure.
              default:
                return meeting_followups::ModelReply{Kind::failed, outcome.text};
            }
          },
      .context_window = [&gate] { return gate.context_size(); }};
}

// Returns the parent run's question and answer as JSON. Each run of the thread up to the parent
// has to be about this recording alone, so nothing from another meeting gets into the prompt. A
// text over the limit is refused, not shortened.
Result<std::string> previous_discussion(store::StoreHandle& store, std::int64_t recording, std::int64_t parent_run_id) {
  const auto views = TRY(thread_views_up_to(store, parent_run_id));
  if (views.empty()) return fail(uncoded, std::string(kOtherMeeting));
  for (const auto& view : views) {
    const auto kind = kRequestedScopeWords.parse(view.scope_kind);
    const bool scoped = kind == RequestedScope::about || kind == RequestedScope::sessions;
    // The scope must be exactly this one recording: for recording 7, [7] passes, while [7, 8] and
    // an empty list are refused.
    if (!scoped || view.scope_session_ids != std::vector<std::int64_t>{recording}) return fail(uncoded, std::string(kOtherMeeting));
  }
  const RunView& parent = views.back();
  Json answer = Json::array();
  for (const auto& sentence : parent.sentences) answer.push_back(sentence.text);
  std::string text = base::json::to_compact_string(Json{{"question", parent.question}, {"answer", answer}});
  if (text.size() > kPreviousBytes) return fail(uncoded, std::string(kPreviousTooLong));
  return text;
}

// Walks from bracket to bracket and checks those that have the form of a citation; other bracketed
// text is passed over. Returns the S keys used, each once. The set may be empty if the draft only
// kept "#" references.
Result<std::set<std::string>> check_draft_citations(std::string_view draft, const std::vector<PromptSource>& sources,
                                                    std::string_view current_summary) {
  std::set<std::string> cited;
  bool kept_reference = false;
  for (std::size_t at = draft.find('['); at != std::string_view::npos; at = draft.find('[', at + 1)) {
    const auto citation = citation_at(draft, at);
    if (!citation) continue;
    const std::size_t length = citation->first;
    const std::string_view capture = citation->second;
    if (capture.front() == 'S') {
      const bool known =
          std::any_of(sources.begin(), sources.end(), [&](const PromptSource& source) { return source.key == capture; });
      if (!known) return fail(uncoded, std::string(kUnknownCitation));
      cited.emplace(capture);
    } else {
      // A "#" reference can only be carried over, so it must stand in the current summary letter
      // for letter, brackets included. "[#3,#4]" is refused if the summary has "[#3, #4]".
      if (current_summary.find(draft.substr(at, length)) == std::string_view::npos) return fail(uncoded, std::string(kUnknownCitation));
      kept_reference = true;
    }
    // Moves to the closing bracket; the loop then searches from the character after it. A
    // five-character citation at 10 ends at 14, and the search goes on at 15.
    at += length - 1;
  }
  if (cited.empty() && !kept_reference) return fail(uncoded, std::string(kNoReferences));
  return cited;
}

// Each check returns an error before the draft is stored, so a failed revision leaves no draft.
// Checks that need no model come before the calls they could save, and the store is read again
// after the last call.
Result<meeting_workspace::MeetingDraft> draft_summary_revision(
    store::StoreHandle& store, const agenda::Folder& folder, const DraftRequest& request, discover::StageClient& gate,
    const std::function<void(std::size_t current, std::size_t total)>& progress) {
  // 1. The request.
  if (!request_length_ok(request.instruction)) return fail(uncoded, std::string(kRequestLength));
  // 2–3. The current summary, the pool and its fingerprint.
  const summary::SavedSummary current = TRY(summary::saved_summary(store, request.recording));
  const auto pool = TRY(meeting_workspace::draft_source_pool(store, folder, request.recording));
  // Covers the whole pool, even when only transcript entries become candidates, so a change to any
  // source counts.
  const std::string fingerprint = meeting_workspace::source_fingerprint(pool);

  // 4–5. The candidates.
  std::vector<PromptSource> candidates;
  std::size_t candidate_bytes = 0;
  for (const auto& entry : pool) {
    if (request.needs_transcript_evidence && entry.kind != "transcript") continue;
    candidate_bytes += entry.text.size();
    candidates.push_back(entry);
  }
  if (candidate_bytes > kCandidateBytes) return fail(uncoded, std::string(kTooMuchContext));

  // 6–8. Window budget, pieces and windows.
  const std::size_t fixed =
      request.instruction.size() + (request.previous_discussion ? request.previous_discussion->size() : 0) + kWindowReserve;
  // A long instruction or discussion can use up the whole budget. Zero stands in for the negative
  // remainder, which would wrap to a huge unsigned number, and the next check refuses it.
  const std::size_t budget = fixed >= kRequestBudget ? 0 : kRequestBudget - fixed;
  if (budget < kMinimumWindow) return fail(uncoded, std::string(kExceedsContextLimit));
  const auto pieces = TRY(cut_pieces(candidates, budget - kPieceReserve));
  std::vector<std::vector<PromptSource>> windows(1);
  std::size_t window_bytes = 0;
  for (const auto& piece : pieces) {
    // Measures the serialized piece, since field names and escapes take room as well;
    // kPieceReserve left space for them when the text was cut.
    const std::size_t length = meeting_followups::serialize(piece).size();
    // With budget 1000, pieces of 600, 300 and 200 bytes give one window of 900 and a second of
    // 200. A piece that is too long on its own still goes into an empty window, so no window is
    // left empty behind it.
    if (!windows.back().empty() && window_bytes + length > budget) {
      windows.emplace_back();
      window_bytes = 0;
    }
    windows.back().push_back(piece);
    window_bytes += length;
  }
  if (windows.size() > kMaxWindows) return fail(uncoded, std::string(kTooManyWindows));

  // 9. Excerpt selection, window by window.
  const meeting_followups::ModelHandle model = followup_model(gate);
  std::vector<PromptSource> excerpts;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (progress) progress(i + 1, windows.size());
    const std::string user = base::json::to_compact_string(
        Json{{"request", request.instruction},
             {"previous_discussion_not_evidence", previous_value(request.previous_discussion)},
             {"sources", sources_value(windows[i])}});
    const std::string reply =
        TRY(meeting_followups::request_model_reply(model, prompts::kExcerpts, user, excerpt_reply_schema()));
    // The reply is parsed against the window it was made from, so its keys are looked up among the
    // pieces the model was shown.
    auto accepted = TRY(meeting_followups::parse_source_selection(reply, windows[i]));
    for (auto& excerpt : accepted) excerpts.push_back(std::move(excerpt));
  }

  // 10. Something to write from.
  if (request.needs_transcript_evidence && excerpts.empty()) return fail(uncoded, std::string(kNoTranscriptEvidence));
  // Without excerpts the writer can still rework an existing summary; only when both are missing
  // is there nothing to write from.
  if (excerpts.empty() && (!current.text || base::is_blank(*current.text))) return fail(uncoded, std::string(kNoUsableExcerpts));

  // 11. New excerpts numbered after the summary's own S keys.
  std::uint64_t next = 1;
  for (const auto& source : current.sources) {
    if (const auto number = s_number(source.key)) next = std::max(next, *number + 1);
  }
  // Remembers which of the new keys come from the transcript; the evidence check after writing
  // needs them.
  std::set<std::string> new_transcript_keys;
  for (auto& excerpt : excerpts) {
    excerpt.key = fmt::format("S{}", next++);
    if (excerpt.kind == "transcript") new_transcript_keys.insert(excerpt.key);
  }

  // 12. The summary's cited sources must still be in the meeting.
  for (const auto& source : current.sources) {
    if (!still_present(source, pool)) return fail(uncoded, std::string(kSummarySourceChanged));
  }

  // 13–14. The writing stage.
  std::vector<PromptSource> offered = excerpts;
  offered.insert(offered.end(), current.sources.begin(), current.sources.end());
  const std::string user = base::json::to_compact_string(
      Json{{"request", request.instruction},
           {"previous_discussion_not_evidence", previous_value(request.previous_discussion)},
           {"current_summary_draft", current.text ? Json(*current.text) : Json()},
           {"sources", sources_value(offered)}});
  // Measured on the finished prompt text, because the number of excerpts and the summary's length
  // are known only now.
  if (user.size() > kRequestBudget) return fail(uncoded, std::string(kWritingTooLarge));
  const std::string draft = TRY(meeting_followups::request_model_reply(model, prompts::kWriter, user, Json()));
  if (base::is_blank(draft) || draft.size() > kMaxDraftBytes) return fail(uncoded, std::string(kNoUsableDraft));

  // 15–17. Citations.
  const auto cited = TRY(check_draft_citations(draft, offered, current.text.value_or("")));
  // Citing an older source of the summary is not enough for a request that needs transcript
  // evidence; at least one newly picked transcript excerpt has to be cited.
  if (request.needs_transcript_evidence &&
      std::none_of(cited.begin(), cited.end(), [&](const std::string& key) { return new_transcript_keys.contains(key); }))
    return fail(uncoded, std::string(kNoTranscriptCitation));
  std::vector<PromptSource> kept;
  // Only cited sources are stored with the draft, in the order offered: new excerpts first, then
  // the summary's own.
  for (const auto& source : offered) {
    if (cited.contains(source.key)) kept.push_back(source);
  }

  // 18. The sources must not have moved while the model wrote.
  const auto after = TRY(meeting_workspace::draft_source_pool(store, folder, request.recording));
  if (meeting_workspace::source_fingerprint(after) != fingerprint) return fail(uncoded, std::string(kContextMoved));

  // 19. Stored.
  meeting_workspace::MeetingDraft stored{.id = 0,
                                         .instruction = request.instruction,
                                         .text = draft,
                                         .sources = std::move(kept),
                                         .summary_revision = current.revision,
                                         .fingerprint = fingerprint};
  // The id is 0 until the store assigns one, so the returned draft carries the id under which it
  // was saved.
  stored.id = TRY(meeting_workspace::store_draft(store, request.recording, stored));
  return stored;
}

}  // namespace corvalune::discover::meeting_tools
