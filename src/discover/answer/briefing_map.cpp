/*
 * Chooses, for one branch whose subject runs through several recordings, the transcript turns that
 * best state what was discussed, and admits them as that branch's evidence. The entry point reads
 * the scoped turns, groups them by recording, narrows each group to short candidate chunks, and
 * lets the model pick among these in word-limited passes. The picks are thinned to a capped list,
 * admitted one by one and then settled into the branch's status. Batches and findings hold raw
 * pointers into the one vector of groups, so that vector must not grow, shrink or be reordered
 * once batching has begun. Whatever could not be mapped or admitted is counted along the way,
 * because it decides between a supported and a partial branch.
 */
#include "discover/answer/briefing_map.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "discover/answer/answer_facts.h"
#include "discover/answer/answer_replies.h"
#include "discover/run/answer_text.h"
#include "discover/run/evidence.h"
#include "discover/run/model_call.h"
#include "discover/run/render_passages.h"
#include "discover/run/reply_schemas.h"
#include "discover/run/run_context.h"
#include "discover/run/scoped_turns.h"
#include "discover/run/switches.h"
#include "discover/run/text_matching.h"
#include "discover/words/texts.h"
#include "discover/words/words.h"
#include "store/search_words.h"
#include "summary/store.h"

namespace corvalune::discover {
namespace {

constexpr std::size_t kMostRecordings = 16;
constexpr std::size_t kRecordingWordBudget = 360;
// Equal to the per-recording budget, so a recording's candidates fit a pass on their own. Lowering
// only this value would let a single recording exceed the pass limit.
constexpr std::size_t kPassWordBudget = 360;
constexpr std::size_t kMostPasses = 8;
constexpr std::size_t kTurnsPerRecording = 2;
constexpr std::size_t kMostFindings = 16;
constexpr std::size_t kChunkWords = 32;
// Smaller than kChunkWords, so neighbouring windows share 8 words and a point at a window's edge
// is less likely to be cut in two.
constexpr std::size_t kWindowStep = 24;
constexpr std::size_t kChunksPerTurn = 3;
constexpr std::size_t kCandidateMinWords = 3;

constexpr std::string_view kPartialReason =
    "Some of the recordings this subject appears in could not be read.";
constexpr std::string_view kEmptyReason =
    "The recordings this subject appears in held no substantive discussion point.";
constexpr std::string_view kChosenReason = "chosen by the briefing map";
constexpr std::string_view kUnknownSpeaker = "Unknown speaker";

// The R and T labels described here must stay in step with those run_pass writes, since its reply
// lookup works on the T labels.
constexpr std::string_view kMapInstruction =
    "You choose transcript turns for a briefing that spans several recordings. The question asks what was "
    "discussed with or about a subject. Each recording below shows some of its turns, each under an ID such "
    "as "
    "T4.\n\n"
    "A turn is worth choosing when it states a substantive point of the discussion: a topic, plan, decision, "
    "result, problem, task or commitment, a number or deadline for the work, or a view about something "
    "named. "
    "For every recording choose the one or two turns that best state what was discussed there, each a "
    "different "
    "point, the more informative first. Choose the turn that states the point, not a question that only "
    "leads to "
    "it. Never choose a greeting, thanks, a bare agreement, a name on its own, scheduling of the "
    "conversation "
    "itself, or small talk. Give a recording an empty list only when it holds nothing but such talk. Every "
    "recording shown is in scope: a question limited in time has already had the recordings outside it left "
    "out.\n\n"
    "Reply with ONLY one JSON object listing every recording once and using only the IDs shown:\n"
    R"({"recordings":[{"id":"R1","turns":["T2","T5"]},{"id":"R2","turns":[]}]})";

constexpr std::string_view kMapRetryNote =
    "\n\nYour previous reply was not one complete JSON object in the shape shown. Reply again with only that "
    "object.";

// A chunk offered to the model. A long turn can yield several candidates, which then share the
// same row, an index into MapRecording::turns.
struct Candidate {
  std::string text;
  std::size_t row = 0;
};

// One recording's state through all steps: turns are filled by grouping, candidates by
// choose_candidates, and chosen by run_pass.
struct MapRecording {
  std::vector<PassageRow> turns;
  std::vector<Candidate> candidates;
  std::optional<std::string> title;
  std::int64_t recording_id = 0;
  std::int64_t started_at = 0;
  std::vector<std::size_t> chosen;  // candidate positions, in reply order
};

std::size_t white_words(std::string_view text) {
  return store::split_white_space(text).size();
}

// Two turns without a speaker count as the same speaker, while a named and an unnamed turn do not.
// This decides both how far a citation spreads and whether a finding gets a leading turn.
bool same_speaker(const PassageRow& a, const PassageRow& b) {
  if (!a.speaker && !b.speaker) return true;
  return a.speaker && b.speaker && *a.speaker == *b.speaker;
}

std::string speaker_label(const PassageRow& row) {
  if (!row.speaker || base::is_blank(*row.speaker)) return std::string(kUnknownSpeaker);
  return std::string(base::trim(*row.speaker));
}

bool speaker_matches(const PassageRow& row, std::span<const std::string> words) {
  return row.speaker && text_has_any_word(*row.speaker, words);
}

std::string age_text(std::int64_t started_at, std::int64_t now) {
  // Counts full 86400-second spans, not calendar days: 90000 seconds gives 1, while a recording
  // from 20 hours ago is "today" even if midnight has passed. A start later than now is clamped to
  // 0.
  const std::int64_t days = std::max<std::int64_t>(0, (now - started_at) / 86400);
  if (days == 0) return "today";
  if (days == 1) return "1 day ago";
  return fmt::format("{} days ago", days);
}

// Step 2: the candidate turns of one recording.
Result<void> choose_candidates(RunContext& run, MapRecording& group,
                               std::span<const std::string> subject_words) {
  const auto stored_summary = TRY(summary::load_summary(*run.store, group.recording_id));
  // Whether the recording is tied to the subject by its title or, failing that, by its calendar
  // participants. The profile is read only when the title does not settle it.
  bool named = group.title && text_has_any_word(*group.title, subject_words);
  if (!named) {
    const auto profile = TRY(read_recording_profile(*run.store, group.recording_id));
    if (profile) {
      for (const auto& participant : profile->calendar_participants) {
        std::string_view part = participant;
        // Only the part before the separator is tested, and a part holding an @ is skipped, so
        // subject words cannot match inside a mail address.
        if (const auto cut = part.find(" \u00B7 "); cut != std::string_view::npos) part = part.substr(0, cut);
        if (part.find('@') != std::string_view::npos) continue;
        if (text_has_any_word(part, subject_words)) named = true;
      }
    }
  }
  const auto cited_times = stored_summary ? summary_cited_times(*stored_summary) : std::set<std::int64_t>{};
  const auto& turns = group.turns;
  std::vector<bool> cited(turns.size(), false);
  for (std::size_t i = 0; i < turns.size(); ++i) {
    // A turn is cited when its start equals a time in the summary exactly, or when it continues a
    // cited turn by the same speaker. The mark travels on: if turn 3 is cited and turns 4 and 5
    // have the same speaker, all three are cited.
    cited[i] = cited_times.contains(turns[i].start_ms) ||
               (i > 0 && cited[i - 1] && same_speaker(turns[i - 1], turns[i]));
  }
  // The recording is tied to the subject, yet no turn carries the subject as speaker. Only then do
  // turns that are neither cited nor about the subject earn a place in the last list.
  const bool silent = named && std::none_of(turns.begin(), turns.end(), [&](const PassageRow& row) {
                        return speaker_matches(row, subject_words);
                      });

  // Lists in falling priority: cited and about the subject, about it, cited, and the rest of a
  // silent recording. The wordy list keeps each long enough turn as a fallback.
  std::vector<std::size_t> lists[4], wordy;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (white_words(turns[i].text) < kCandidateMinWords) continue;
    wordy.push_back(i);
    // A turn also counts as about the subject when the subject speaks next, which keeps the remark
    // or question being answered.
    const bool about = speaker_matches(turns[i], subject_words) ||
                       text_has_any_word(turns[i].text, subject_words) ||
                       (i + 1 < turns.size() && speaker_matches(turns[i + 1], subject_words));
    if (cited[i] && about)
      lists[0].push_back(i);
    else if (about)
      lists[1].push_back(i);
    else if (cited[i])
      lists[2].push_back(i);
    else if (silent)
      lists[3].push_back(i);
  }
  std::vector<std::size_t> order;
  for (const auto& list : lists) {
    // Turns of one list are taken in spread order, so when the budget runs out those already taken
    // come from across the recording and not just its beginning.
    for (std::size_t at : spread_order(list.size())) order.push_back(list[at]);
  }
  // No turn met a criterion, so every turn of at least three words competes. Without this the
  // recording would have no candidates and would not be shown to the model.
  if (order.empty()) {
    for (std::size_t at : spread_order(wordy.size())) order.push_back(wordy[at]);
  }

