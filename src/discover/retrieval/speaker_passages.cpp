/*
 * Replaces a branch's retrieved passages with utterances of the one speaker the branch is anchored
 * to. speaker_bound_passages takes the recordings behind the given keys, embeds what is left of
 * the question without the speaker's name, and reads those recordings' utterances with their
 * stored vectors. Utterances whose speaker matches the anchor become candidates, which are scored,
 * sorted, shared out over the recordings and admitted to the run's evidence. With no query vector
 * the scores are all zero and the sort's tie-breaks decide, so the branch is still served.
 */
#include "discover/retrieval/speaker_passages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <optional>

#include "base/text.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/run/text_matching.h"
#include "discover/words/words.h"
#include "search/index/worker.h"
#include "search/ranking/ranking.h"
#include "store/search_words.h"
#include "store/speaker_label.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

struct SpeakerCandidate {
  EvidencePassage passage;
  float score = 0.0f;
};

std::vector<float> floats_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> values(bytes.size() / sizeof(float));
  // The bytes are copied because a byte buffer may not be read through a float pointer; the
  // division above drops a trailing part of a float.
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// The largest dot product of the query with a row vector of its length and finite values.
float best_similarity(const std::vector<float>& query, std::span<const search::ranking::SpeakerBoundRow* const> rows) {
  std::optional<float> best;
  for (const auto* row : rows) {
    // A vector of another dimension would send the loop below past the end of `query`: a query of
    // 384 floats accepts only rows of 1536 bytes.
    if (!row->vector || row->vector->size() != query.size() * sizeof(float)) continue;
    const auto values = floats_of(*row->vector);
    if (std::any_of(values.begin(), values.end(), [](float v) { return !std::isfinite(v); })) continue;
    float sum = 0.0f;
    for (std::size_t i = 0; i < values.size(); ++i) sum += values[i] * query[i];
    // Finite factors can still overflow to infinity or NaN, and a NaN score would break the
    // ordering that the candidate sort relies on.
    if (!std::isfinite(sum)) continue;
    // Starting from an empty optional instead of 0 keeps a negative best: sums of -0.3 and -0.1
    // give -0.1. Rows without a usable vector give 0.
    best = best ? std::max(*best, sum) : sum;
  }
  return best.value_or(0.0f);
}

EvidenceRow evidence_row(const search::ranking::SpeakerBoundRow& row) {
  EvidenceRow out;
  out.stable_id = row.stable_id;
  out.source = row.source;
  out.speaker = row.speaker;
  out.start_ms = row.start_ms;
  out.end_ms = row.end_ms;
  out.ts = row.ts;
  out.text = row.text;
  out.word_start = 0;
  out.word_end = static_cast<std::int64_t>(row.word_count);
  return out;
}

Result<std::vector<search::ranking::SpeakerBoundRow>> read_rows(store::StoreHandle& store,
                                                                const std::vector<std::int64_t>& recordings) {
  std::string placeholders;
  // Three recordings give "?,?,?". Only question marks are formatted into the SQL, and the ids are
  // bound afterwards. The list must not be empty, which the caller checks.
  for (std::size_t i = 0; i < recordings.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  auto db = TRY(store.connection());
  // The LEFT JOIN keeps utterances that have no vector, so they can still be candidates or
  // context. The ORDER BY keeps each recording's rows together in time order, and the caller
  // depends on this when it takes the row before as the preceding utterance.
  auto statement = db->prepare(fmt::format(
      "SELECT u.session_id, s.title, s.started_at, u.stable_id, u.source, u.speaker, u.start_ms, u.end_ms, u.ts, "
      "u.text, v.vector FROM utterances u JOIN sessions s ON s.id = u.session_id "
      "LEFT JOIN utterance_vectors v ON v.session_id = u.session_id AND v.stable_id = u.stable_id "
      "WHERE u.session_id IN ({}) AND TRIM(u.text) <> '' ORDER BY u.session_id, u.start_ms, u.idx, u.id",
      placeholders));
  if (!statement)
    return fail(uncoded, search::ranking::format_sql_error("prepare a speaker-bound read", statement.error().text()));
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    if (auto bound = statement->bind(static_cast<int>(i + 1), recordings[i]); !bound)
      return fail(uncoded, search::ranking::format_sql_error("read speaker-bound rows", bound.error().text()));
  }
  std::vector<search::ranking::SpeakerBoundRow> rows;
  for (;;) {
    auto row = search::ranking::read_speaker_row(*statement);
    if (!row)
      return fail(uncoded, search::ranking::format_sql_error("collect speaker-bound rows", row.error().text()));
    // An empty optional marks the end of the rows, as distinct from the error handled above.
    if (!*row) break;
    rows.push_back(std::move(**row));
  }
  return rows;
}

