/*
 * Narrows a briefing branch from its question words to at most a fixed number of evidence keys.
 * One step nominates recordings, one removes those outside the branch's time window, one collects
 * passages recording by recording, and the last trims the collected keys to the briefing budget.
 * Recording ids pass between the first three and evidence keys come out of the third, while the
 * run context holds the branches, the evidence behind each key, and the scope notices and coverage
 * notes written on the way. The limits share places between recordings, so one long recording does
 * not crowd out the rest.
 */
#include "discover/retrieval/briefing_gathering.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <unordered_set>

#include "base/text.h"
#include "discover/retrieval/briefing_packets.h"
#include "discover/retrieval/metadata_matching.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/run/switches.h"
#include "discover/run/text_matching.h"
#include "discover/planning/timeframe.h"
#include "discover/words/words.h"
#include "search/index/search_query.h"
#include "store/search_words.h"
#include "store/store_handle.h"
#include "summary/store.h"

namespace corvalune::discover {
namespace {

// Counted over all rows of the named speaker in a passage together: two words in total fall below
// it, three are enough.
constexpr std::size_t kFewestSpeakerWords = 3;

// Keeps the first-seen order, which a set would lose; a key already present is left where it
// stands.
void append_gathered_key(std::vector<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

// Passages of other kinds, such as FoundBy::recording, do not nominate their recording in
// entity_candidates.
bool found_by_search_words(FoundBy kind) {
  return kind == FoundBy::direct || kind == FoundBy::word_form || kind == FoundBy::bridge;
}

// The branch's query words: each query's content words, each exact text once.
std::vector<std::string> query_search_words(const RunContext& run, std::uint64_t branch) {
  // The branch index is not checked here; entity_candidates checks it before calling.
  std::vector<std::string> words;
  for (const auto& query : run.branches[branch].queries) {
    // The text is held in a local so that it outlives the loop, whose words are string views.
    const std::string content = question_content_terms(query);
    for (std::string_view word : store::split_white_space(content)) {
      if (std::find(words.begin(), words.end(), word) == words.end()) words.emplace_back(word);
    }
  }
  return words;
}

// Stop words dropped (unless all are), trimmed, lower-cased, at least two characters.
std::vector<std::string> entity_names(std::span<const std::string> words) {
  std::vector<std::string> names;
  for (const auto& word : drop_stop_words(words)) {
    std::string name = base::lower_case(base::trim(word));
    if (base::scalar_count(name) >= 2) names.push_back(std::move(name));
  }
  return names;
}

// The words of one recording's metadata and transcript; none when the recording is gone.
Result<std::optional<TokenSet>> recording_words(store::StoreHandle& store, std::int64_t recording) {
  auto db = TRY(store.connection());
  TokenSet words;
  {
    // The inner block ends the metadata statement before the transcript statement is prepared.
    // COALESCE turns a NULL title, summary or participant list into empty text, which adds no
    // words.
    auto row = db->prepare(
        "SELECT COALESCE(title, ''), COALESCE(summary, ''), COALESCE(calendar_participants, '') FROM sessions "
        "WHERE id = ?1");
    if (!row) return fail(uncoded, fmt::format("read entity candidate metadata: {}", row.error().text()));
    // The lambda gathers bind, step and column errors in one place, so that all of them get the
    // same message prefix below.
    auto read = [&]() -> Result<bool> {
      TRY(row->bind(1, recording));
      if (!TRY(row->step())) return false;
      // This assignment replaces the whole set, so it must come before the inserts of the title
      // and summary words.
      words = participant_name_tokens(TRY(row->column_strict_text(2)));
      for (auto& word : word_tokens(TRY(row->column_strict_text(0)))) words.insert(std::move(word));
      for (auto& word : word_tokens(TRY(row->column_strict_text(1)))) words.insert(std::move(word));
      return true;
    };
    auto found = read();
    if (!found) return fail(uncoded, fmt::format("read entity candidate metadata: {}", found.error().text()));
    // An empty optional means that the recording has no row, which differs from an empty set, a
    // recording without any words. entity_candidates nominates in neither case through this path
    // unless the names match.
    if (!*found) return std::optional<TokenSet>();
  }
  auto rows = db->prepare("SELECT COALESCE(speaker, ''), text FROM utterances WHERE session_id = ?1");
  if (!rows) return fail(uncoded, fmt::format("prepare entity candidate transcript: {}", rows.error().text()));
  if (auto bound = rows->bind(1, recording); !bound) return fail(uncoded, entity_read_error(bound.error().text()));
  for (;;) {
    auto step = rows->step();
    if (!step) return fail(uncoded, entity_read_error(step.error().text()));
    if (!*step) break;
    auto speaker = rows->column_strict_text(0);
    auto text = rows->column_strict_text(1);
    if (!speaker) return fail(uncoded, entity_collect_error(speaker.error().text()));
    if (!text) return fail(uncoded, entity_collect_error(text.error().text()));
    for (auto& word : word_tokens(*speaker)) words.insert(std::move(word));
    for (auto& word : word_tokens(*text)) words.insert(std::move(word));
  }
  return std::optional<TokenSet>(std::move(words));
}

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

// One row's standing in best_rows: its index in the transcript order, the number of distinct words
// it shares with the summary line, and its number of distinct words in all.
struct RankedRow {
  std::size_t position = 0;
  std::size_t overlap = 0;
  std::size_t width = 0;
};

// The `keep` rows sharing most words with the segment (narrower first among equals), in transcript order.
std::vector<EvidenceRow> best_rows(const std::vector<EvidenceRow>& rows, std::string_view segment, std::size_t keep) {
  const auto segment_words = word_tokens(segment);
  // Both sides are compared as sets, so a word repeated in a row counts once and a long repetitive
  // row gains nothing.
  const std::unordered_set<std::string> wanted(segment_words.begin(), segment_words.end());
  std::vector<RankedRow> ranked;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto own = word_tokens(rows[i].text);
    const std::unordered_set<std::string> distinct(own.begin(), own.end());
    const auto overlap = static_cast<std::size_t>(
        std::count_if(distinct.begin(), distinct.end(), [&](const std::string& w) { return wanted.contains(w); }));
    ranked.push_back({i, overlap, distinct.size()});
  }
  // Width decides only between rows that share something; rows with no overlap tie and the stable
  // sort leaves them in transcript order. With (overlap, width) of (0,3), (2,9), (2,5), (1,4) and
  // two to keep, the ranking starts with rows 2 and 1, and the sort by position then returns rows
  // 1 and 2.
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedRow& a, const RankedRow& b) {
    if (a.overlap != b.overlap) return a.overlap > b.overlap;
    return a.overlap > 0 && a.width < b.width;
  });
  ranked.resize(std::min(keep, ranked.size()));
  std::sort(ranked.begin(), ranked.end(), [](const RankedRow& a, const RankedRow& b) { return a.position < b.position; });
  std::vector<EvidenceRow> kept;
  for (const auto& row : ranked) kept.push_back(rows[row.position]);
  return kept;
}