  std::size_t budget = kRecordingWordBudget;
  for (std::size_t turn : order) {
    const auto chunks = turn_chunks(turns[turn].text);
    if (!chunks.empty()) {
      std::vector<std::size_t> picks;
      if (chunks.size() <= 2) {
        for (std::size_t i = 0; i < chunks.size(); ++i) picks.push_back(i);
      } else {
        // For a turn of more than two chunks, the first three spread positions are used and put
        // back in reading order: five chunks give 0, 4, 2 and so chunks 0, 2 and 4.
        const auto spread = spread_order(chunks.size());
        picks.assign(spread.begin(), spread.begin() + std::min(kChunksPerTurn, spread.size()));
        std::sort(picks.begin(), picks.end());
      }
      std::size_t words = 0;
      for (std::size_t pick : picks) words += white_words(chunks[pick]);
      // A turn is taken with all its picks or not at all. Skipping instead of stopping lets a
      // later, shorter turn use the remaining budget.
      if (words > budget) continue;
      budget -= words;
      for (std::size_t pick : picks) group.candidates.push_back({chunks[pick], turn});
    }
    if (budget < kCandidateMinWords) break;
  }
  // Selection ran by priority, but the model should read in transcript order. The stable sort
  // keeps chunks of one turn in sequence.
  std::stable_sort(group.candidates.begin(), group.candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.row < b.row; });
  return {};
}