// The words searched for: the query's content words that are not the anchor's, else the claim act's.
std::string speaker_search_text(const RunContext& run, std::uint64_t branch, std::string_view query,
                        const std::vector<std::string>& anchor_words) {
  std::vector<std::string> words;
  const std::string content = question_content_terms(query);
  for (std::string_view word : store::split_white_space(content)) {
    const std::string folded_word = base::ascii_lower(word);
    // The name is left out so that the vector reflects the subject: content "Priya budget" with
    // the anchor word "priya" leaves "budget".
    if (std::none_of(anchor_words.begin(), anchor_words.end(),
                     [&](const std::string& a) { return base::ascii_lower(a) == folded_word; }))
      words.emplace_back(word);
  }
  // Nothing but the name was asked, so the claim act's word is split at underscores:
  // "made_decision" would give "made" and "decision", and empty pieces are dropped.
  if (words.empty()) {
    if (auto act = run.branch_claim_acts.find(branch); act != run.branch_claim_acts.end()) {
      std::string_view rest = word_of(act->second);
      while (true) {
        const auto cut = rest.find('_');
        if (!rest.substr(0, cut).empty()) words.emplace_back(rest.substr(0, cut));
        // This break must come before remove_prefix: npos + 1 wraps to 0, so the loop would repeat
        // the last piece forever.
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
    }
  }
  return store::join_words(std::span<const std::string>(words));
}

// Blank text, search marked unavailable, a failed embedding and an empty vector all end in
// nullopt, not in an error, so the caller goes on without similarity scores.
std::optional<std::vector<float>> query_vector(store::StoreHandle& store, const std::string& text) {
  if (base::is_blank(text) || store.search_status().unavailable.load(std::memory_order_acquire)) return std::nullopt;
  auto vector = search::index::embed_query(search::index::running_worker(store), text);
  if (!vector || vector->empty()) return std::nullopt;
  return std::move(*vector);
}

}  // namespace

bool speaker_matches_anchor(std::string_view speaker, std::string_view anchor) {
  const auto speaker_words = word_tokens(speaker);
  const auto anchor_words = word_tokens(anchor);
  // std::search finds an empty sequence at the very start, so without this check a speaker or
  // anchor without words would match everybody.
  if (speaker_words.empty() || anchor_words.empty()) return false;
  const auto& longer = speaker_words.size() >= anchor_words.size() ? speaker_words : anchor_words;
  const auto& shorter = speaker_words.size() >= anchor_words.size() ? anchor_words : speaker_words;
  // The test works both ways: "Priya" matches "Priya Rao" whichever of them is the anchor, but
  // "Rao Priya" does not match "Priya Rao", as the order of the words counts.
  return std::search(longer.begin(), longer.end(), shorter.begin(), shorter.end()) != longer.end();
}