// The rows may be a trimmed selection, while title, recording, start and score stay those of the
// whole passage.
RecordingRows group_of(const EvidencePassage& passage, std::vector<EvidenceRow> rows) {
  return RecordingRows{std::move(rows), passage.title, passage.recording_id, passage.started_at, passage.score};
}

// The summary lines of one recording, in the order they are searched; none when it has no summary.
struct SummaryLines {
  std::int64_t recording = 0;
  // False means no saved summary, and gather_recording then takes the recording's passages by
  // another route. True with no segments still goes through the summary route and ends in its
  // filling step.
  bool summarised = false;
  std::vector<std::string> segments;
};

Result<SummaryLines> summary_lines_of(RunContext& run, std::int64_t recording, std::span<const std::string> terms) {
  SummaryLines lines{recording, false, {}};
  const auto saved = TRY(summary::saved_summary(*run.store, recording));
  if (!saved.text) return lines;
  lines.summarised = true;
  lines.segments = passage_segments(*saved.text);
  // The switch is read for every summarised recording, so a change reaches the next recording read.
  const bool compaction = run.switches.briefing_compaction_enabled();
  if (compaction && !terms.empty() && lines.segments.size() >= 2) {
    // Lines that mention a term move to the front and no line is lost; within both groups the
    // summary's order stays. If only C of A, B, C matches, the order becomes C, A, B. This matters
    // because gather_recording stops searching once the quota is full.
    std::stable_partition(lines.segments.begin(), lines.segments.end(),
                          [&](const std::string& segment) { return text_has_any_word(segment, terms); });
  }
  return lines;
}