// The reply count includes replies that could not be parsed, so a pass that needed its retry
// counts 2.
struct PassOutcome {
  bool accepted = false;
  std::size_t replies = 0;
};

// Step 4: one pass over a batch of recordings.
PassOutcome run_pass(RunContext& run, std::span<MapRecording*> batch, std::string_view subject) {
  std::string user =
      fmt::format("Question: {}\nSubject: {}\n", run.resolved_question.value_or(run.question), subject);
  // Maps each T label to its recording and candidate position. Numbering runs on across the batch:
  // if R1 has T1 to T3, R2 starts at T4, so a T label alone identifies the recording.
  std::map<std::string, std::pair<MapRecording*, std::size_t>> ids;
  std::size_t n = 0;
  for (std::size_t r = 0; r < batch.size(); ++r) {
    MapRecording& group = *batch[r];
    user += fmt::format("\nR{}: {}, recorded {}, {}\n", r + 1,
                        base::debug_quoted(group.title ? *group.title : std::string(kUntitledRecording)),
                        local_date(group.started_at, 0), age_text(group.started_at, run.now));
    for (std::size_t c = 0; c < group.candidates.size(); ++c) {
      ++n;
      const auto& candidate = group.candidates[c];
      user += fmt::format("T{} {}: {}\n", n, speaker_label(group.turns[candidate.row]), candidate.text);
      ids.emplace(fmt::format("T{}", n), std::make_pair(&group, c));
    }
  }

  PassOutcome outcome;
  std::optional<std::vector<std::vector<std::string>>> reply;
  // The second attempt happens only after a reply that did not parse. A call that brings no reply
  // ends the pass at once, unaccepted.
  for (int attempt = 0; attempt < 2 && !reply; ++attempt) {
    const std::string label = attempt == 0 ? "qualify-map-overview" : "qualify-map-overview-retry";
    const auto called =
        call_model(run, label, kMapInstruction, attempt == 0 ? user : user + std::string(kMapRetryNote), 480,
                   0.1f, reply_schema(label, run.switches));
    if (called.kind != StageOutcome::Kind::reply) return outcome;
    ++outcome.replies;
    if (auto read = parse_map_reply(called.text)) reply = std::move(*read);
  }
  if (!reply) return outcome;
  for (const auto& turns : *reply) {
    for (const auto& id : turns) {
      std::string key(base::trim(id));
      // Trimming and ASCII upper-casing let a reply such as " t4" find T4. A label that was not
      // shown is ignored and does not fail the pass.
      for (char& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      const auto found = ids.find(key);
      if (found == ids.end()) continue;
      auto& [group, candidate] = found->second;
      auto& chosen = group->chosen;
      // The cap follows the recording a label belongs to, not the list it came in. Repeats take no
      // place: T2, T2, T5 from one recording leaves two choices.
      if (chosen.size() >= kTurnsPerRecording ||
          std::find(chosen.begin(), chosen.end(), candidate) != chosen.end())
        continue;
      chosen.push_back(candidate);
    }
  }
  // A parsed reply is accepted even if it chose nothing; its recordings then count as mapped with
  // no finding, which is different from a failed pass.
  outcome.accepted = true;
  return outcome;
}

struct RecordingGroups {
  std::vector<MapRecording> groups;
  std::size_t total = 0;     // recordings in scope
  std::size_t unmapped = 0;  // recordings past the cap
};

// Rows grouped by recording, latest first, at most sixteen.
RecordingGroups group_by_recording(const std::vector<TranscriptPassage>& rows) {
  RecordingGroups out;
  auto& groups = out.groups;
  std::map<std::int64_t, std::size_t> group_of;
  for (const auto& passage : rows) {
    // The size before insertion is the index a new group will get. These indices hold only until
    // the sort below, after the last lookup.
    auto [found, added] = group_of.emplace(passage.recording_id, groups.size());
    if (added) {
      MapRecording group;
      group.title = passage.title;
      group.recording_id = passage.recording_id;
      group.started_at = passage.started_at;
      groups.push_back(std::move(group));
    }
    auto& group = groups[found->second];
    group.turns.insert(group.turns.end(), passage.rows.begin(), passage.rows.end());
  }
  // Latest first, so the cap drops the oldest recordings; equal start times keep their order of
  // arrival.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const MapRecording& a, const MapRecording& b) { return a.started_at > b.started_at; });
  // Taken before the cut, so 20 recordings give a total of 20 with 4 unmapped.
  out.total = groups.size();
  if (groups.size() > kMostRecordings) {
    out.unmapped = groups.size() - kMostRecordings;
    groups.resize(kMostRecordings);
  }
  return out;
}

// Batches of at most 360 candidate words; recordings without candidates are in none.
std::vector<std::vector<MapRecording*>> batch_by_words(std::vector<MapRecording>& groups) {
  std::vector<std::vector<MapRecording*>> batches;
  std::size_t batch_words = 0;
  for (auto& group : groups) {
    // Such a recording is counted neither as mapped nor as unmapped, so it does not by itself make
    // the branch partial.
    if (group.candidates.empty()) continue;
    std::size_t words = 0;
    for (const auto& candidate : group.candidates) words += white_words(candidate.text);
    // Batches are filled in order, without reordering to pack tighter. Recordings of 200, 150 and
    // 100 words give one batch of 350 and a second of 100.
    if (!batches.empty() && !batches.back().empty() && batch_words + words > kPassWordBudget) {
      batches.emplace_back();
      batch_words = 0;
    }
    if (batches.empty()) batches.emplace_back();
    batches.back().push_back(&group);
    batch_words += words;
  }
  return batches;
}

struct PassTally {
  std::size_t mapped = 0;    // recordings of accepted passes
  std::size_t unmapped = 0;  // recordings of failed, skipped or cancelled passes
  std::size_t replies = 0;
};

// One pass per batch, at most eight; a cancelled run maps nothing more.
PassTally run_passes(RunContext& run, std::vector<std::vector<MapRecording*>> batches,
                     std::string_view subject) {
  PassTally tally;
  for (std::size_t pass = 0; pass < batches.size(); ++pass) {
    // The loop continues rather than breaks so that the recordings of every remaining batch are
    // added to the unmapped count.
    if (pass >= kMostPasses || run.cancel_flag->load()) {
      tally.unmapped += batches[pass].size();
      continue;
    }
    const auto outcome = run_pass(run, batches[pass], subject);
    tally.replies += outcome.replies;
    if (outcome.accepted) {
      tally.mapped += batches[pass].size();
    } else {
      tally.unmapped += batches[pass].size();
    }
  }
  return tally;
}

struct Findings {
  std::vector<std::pair<MapRecording*, std::size_t>> chosen;  // recording, candidate position
  bool truncated = false;                                     // a recording's first choice did not fit
};

// First choices of every recording before second ones, at most sixteen.
Findings pick_findings(std::vector<MapRecording>& groups) {
  Findings findings;
  // Going round by choice rank gives each recording a voice before any gets a second. Ten
  // recordings with two choices each fill the sixteen places with 10 first and 6 second choices.
  for (std::size_t sweep = 0; sweep < kTurnsPerRecording; ++sweep) {
    for (auto& group : groups) {
      if (group.chosen.size() <= sweep) continue;
      if (findings.chosen.size() >= kMostFindings) {
        // Losing a second choice is no gap, as that recording already has a finding; losing a
        // first choice would leave it unrepresented.
        if (sweep == 0) findings.truncated = true;
        continue;
      }
      findings.chosen.emplace_back(&group, group.chosen[sweep]);
    }
  }
  return findings;
}

// Keys are distinct, while members has one row per finding, so two findings admitted under the
// same key give one key and two members.
struct AdmittedFindings {
  std::vector<std::string> keys;
  std::vector<MemberRow> members;
  bool all_admitted = true;
};

// The finding's passage: the chosen turn, led by the other speaker's turn before it when there is one.
std::pair<EvidencePassage, std::vector<ExchangeLine>> finding_passage(const MapRecording& group,
                                                                      const Candidate& candidate) {
  const PassageRow& chosen = group.turns[candidate.row];
  std::optional<std::string> context;
  // The other speaker's preceding turn gives a reply its context. Only its last chunk is quoted,
  // being the words closest to the chosen turn.
  if (candidate.row > 0 && !same_speaker(group.turns[candidate.row - 1], chosen)) {
    const auto chunks = turn_chunks(group.turns[candidate.row - 1].text);
    if (!chunks.empty() && !chunks.back().empty()) context = chunks.back();
  }
  EvidencePassage passage;
  passage.title = group.title;
  passage.recording_id = group.recording_id;
  passage.started_at = group.started_at;
  passage.score = 0.0f;
  passage.match_kind = MatchKind::recording;
  std::vector<ExchangeLine> exchange;
  if (context) {
    const PassageRow& previous = group.turns[candidate.row - 1];
    // The passage carries both turns whole, whereas the exchange holds just the chunks to quote.
    passage.rows = {previous, chosen};
    // Built from stable ids, so the same pair of turns yields the same id: recording 7 with rows
    // 41 and 42 becomes exchange:7:41+42.
    passage.chunk_id =
        fmt::format("exchange:{}:{}+{}", group.recording_id, previous.stable_id, chosen.stable_id);
    exchange.push_back({speaker_label(previous), *context});
  } else {
    passage.rows = {chosen};
    passage.chunk_id = fmt::format("recording:{}:{}", group.recording_id, chosen.stable_id);
  }
  exchange.push_back({speaker_label(chosen), candidate.text});
  return {std::move(passage), std::move(exchange)};
}

// Each finding admitted as evidence, in order; the first refusal stops the rest.
Result<AdmittedFindings> admit_findings(RunContext& run,
                                        std::span<const std::pair<MapRecording*, std::size_t>> findings) {
  AdmittedFindings out;
  for (const auto& [group, position] : findings) {
    auto [passage, exchange] = finding_passage(*group, group->candidates[position]);
    std::string quote;
    // The quote joins the context chunk, if there is one, and the chosen chunk with a space, in
    // speaking order.
    for (const auto& line : exchange) quote += (quote.empty() ? "" : " ") + line.text;

    const auto key = TRY(EvidenceIndex::admit(run, std::move(passage)));
    // Findings admitted before the refusal are kept, but the flag prevents the branch from being
    // settled as supported.
    if (!key) {
      out.all_admitted = false;
      break;
    }
    if (std::find(out.keys.begin(), out.keys.end(), *key) == out.keys.end()) out.keys.push_back(*key);
    // Keyed by evidence key and quote together, so different chunks quoted from one passage keep
    // their own speaker lines.
    run.answer.canonical_exchanges[{*key, quote}] = std::move(exchange);
    out.members.push_back({*key, quote});
  }
  return out;
}

// The branch's outcome: supported only when every recording was mapped and every finding admitted.
void settle_branch(RunContext& run, std::uint64_t branch, const AdmittedFindings& admitted, bool complete) {
  auto& record = run.branches[branch];
  ++record.rounds;
  record.evidence_keys = admitted.keys;
  const auto& members = admitted.members;
  // With evidence and nothing left out the branch is supported. With evidence but gaps, or no
  // evidence and gaps, it is partial, since an unread recording might hold the point. Only a
  // complete reading without findings makes it missing.
  if (!admitted.keys.empty() && complete) {
    record.status = BranchStatus::supported;
    record.status_reason.reset();
  } else if (!admitted.keys.empty() || !complete) {
    record.status = BranchStatus::partial;
    record.status_reason = std::string(kPartialReason);
  } else {
    record.status = BranchStatus::missing;
    record.status_reason = std::string(kEmptyReason);
  }
  if (!members.empty()) {
    // The branch may carry results from an earlier round, so a mark of emptiness is lifted here,
    // and the other path removes old quotes and rows.
    run.exhaustive.definitively_empty.erase(branch);
    std::string joined;
    for (const auto& member : members) joined += (joined.empty() ? "" : " | ") + member.text;
    run.contracts.verified_quotes[branch] = joined;
    run.exhaustive.member_rows[branch] = members;
    run.answer.briefing_map_branches.insert(branch);
  } else {
    run.contracts.verified_quotes.erase(branch);
    run.exhaustive.member_rows.erase(branch);
    // Emptiness is recorded as definite only after a complete reading; a failed pass proves
    // nothing about what was said.
    if (complete) run.exhaustive.definitively_empty.insert(branch);
  }
}

}  // namespace