Result<std::vector<std::string>> speaker_bound_passages(RunContext& run, std::uint64_t branch,
                                                        std::vector<std::string> keys, std::string_view query) {
  const auto anchor = run.contracts.speaker_anchors.find(branch);
  if (anchor == run.contracts.speaker_anchors.end()) return keys;
  std::vector<std::int64_t> recordings;
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) {
    if (std::find(recordings.begin(), recordings.end(), entry->passage.recording_id) == recordings.end())
      recordings.push_back(entry->passage.recording_id);
  }
  // This also guards the divisions by recordings.size() further down and the IN list in read_rows.
  if (recordings.empty()) return keys;

  const std::vector<std::string> anchor_words = word_tokens(anchor->second);
  const auto vector = query_vector(*run.store, speaker_search_text(run, branch, query, anchor_words));
  const auto rows = TRY(read_rows(*run.store, recordings));

  // Every utterance of the anchored person, with the one before it from the same recording.
  std::vector<SpeakerCandidate> candidates;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (!row.speaker || store::is_generic_speaker_label(base::trim(*row.speaker))) continue;
    if (!speaker_matches_anchor(*row.speaker, anchor->second)) continue;
    std::vector<const search::ranking::SpeakerBoundRow*> parts;
    // The preceding utterance may be anyone's, the anchored person's included, so one utterance
    // can appear in two candidates. The session check stops the last row of one recording from
    // becoming context for the first row of the next.
    if (i > 0 && rows[i - 1].session_id == row.session_id) parts.push_back(&rows[i - 1]);
    parts.push_back(&row);
    SpeakerCandidate candidate;
    candidate.passage.chunk_id = fmt::format("speaker:{}:{}", row.session_id, row.stable_id);
    for (const auto* part : parts) candidate.passage.rows.push_back(evidence_row(*part));
    candidate.passage.title = row.title;
    candidate.passage.recording_id = row.session_id;
    candidate.passage.started_at = row.started_at;
    candidate.passage.match_kind = FoundBy::recording;
    // The better of the two parts counts, so a short reply can rank high through the question it
    // answers.
    candidate.score = vector ? best_similarity(*vector, parts) : 0.0f;
    candidate.passage.score = candidate.score;
    candidates.push_back(std::move(candidate));
  }
  // Ties go to the lower recording id and then to the chunk id, compared as text, so
  // "speaker:4:10" comes before "speaker:4:9". This makes the choice repeatable when the scores
  // are all 0.
  std::stable_sort(candidates.begin(), candidates.end(), [](const SpeakerCandidate& a, const SpeakerCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.passage.recording_id != b.passage.recording_id) return a.passage.recording_id < b.passage.recording_id;
    return a.passage.chunk_id < b.passage.chunk_id;
  });

  // Each recording its share of eight, in recording order; then the best of the rest.
  std::vector<const SpeakerCandidate*> chosen;
  // Three recordings give share 2 and extra 2, so quotas of 3, 3 and 2. Ten recordings give share
  // 0 and extra 8: the first eight get one place each and the last two get none in this pass.
  const std::size_t share = kMostSpeakerPassages / recordings.size();
  const std::size_t extra = kMostSpeakerPassages % recordings.size();
  for (std::size_t r = 0; r < recordings.size(); ++r) {
    std::size_t quota = share + (r < extra ? 1 : 0);
    // The candidates are already sorted, so the first ones found for a recording are its best.
    // `chosen` holds pointers into `candidates`, which must not be changed from here on.
    for (const auto& candidate : candidates) {
      if (quota == 0 || chosen.size() == kMostSpeakerPassages) break;
      if (candidate.passage.recording_id != recordings[r]) continue;
      chosen.push_back(&candidate);
      --quota;
    }
  }
  // Fills the places that recordings with fewer candidates than their quota left open, comparing
  // addresses to pass over those already chosen.
  for (const auto& candidate : candidates) {
    if (chosen.size() == kMostSpeakerPassages) break;
    if (std::find(chosen.begin(), chosen.end(), &candidate) == chosen.end()) chosen.push_back(&candidate);
  }

  std::vector<std::string> admitted;
  for (const SpeakerCandidate* candidate : chosen) {
    const auto key = TRY(EvidenceIndex::admit(run, candidate->passage));
    // Admission can succeed without giving a key, and a key that comes back twice is listed once.
    if (key && std::find(admitted.begin(), admitted.end(), *key) == admitted.end()) admitted.push_back(*key);
  }
  // With nobody matched or nothing admitted, the branch keeps its earlier passages and is not left
  // empty.
  if (admitted.empty()) return keys;
  return admitted;
}

}  // namespace corvalune::discover