// The word counts of every summary line's search, asked for in one request; none when it fails (each
// search then asks for its own).
std::optional<search::index::KnownWordCounts> summary_word_counts(RunContext& run,
                                                                  std::span<const SummaryLines> recordings) {
  std::vector<std::string> words;
  for (const auto& lines : recordings) {
    for (const auto& segment : lines.segments) {
      const std::string content = question_content_terms(segment);
      for (std::string_view word : store::split_white_space(content)) words.emplace_back(word);
    }
  }
  // With no words there is nothing to count, and with search marked unavailable the request is not
  // made; the caller then passes a null pointer to the searches.
  if (words.empty() || run.store->search_status().unavailable.load(std::memory_order_acquire)) return std::nullopt;
  return search::index::known_word_counts(*run.store, words);
}

// One recording's share of the briefing: summary lines first, then its own passages, at most `quota`.
Result<std::vector<std::string>> gather_recording(RunContext& run, const SummaryLines& lines, std::size_t quota,
                                                  const search::index::KnownWordCounts* known) {
  std::vector<std::string> keys;
  // Limits every search below to this one recording, so a summary line cannot bring in passages
  // from another.
  const RecordingScope one{RecordingScope::Kind::selected, {lines.recording}};
  if (!lines.summarised) return admit_branch_passages(run, one, std::move(keys), quota);

  const std::vector<std::string>& segments = lines.segments;
  for (std::size_t j = 0; j < segments.size() && keys.size() < quota; ++j) {
    const std::string content = question_content_terms(segments[j]);
    if (content.empty()) continue;
    const std::size_t left = quota - keys.size();
    const std::size_t spread = std::max<std::size_t>(1, segments.size() - j);
    // The remaining places are divided over the remaining lines, rounded up. With a quota of 4 and
    // three lines, the first may use (4 + 2) / 3 = 2 rows; if that adds two keys, the second may
    // use (2 + 1) / 2 = 1. A line that finds nothing leaves its share to the later ones.
    const std::size_t allowance = (left + spread - 1) / spread;
    auto found = TRY(discover_passages(*run.store, content, std::nullopt, one, 1, run.retrieval_arm, known));
    if (found.empty()) continue;
    const EvidencePassage& passage = found.front();
    // Only a passage longer than the allowance is trimmed, and then to the rows closest to the
    // summary line rather than to its first rows.
    std::vector<EvidenceRow> rows = passage.rows.size() > allowance ? best_rows(passage.rows, segments[j], allowance)
                                                                    : passage.rows;
    TRY(recording_passage_packet(run, group_of(passage, std::move(rows)), keys, quota));
  }
  // Places the summary lines did not fill go to the recording's own passages. The size is tested
  // again before each passage because the previous one may have filled the quota.
  if (keys.size() < quota) {
    for (const auto& passage : TRY(chunk_passages(*run.store, one, quota))) {
      if (keys.size() >= quota) break;
      TRY(recording_passage_packet(run, group_of(passage, passage.rows), keys, quota));
    }
  }
  return keys;
}