// Packs whole sentences into chunks of at most 32 words: sentences of 10, 15 and 12 words give
// chunks of 25 and 12. White space is normalized to single spaces.
std::vector<std::string> turn_chunks(std::string_view text) {
  std::vector<std::string> chunks;
  std::vector<std::string> pending;
  auto emit = [&](std::span<const std::string> words) {
    std::string chunk;
    for (const auto& word : words) chunk += (chunk.empty() ? "" : " ") + word;
    chunks.push_back(std::move(chunk));
  };
  for (const auto& sentence : split_sentences(text)) {
    std::vector<std::string> words;
    for (auto word : store::split_white_space(sentence)) words.emplace_back(word);
    if (pending.size() + words.size() <= kChunkWords) {
      pending.insert(pending.end(), words.begin(), words.end());
      continue;
    }
    // The waiting sentences go out first, so chunks stay in text order even when an overlong
    // sentence follows.
    if (!pending.empty()) emit(pending);
    pending.clear();
    if (words.size() > kChunkWords) {
      // A 60-word sentence becomes words 0-32, 24-56 and 48-60, end excluded. As the step is below
      // the window length, each new start lies before the previous end and thus inside the
      // sentence.
      for (std::size_t start = 0;; start += kWindowStep) {
        const std::size_t end = std::min(start + kChunkWords, words.size());
        emit(std::span<const std::string>(words).subspan(start, end - start));
        if (end == words.size()) break;
      }
    } else {
      pending = std::move(words);
    }
  }
  if (!pending.empty()) emit(pending);
  return chunks;
}