// Counts the full text of each row whose speaker matches one of the words; rows without a speaker
// add nothing.
std::size_t spoken_words(const EvidencePassage& passage, std::span<const std::string> words) {
  std::size_t count = 0;
  for (const auto& row : passage.rows) {
    if (row.speaker && text_has_any_word(*row.speaker, words)) count += base::count_words(row.text);
  }
  return count;
}

// Stage 1 of compaction: an overview passage kept only for its speaker's name must hold a statement.
bool short_speaker_only(const RunContext& run, const std::string& key, std::span<const std::string> words) {
  const auto entries = run.evidence_by_keys(std::span<const std::string>(&key, 1));
  // Without evidence for the key or words to match, nothing can be judged, so the passage is kept.
  if (entries.empty() || words.empty()) return false;
  const EvidencePassage& passage = entries.front()->passage;
  if (passage.rows.empty()) return false;
  const bool speaker_named = std::any_of(passage.rows.begin(), passage.rows.end(), [&](const EvidenceRow& row) {
    return row.speaker && text_has_any_word(*row.speaker, words);
  });
  if (!speaker_named) return false;
  // A row whose text itself mentions a search word keeps the passage, however short it is.
  if (std::any_of(passage.rows.begin(), passage.rows.end(),
                  [&](const EvidenceRow& row) { return text_has_any_word(row.text, words); }))
    return false;
  return spoken_words(passage, words) < kFewestSpeakerWords;
}

}  // namespace

// Nominations from the store come first and those drawn from the evidence are appended, so the
// final cut to the limit removes evidence nominations before store ones. A branch that is out of
// range or not a briefing gets an empty list, not an error.
Result<std::vector<std::int64_t>> entity_candidates(RunContext& run, std::uint64_t branch,
                                                    std::span<const std::string> keys, std::size_t limit) {
  if (branch >= run.branches.size() || !run.branch_is_briefing(branch)) return std::vector<std::int64_t>{};
  const std::vector<std::string> words = query_search_words(run, branch);
  std::vector<std::int64_t> nominated;
  if (!words.empty())
    nominated = TRY(entity_recordings(*run.store, words, run.switches.subject_fixation_enabled()));

  const std::vector<std::string> names = entity_names(words);
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) {
    const EvidencePassage& passage = entry->passage;
    if (!found_by_search_words(passage.match_kind)) continue;
    // Tested before the transcript is read, which spares that read for a recording already
    // nominated.
    if (std::find(nominated.begin(), nominated.end(), passage.recording_id) != nominated.end()) continue;
    // Without query words there is nothing to check a recording against, so being found by search
    // is enough. If there are words but none survives as a name, the passage nominates nothing.
    if (words.empty()) {
      nominated.push_back(passage.recording_id);
      continue;
    }
    if (names.empty()) continue;
    const auto set = TRY(recording_words(*run.store, passage.recording_id));
    if (set && entity_terms_matched(names, *set, run.switches.subject_fixation_enabled()))
      nominated.push_back(passage.recording_id);
  }
  if (nominated.size() > limit) nominated.resize(limit);
  return nominated;
}

Result<std::vector<std::int64_t>> timeframe_notice(RunContext& run, std::uint64_t branch,
                                                   std::vector<std::int64_t> recordings) {
  // A branch without a time limit gets its recordings back unchanged and in the order given, with
  // no notice written.
  if (recordings.empty() || !run.contracts.branch_timeframes.contains(branch)) return recordings;
  std::vector<std::pair<std::int64_t, std::int64_t>> starts;  // (start, recording)
  std::vector<std::int64_t> start_values;
  for (std::int64_t id : recordings) {
    const auto profile = TRY(read_recording_profile(*run.store, id));
    // A recording without a profile takes start 0 and is compared with the window like the others.
    const std::int64_t start = profile ? profile->started_at : 0;
    starts.emplace_back(start, id);
    start_values.push_back(start);
  }
  std::sort(start_values.begin(), start_values.end());
  const auto window = branch_time_window(run, branch, start_values);
  if (!window) return recordings;

  // Newest first, with equal starts left in the order given. The result therefore has a different
  // order from the early returns above.
  std::stable_sort(starts.begin(), starts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::int64_t> inside;
  std::optional<std::int64_t> earliest_inside;
  std::size_t outside = 0;
  for (const auto& [start, id] : starts) {
    // The window includes its start and excludes its end: for 100 to 200, a recording starting at
    // 100 is read and one starting at 200 is not.
    if (start < window->first || start >= window->second) {
      ++outside;
      continue;
    }
    inside.push_back(id);
    earliest_inside = earliest_inside ? std::min(*earliest_inside, start) : start;
  }
  // For an open-ended window the text names the date of the earliest recording kept, not the
  // window's own start. The test for an empty list comes first because earliest_inside has no
  // value then.
  const std::string period = !inside.empty() && window->second == kOpenEnd
                                 ? "since " + local_date_text(run.utc_offset_seconds, *earliest_inside)
                                 : describe_window(run, window->first, window->second);
  const std::string prefix = fmt::format("[corvalune] Discover branch {}: the question limits the time to {}; ",
                                         quoted_diagnostic_text(run.branches[branch].label), period);
  // An empty result leaves a scope notice, a partial one leaves a coverage note, and a complete
  // one is only logged. With five recordings of which two are outside, the note tells the answer
  // that three were read and two were not.
  if (inside.empty()) {
    log_line(prefix + fmt::format("none of the {} nominated recordings fall inside it", recordings.size()));
    run.scope_notices[branch] = fmt::format("No recording {} covers this subject.", period);
  } else if (outside > 0) {
    log_line(prefix + fmt::format("{} recordings read, {} outside it left unread", inside.size(), outside));
    run.coverage_notes[branch] = fmt::format(
        "The question limits the time, so this branch read only the {} recordings {}. {} outside that were not "
        "read. Say what the answer covers rather than implying it covers everything.",
        inside.size(), period, outside);
  } else {
    log_line(prefix + fmt::format("all {} recordings are inside it", inside.size()));
  }
  return inside;
}

// Anchor words come first, followed by the lower-cased query words not yet present. The anchor is
// looked up before the range check, so a branch index without a branch can still return anchor
// words.
std::vector<std::string> branch_search_terms(const RunContext& run, std::uint64_t branch) {
  std::vector<std::string> terms;
  if (auto anchor = run.contracts.subject_anchors.find(branch); anchor != run.contracts.subject_anchors.end())
    terms = word_tokens(anchor->second);
  if (branch >= run.branches.size()) return terms;
  for (const auto& query : run.branches[branch].queries) {
    const std::string content = question_content_terms(query);
    for (std::string_view word : store::split_white_space(content)) {
      std::string lowered = base::lower_case(word);
      if (std::find(terms.begin(), terms.end(), lowered) == terms.end()) terms.push_back(std::move(lowered));
    }
  }
  return terms;
}

Result<std::vector<std::string>> gather_briefing_passages(RunContext& run, std::span<const std::int64_t> recordings,
                                                          std::size_t budget, std::span<const std::string> terms) {
  std::vector<std::int64_t> ids(recordings.begin(), recordings.end());
  // Sorting puts duplicates side by side for unique, and it also means that the lowest ids are
  // kept when there are more recordings than places.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > budget) ids.resize(budget);
  std::vector<std::string> result;
  // A budget of 0 empties the list above, so this return also protects the division below from a
  // zero divisor.
  if (ids.empty()) return result;
  // Rounded up, so the quotas can add up to more than the budget. With 10 places and 4 recordings
  // the quota is 3; if each recording fills it, the size test in the loop below takes 3, 3, 3 and
  // 1.
  const std::size_t quota = (budget + ids.size() - 1) / ids.size();
  // All summaries are read before any search, so that the word counts for every line can be asked
  // for in one request.
  std::vector<SummaryLines> recordings_lines;
  for (std::int64_t recording : ids) recordings_lines.push_back(TRY(summary_lines_of(run, recording, terms)));
  const auto known = summary_word_counts(run, recordings_lines);
  for (const SummaryLines& lines : recordings_lines) {
    for (const auto& key : TRY(gather_recording(run, lines, quota, known ? &*known : nullptr))) {
      if (result.size() < budget) append_gathered_key(result, key);
    }
  }
  return result;
}

Result<std::vector<std::string>> compact_briefing_candidates(RunContext& run, std::uint64_t branch,
                                                             std::vector<std::string> keys,
                                                             std::string_view looking_for,
                                                             const std::optional<std::string>& requirement,
                                                             std::span<const std::string> search_words,
                                                             const ScreenBatch& screen_batch, const DropPassage& drop) {
  // 1. An overview drops passages kept only because a named speaker says next to nothing.
  const auto act = run.branch_claim_acts.find(branch);
  // Other claim acts, and a branch with none recorded, skip this step and keep their short speaker
  // passages.
  if (act != run.branch_claim_acts.end() && act->second == ClaimAct::overview_or_summary) {
    std::vector<std::string> kept;
    for (auto& key : keys) {
      if (short_speaker_only(run, key, search_words)) {
        TRY(drop(run, branch, key, kTooShortSpeakerPassage));
        continue;
      }
      kept.push_back(std::move(key));
    }
    keys = std::move(kept);
  }
  // A list within the budget returns in its incoming order, without screening or ranking.
  if (keys.size() <= kBriefingBudget) return keys;

  // 2. The wording hits go through the batch screen.
  std::vector<std::string> worded;
  for (const auto& key : keys) {
    const auto entries = run.evidence_by_keys(std::span<const std::string>(&key, 1));
    // Passages found as FoundBy::recording are not sent to the screen, but they still compete in
    // the ranking below.
    if (!entries.empty() && entries.front()->passage.match_kind != FoundBy::recording) worded.push_back(key);
  }
  const std::set<std::string> screened = TRY(screen_batch(run, worded, looking_for, requirement, "exhaustive"));
  for (const auto& key : screened) TRY(drop(run, branch, key, kCompactionScreened));
  // Removing the screened keys here keeps the last loop from dropping them a second time under the
  // budget reason.
  std::erase_if(keys, [&](const std::string& key) { return screened.contains(key); });

  // 3. Rank by substance.
  auto ranks = rank_briefing_substance(keys, run, search_words);
  sort_briefing_ranks(ranks);

  // 4. Six keys, shared between the recordings first.
  std::set<std::int64_t> recordings;
  for (const auto& rank : ranks) recordings.insert(rank.recording);
  // At least 1, so the division holds when no ranks are left. The quota is rounded up: four
  // recordings give (6 + 3) / 4 = 2 keys each.
  const std::size_t shares = std::max<std::size_t>(1, recordings.size());
  const std::size_t quota = (kBriefingBudget + shares - 1) / shares;
  std::vector<std::string> taken;
  std::map<std::int64_t, std::size_t> per_recording;
  for (const auto& rank : ranks) {
    if (taken.size() >= kBriefingBudget) break;
    if (per_recording[rank.recording] >= quota) continue;
    ++per_recording[rank.recording];
    taken.push_back(rank.key);
  }
  // Fills places that the quota left open, again best first. With seven keys from one recording
  // and one from another, the quota is 3, the first pass takes 3 and 1, and this pass adds two
  // more from the first recording.
  for (const auto& rank : ranks) {
    if (taken.size() >= kBriefingBudget) break;
    if (std::find(taken.begin(), taken.end(), rank.key) == taken.end()) taken.push_back(rank.key);
  }
  // Every key not taken is dropped with a reason. The walk goes over the keys, not the ranks, so a
  // key without a rank would be dropped as well.
  for (const auto& key : keys) {
    if (std::find(taken.begin(), taken.end(), key) == taken.end()) TRY(drop(run, branch, key, kCompactionBudget));
  }
  return taken;
}

}  // namespace corvalune::discover