// Returns 0 to n-1, each once, so that any leading part is spread over the range. It counts
// through the next power of two with the bits reversed and skips values past the end: n = 5 gives
// 0, 4, 2, 1, 3.
std::vector<std::size_t> spread_order(std::size_t n) {
  if (n == 0) return {};
  if (n == 1) return {0};
  const std::size_t power = std::bit_ceil(n);
  const int bits = std::bit_width(power - 1);
  std::vector<std::size_t> order = {0};
  for (std::size_t j = 1; j < power; ++j) {
    std::size_t reversed = 0;
    for (int b = 0; b < bits; ++b) {
      if (j & (std::size_t{1} << b)) reversed |= std::size_t{1} << (bits - 1 - b);
    }
    // For n = 5 there are 3 bits, so j = 3 (011) reverses to 6 (110) and is dropped, while j = 4
    // (100) gives 1.
    if (reversed < n) order.push_back(reversed);
  }
  return order;
}

// Collects the numbers of citation groups such as [#1200, #3400], which the caller compares with
// turn start times. A group counts whole or not at all, and an unclosed bracket ends the scan.
std::set<std::int64_t> summary_cited_times(std::string_view summary) {
  std::set<std::int64_t> times;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = summary.find("[#", at);
    if (open == std::string_view::npos) break;
    const std::size_t close = summary.find(']', open);
    if (close == std::string_view::npos) break;
    const std::string_view inner = summary.substr(open + 1, close - open - 1);
    std::vector<std::int64_t> values;
    bool valid = true;
    // Decoded to code points so that white space outside ASCII can also separate entries.
    const std::u32string scalars = base::decode_utf8(inner);
    std::u32string piece;
    auto finish = [&] {
      // Adjacent separators, as in a comma followed by a space, produce empty pieces, which are
      // not errors. After one bad piece the rest of the group is ignored.
      if (piece.empty() || !valid) return;
      const std::string text = base::encode_utf8(piece);
      piece.clear();
      std::string_view digits(text);
      if (digits.size() < 2 || digits[0] != '#') {
        valid = false;
        return;
      }
      digits.remove_prefix(1);
      bool negative = false;
      if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
      }
      std::uint64_t magnitude = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      // A negative value may reach 2^63 and a positive one 2^63 - 1, the exact range of a signed
      // 64-bit integer.
      const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
      if (digits.empty() ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return base::is_ascii_digit(c); }) ||
          ec != std::errc() || ptr != digits.data() + digits.size() || magnitude > limit) {
        valid = false;
        return;
      }
      // The subtraction is done unsigned, where it wraps, so a magnitude of 2^63 is converted
      // without signed overflow.
      const std::int64_t value =
          negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
      values.push_back(value);
    };
    for (char32_t c : scalars) {
      if (c == U',' || c == U';' || base::is_white_space(c)) {
        finish();
      } else {
        piece += c;
      }
    }
    finish();
    // Values are added only now, so [#1200, x] contributes nothing, not even 1200.
    if (valid) times.insert(values.begin(), values.end());
    at = close + 1;
  }
  return times;
}

Result<std::vector<std::string>> map_briefing_turns(RunContext& run, std::uint64_t branch,
                                                    std::span<const std::int64_t> recording_ids,
                                                    const BranchSaver& save_branch) {
  if (!run.store) return fail(uncoded, "Discover briefing map has no store");
  // The subject: the branch's anchor (its words drive every test), else its label with no words.
  std::string subject = run.branches[branch].label;
  std::vector<std::string> subject_words;
  if (auto anchor = run.contracts.subject_anchors.find(branch);
      anchor != run.contracts.subject_anchors.end()) {
    subject = anchor->second;
    subject_words = word_tokens(anchor->second);
  }

  const auto rows = TRY(read_scoped_recording_turns(*run.store, recording_ids));
  RecordingGroups grouped = group_by_recording(rows);
  auto& groups = grouped.groups;

  // Recordings without any candidate are left out of the passes.
  for (auto& group : groups) TRY(choose_candidates(run, group, subject_words));
  // From here on groups must keep its size and order, because the batches, and later the findings,
  // point into it.
  const PassTally tally = run_passes(run, batch_by_words(groups), subject);
  const std::size_t unmapped = grouped.unmapped + tally.unmapped;

  const Findings findings = pick_findings(groups);
  const AdmittedFindings admitted = TRY(admit_findings(run, findings.chosen));
  // The branch by its label; of the meetings only counts.
  const auto line = fmt::format(
      "[corvalune] Discover branch {}: map-reduce mapped {} of {} recordings in {} passes; {} findings from {} "
      "recordings\n",
      quoted_diagnostic_text(run.branches[branch].label), tally.mapped, grouped.total, tally.replies,
      admitted.members.size(),
      std::count_if(groups.begin(), groups.end(), [](const MapRecording& g) { return !g.chosen.empty(); }));
  std::fputs(line.c_str(), stderr);
  for (const auto& member : admitted.members) {
    // An existing cache entry is appended to, not replaced, and one that holds no value is left as
    // it is.
    auto [entry, added] = run.exhaustive.quote_cache.try_emplace(
        {branch, member.evidence_key}, std::vector<std::pair<std::string, std::string>>{});
    if (entry->second) entry->second->emplace_back(member.text, std::string(kChosenReason));
  }

  // Three kinds of gap prevent completeness: a refused finding, a first choice that did not fit,
  // and a recording past the cap or in a pass that was not accepted.
  const bool complete = admitted.all_admitted && !findings.truncated && unmapped == 0;
  settle_branch(run, branch, admitted, complete);
  // Saving comes after settling so the saver sees the final status and keys. If it fails, the
  // error is returned, but the changes to the run's state remain.
  TRY(save_branch(run, branch));
  return run.branches[branch].evidence_keys;
}

}  // namespace corvalune::discover
