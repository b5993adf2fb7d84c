/*
 * Builds the quoted candidates of a list branch by taking cached findings first and sending the
 * remaining keys to the model in pairs. Each pair gets its own BatchReader, which runs a first
 * reading, a recovery for keys without a record, a masked rereading of quoted passages and a
 * closing step, in that order, because each stage works on the records left by the one before.
 * Replies are checked against the roster of keys they were asked about, and a non-empty quote is
 * kept only when it is literally in its passage. An unusable reply is not an error: it costs an
 * attempt, and when the attempts run out the branch's coverage is marked incomplete. The same
 * masking and span cutting support a last look by span ID when a batch has a single finding.
 */
#include "discover/exhaustive/exhaustive_extraction.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/run/exhaustive_common.h"
#include "discover/exhaustive/exhaustive_replies.h"
#include "discover/exhaustive/exhaustive_texts.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/verification/span_decisions.h"
#include "discover/run/stage_helpers.h"
#include "discover/run/text_matching.h"
#include "discover/words/words.h"
#include "store/search_words.h"

namespace corvalune::discover {
namespace {

namespace texts = exhaustive_texts;

// Selects the addendum joined to an instruction. The briefing variant also loosens check_coverage,
// which then accepts a kept passage without a literal quote.
enum class ExtractionVariant : std::uint8_t { base, people, briefing };

// The reason is not part of a finding's identity, so when two readings give the same quote with
// different reasons, the one stored first stays. Two blank-quote records of one key also count as
// the same.
bool same_finding(const ExhaustiveCandidate& a, const ExhaustiveCandidate& b) {
  return base::equals_ignoring_ascii_case(a.evidence_key, b.evidence_key) &&
         normalize_text(a.quote) == normalize_text(b.quote);
}

void add_unless_present(std::vector<ExhaustiveCandidate>& list, const ExhaustiveCandidate& record) {
  if (std::none_of(list.begin(), list.end(), [&](const auto& c) { return same_finding(c, record); }))
    list.push_back(record);
}

// The roster entry a trimmed ID names (ASCII case ignored), as the roster spells it.
std::optional<std::string> roster_key(std::span<const std::string> roster, std::string_view id) {
  // Callers store the returned spelling, not the model's, which is why recover_omitted can compare
  // keys with plain equality and the cache keys match.
  const auto trimmed = base::trim(id);
  for (const auto& key : roster) {
    if (base::equals_ignoring_ascii_case(trimmed, key)) return key;
  }
  return std::nullopt;
}

// `reviewed` and the roster name the same keys (order and repeats aside); an empty `reviewed` never does.
bool roster_copied(std::span<const std::string> reviewed, std::span<const std::string> roster) {
  if (reviewed.empty()) return false;
  // Checked in both directions: with roster {A, B}, a reply of {b, A, a} passes, {A, B, C} fails
  // in this loop, and {A} passes here but fails in the next one for lacking B.
  for (const auto& entry : reviewed) {
    if (!roster_key(roster, entry)) return false;
  }
  for (const auto& key : roster) {
    if (std::none_of(reviewed.begin(), reviewed.end(), [&](const std::string& entry) {
          return base::equals_ignoring_ascii_case(base::trim(entry), key);
        }))
      return false;
  }
  return true;
}

// The records are filled even when clean is false, and the caller decides what they are worth: the
// first reading keeps them as candidates, the recovery throws them away.
struct CoverageCheck {
  bool clean = true;
  std::vector<ExhaustiveCandidate> records;
};

// The strict check of an extraction or recovery reply against its roster.
CoverageCheck check_coverage(const RunContext& run, const PassageCoverageReply& reply,
                             std::span<const std::string> roster, bool briefing) {
  CoverageCheck check;
  // From here on clean can only be lowered. A faulty item is skipped rather than ending the loop,
  // so the good items after it are still collected.
  check.clean = roster_copied(reply.reviewed, roster);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& item : reply.passages) {
    const auto key = roster_key(roster, item.id);
    if (!key) {
      check.clean = false;
      continue;
    }
    // A passage may be listed several times with different quotes. Only a repeat of the same ID
    // and normalised quote is a fault, and that includes a second blank entry for one ID.
    if (!seen.emplace(ascii_upper(base::trim(item.id)), normalize_text(item.quote)).second) {
      check.clean = false;
      continue;
    }
    if (!item.decision.value()) {
      check.clean = false;
      continue;
    }
    switch (*item.decision.value()) {
      case PassageDecision::drop:
        // A drop must come with a blank quote. One that carries text contradicts itself, so it
        // makes the reply unclean, and it yields no record either way.
        if (!base::trim(item.quote).empty()) check.clean = false;
        continue;
      case PassageDecision::keep:
        break;
    }
    const std::string reason = cut_reason(item.reason, 200);
    if (literal_in_passage(run, *key, item.quote)) {
      check.records.push_back({*key, std::string(base::trim(item.quote)), reason});
    } else if (briefing) {
      // In a briefing the passage itself is the finding, so a blank or non-literal quote is stored
      // as empty. Such records are never masked or reread later, because read_residual skips blank
      // quotes.
      check.records.push_back({*key, "", reason});
    } else {
      check.clean = false;
    }
  }
  return check;
}

// A blank reason leaves the earlier one standing, so last_reason holds the latest reason that said
// something.
void note_reason(ExhaustiveWork& work, std::string_view reason) {
  if (!base::trim(reason).empty()) work.last_reason = cut_reason(reason, 240);
}

// Makes one model call. A missing reply and one that does not parse both come back as nullopt, so
// callers handle them alike as a used-up attempt.
std::optional<PassageCoverageReply> coverage_reply(RunContext& run, std::string_view label,
                                                   std::string_view instruction, std::string message) {
  auto text = reply_text(run_json_stage(run, label, instruction, std::move(message), 384, 0.1f));
  if (!text) return std::nullopt;
  auto reply = parse_passage_coverage_reply(*text);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

std::string with_addendum(std::string_view instruction, ExtractionVariant variant) {
  std::string text(instruction);
  if (variant == ExtractionVariant::briefing) text += "\n\n" + std::string(texts::kBriefingAddendum);
  if (variant == ExtractionVariant::people) text += "\n\n" + std::string(texts::kPeopleAddendum);
  return text;
}

// Reads one batch and is used for a single read() call, since the flags and records carry over
// from stage to stage. It holds references to the run and the work, which must outlive it.
class BatchReader {
 public:
  BatchReader(RunContext& run, ExhaustiveWork& work, std::vector<std::string> keys, std::size_t number)
      : run_(run), work_(work), keys_(std::move(keys)), number_(number) {}

  Result<void> read() {
    const std::string note = TRY(recording_metadata_note(run_, keys_));
    variant_ = choose_variant();
    const std::string message = "Question: " + stage_question(run_) + "\nBranch: " + work_.label +
                                "\nWhat counts: " + work_.requirement + "\n" + work_.hint +
                                "Coverage: every independently matching answer\nBatch: " + std::to_string(number_) +
                                "\n\nRecording orientation (not quote evidence):\n" + note +
                                "Passages:\n" + render_keys(run_, keys_);
    const std::string instruction = with_addendum(texts::kExtraction, variant_);
    bool clean = false;
    // The second attempt runs only if the first gave no clean reply, and it repeats the
    // instruction with a note added to the message.
    for (int attempt = 0; attempt < 2 && !clean; ++attempt) {
      const bool retry = attempt == 1;
      auto reply = coverage_reply(run_, retry ? "qualify-passages-retry" : "qualify-passages", instruction,
                                  retry ? message + std::string(texts::kExtractionRetryNote) : message);
      if (!reply) continue;
      auto check = check_coverage(run_, *reply, keys_, variant_ == ExtractionVariant::briefing);
      // Literal quotes from an unclean reply are kept as candidates too, but records_ is filled
      // only from a clean one. If attempt one finds quote X beside an unknown ID and a clean
      // attempt two omits X, X stays a candidate and read_residual still masks it.
      for (const auto& record : check.records) add_unless_present(work_.candidates, record);
      note_reason(work_, reply->reason);
      if (check.clean) {
        clean = true;
        records_ = std::move(check.records);
      }
    }
    if (!clean) {
      // Returning before close() leaves these keys out of the cache, so a later qualification
      // reads them again. Candidates already gathered stay in the work.
      work_.coverage_complete = false;
      return {};
    }
    // Recovery has to come before the residual reading so that its quotes are masked as well, and
    // close() has to come last because it reads the flags both stages set.
    TRY(recover_omitted());
    TRY(read_residual());
    close();
    return {};
  }

 private:
  // Briefing needs an overview scope or briefing branch and every key of the batch bound to the
  // subject, so one unbound passage moves the whole pair to people or base. Briefing wins over
  // people when both would apply.
  ExtractionVariant choose_variant() const {
    const bool overview = run_.scope_overview || run_.branch_is_briefing(work_.branch);
    if (overview && std::all_of(keys_.begin(), keys_.end(), [&](const std::string& key) {
          return passage_binds_branch_subject(run_, work_.branch, key);
        }))
      return ExtractionVariant::briefing;
    if (work_.claim_act == ClaimAct::person_qualification) return ExtractionVariant::people;
    return ExtractionVariant::base;
  }

  // Omitted means having no entry in records_, not in work_.candidates, so a passage whose only
  // quote came from an unclean first attempt is read again here.
  Result<void> recover_omitted() {
    std::vector<std::string> roster;
    for (const auto& key : keys_) {
      if (std::none_of(records_.begin(), records_.end(),
                       [&](const ExhaustiveCandidate& r) { return r.evidence_key == key; }))
        roster.push_back(key);
    }
    if (roster.empty()) return {};
    const std::string note = TRY(recording_metadata_note(run_, roster));
    const std::string message = "Question: " + stage_question(run_) + "\nBranch: " + work_.label +
                                "\nFixed branch requirement: " + work_.requirement + "\n" + work_.hint +
                                "Required reviewed roster (copy exactly): " + compact_text_array(roster) +
                                "\n\nRecording orientation (not quote evidence):\n" + note +
                                "Omitted passages:\n" + render_keys(run_, roster);
    const ExtractionVariant addendum = variant_;
    // Lowered only once there is something to recover: an empty roster leaves the flag true, while
    // two unusable replies leave it false. A clean reply that finds nothing still counts as
    // success.
    recovery_ok_ = false;
    for (int attempt = 0; attempt < 2 && !recovery_ok_; ++attempt) {
      const bool retry = attempt == 1;
      auto reply = coverage_reply(
          run_, retry ? "qualify-passages-coverage-recovery-retry" : "qualify-passages-coverage-recovery",
          with_addendum(retry ? texts::kRecoveryRepair : texts::kRecovery, addendum),
          retry ? message + std::string(texts::kRecoveryRetryNote) : message);
      if (!reply) continue;
      auto check = check_coverage(run_, *reply, roster, variant_ == ExtractionVariant::briefing);
      if (!check.clean) continue;  // an unclean recovery's records are not kept
      for (const auto& record : check.records) {
        // Marks the key as having a finding that the first reading did not give. The record itself
        // reaches work_.candidates only in close().
        work_.late_finding_keys.insert(record.evidence_key);
        add_unless_present(records_, record);
      }
      note_reason(work_, reply->reason);
      recovery_ok_ = true;
    }
    return {};
  }

  // Rereads only passages that already have a quote, as the others have nothing to mask. If A has
  // two quotes and B has none, the roster is just A, and if neither has one the stage is skipped
  // and counts as passed.
  Result<void> read_residual() {
    // Gathered findings: the branch's candidates of these keys, then this batch's records.
    std::vector<ExhaustiveCandidate> gathered;
    for (const auto& c : work_.candidates) {
      if (roster_key(keys_, c.evidence_key)) gathered.push_back(c);
    }
    for (const auto& r : records_) add_unless_present(gathered, r);
    std::vector<std::string> roster;
    for (const auto& f : gathered) {
      if (base::trim(f.quote).empty() || roster_key(roster, f.evidence_key)) continue;
      roster.push_back(f.evidence_key);
    }
    if (roster.empty()) return {};

    const std::string note = TRY(recording_metadata_note(run_, roster));
    std::string masked = render_keys(run_, roster);
    for (const auto& f : gathered) {
      if (base::trim(f.quote).empty() || !roster_key(roster, f.evidence_key)) continue;
      // Masking covers the whole rendered text and builds on the previous result, so a quote taken
      // from one passage also disappears where another passage repeats it.
      masked = mask_normalized(masked, base::trim(f.quote), texts::kExtractedMarker);
    }
    const std::string message = "Question: " + stage_question(run_) + "\nBranch: " + work_.label +
                                "\nFixed branch requirement: " + work_.requirement + "\n" + work_.hint +
                                "Required reviewed roster: " + compact_text_array(roster) +
                                "\n\nRecording orientation (not quote evidence):\n" + note +
                                "Residual passages:\n" + masked;
    // The briefing addendum is not used here, because check_residual ignores items without a
    // quote.
    const std::string instruction =
        with_addendum(texts::kResidual, work_.claim_act == ClaimAct::person_qualification ? ExtractionVariant::people : ExtractionVariant::base);

    residual_ok_ = false;
    std::vector<ExhaustiveCandidate> found;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool retry = attempt == 1;
      auto reply = coverage_reply(run_, retry ? "qualify-passages-residual-retry" : "qualify-passages-residual",
                                  instruction, retry ? message + std::string(texts::kResidualRetryNote) : message);
      if (!reply) continue;
      auto findings = check_residual(*reply, roster, gathered, masked);
      if (!findings) continue;
      note_reason(work_, reply->reason);
      found = std::move(*findings);
      bool recovery_gave_nothing = false;
      // The roster is not empty at this point, so a lone gathered finding is sure to have a quote.
      // Missing spans mean no valid reply came and keep the batch incomplete; spans with zero
      // findings confirm that nothing was left.
      if (found.empty() && gathered.size() == 1) {
        auto spans = TRY(recover_residual_spans(run_, roster, gathered.front(), work_.label, work_.requirement,
                                                work_.hint, note));
        if (!spans) {
          recovery_gave_nothing = true;
        } else {
          found = std::move(spans->findings);
          if (spans->reason) note_reason(work_, *spans->reason);
        }
      }
      // Any new finding leaves the flag false, since it shows the earlier reading had gaps and no
      // further pass checks for more. The finding is kept, but the batch counts as incomplete.
      residual_ok_ = found.empty() && !recovery_gave_nothing;
      break;
    }
    for (const auto& f : found) {
      work_.late_finding_keys.insert(f.evidence_key);
      add_unless_present(gathered, f);
      add_unless_present(records_, f);
    }
    return {};
  }

  // The new findings of a clean residual reply, none when the reply is not clean.
  std::optional<std::vector<ExhaustiveCandidate>> check_residual(const PassageCoverageReply& reply,
                                                                 std::span<const std::string> roster,
                                                                 std::span<const ExhaustiveCandidate> gathered,
                                                                 std::string_view masked) const {
    // Unlike check_coverage, this ignores blank and repeated quotes without making the reply
    // unclean. Unknown IDs and anything but a keep on a new quote still do.
    bool clean = roster_copied(reply.reviewed, roster);
    std::vector<ExhaustiveCandidate> findings;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& item : reply.passages) {
      const auto key = roster_key(roster, item.id);
      if (!key) {
        clean = false;
        continue;
      }
      const std::string quote = normalize_text(item.quote);
      if (quote.empty() || !seen.emplace(ascii_upper(base::trim(item.id)), quote).second) continue;
      if (item.decision != PassageDecision::keep) {
        clean = false;  // a DROP here always carries a quote; any other word is no decision
        continue;
      }
      const bool repeated = std::any_of(gathered.begin(), gathered.end(), [&](const ExhaustiveCandidate& f) {
        return base::equals_ignoring_ascii_case(f.evidence_key, *key) && normalize_text(f.quote) == quote;
      });
      // The quote must be in the real passage and still readable in the masked text, which drops
      // quotes overlapping a known one. With "red car" already masked, "the red car" is literal in
      // the passage but no longer found in the masked text.
      if (repeated || !literal_in_passage(run_, *key, item.quote) || !normalized_contains(item.quote, masked))
        continue;
      ExhaustiveCandidate finding{*key, std::string(base::trim(item.quote)), cut_reason(item.reason, 200)};
      add_unless_present(findings, finding);
    }
    // One fault discards the whole reply and leads to a retry, whereas an empty list is a clean
    // answer that nothing new was found.
    if (!clean) return std::nullopt;
    return findings;
  }

  void close() {
    const auto position = [&](const ExhaustiveCandidate& r) {
      for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (base::equals_ignoring_ascii_case(keys_[i], r.evidence_key)) return i;
      }
      return keys_.size();
    };
    // The stable sort keeps the order of discovery within a passage. First-reading records are
    // already in work_.candidates and are not added twice, so the sort decides the order of the
    // late findings only.
    std::stable_sort(records_.begin(), records_.end(),
                     [&](const auto& a, const auto& b) { return position(a) < position(b); });
    for (const auto& r : records_) add_unless_present(work_.candidates, r);
    const bool complete = recovery_ok_ && residual_ok_;
    for (const auto& key : keys_) {
      std::vector<std::pair<std::string, std::string>> findings;
      for (const auto& c : work_.candidates) {
        if (base::equals_ignoring_ascii_case(c.evidence_key, key)) findings.emplace_back(c.quote, c.reason);
      }
      // A key with findings is cached even when the batch is incomplete. A key without any is
      // cached as known to be empty only when both stages passed; otherwise it gets no entry and
      // is read again next time.
      if (!findings.empty()) {
        run_.exhaustive.quote_cache[{work_.branch, key}] = std::move(findings);
      } else if (complete) {
        run_.exhaustive.quote_cache[{work_.branch, key}] = std::nullopt;
      }
    }
    // The flag is never raised here, so one incomplete batch marks the whole branch.
    if (!complete) work_.coverage_complete = false;
  }

  RunContext& run_;
  ExhaustiveWork& work_;
  std::vector<std::string> keys_;
  std::size_t number_;
  ExtractionVariant variant_ = ExtractionVariant::base;
  std::vector<ExhaustiveCandidate> records_;
  // Both flags start true so that a stage with nothing to do counts as passed.
  bool recovery_ok_ = true;
  bool residual_ok_ = true;
};

// Byte length of the UTF-8 sequence a lead byte starts (1 for a stray continuation byte).
std::size_t sequence_length(unsigned char lead) {
  // Tested from the highest range down: 0xE2 gives 3 and a stray 0x80 gives 1. The result is never
  // 0, so the loop in mask_normalized always moves forward.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

Result<void> extract_exhaustive_candidates(RunContext& run, ExhaustiveWork& work) {
  std::vector<std::string> to_extract;
  for (const auto& key : work.keys) {
    auto cached = run.exhaustive.quote_cache.find({work.branch, key});
    if (cached == run.exhaustive.quote_cache.end()) {
      to_extract.push_back(key);
      continue;
    }
    // An entry without a value means the passage was read completely and gave nothing, so it is
    // neither reread nor added.
    if (!cached->second) continue;
    for (const auto& [quote, reason] : *cached->second) work.candidates.push_back({key, quote, reason});
  }
  std::size_t number = 0;
  // Batches are formed from the uncached keys only: five of them give batches of 2, 2 and 1. An
  // error stops the loop, but batches closed before it have already written their cache entries.
  for (std::size_t first = 0; first < to_extract.size(); first += 2) {
    std::vector<std::string> batch(to_extract.begin() + static_cast<std::ptrdiff_t>(first),
                                   to_extract.begin() + static_cast<std::ptrdiff_t>(std::min(first + 2, to_extract.size())));
    BatchReader reader(run, work, std::move(batch), ++number);
    TRY(reader.read());
  }
  return {};
}

std::string mask_normalized(std::string_view text, std::string_view quote, std::string_view marker) {
  const std::string needle = normalize_text(quote);
  // An empty needle would match at the same position forever in the search below, because each
  // step advances by the needle's size.
  if (needle.empty()) return std::string(text);
  // The normalised text, each of its bytes remembering the source bytes it came from.
  std::string normal;
  // Holds exactly one entry per byte of normal, so a match position there indexes it directly. For
  // text "A  Red\nCar" and quote "red car", normal is "a red car", the match covers bytes 2 to 8,
  // and their origins give source bytes 3 up to 10.
  std::vector<std::pair<std::size_t, std::size_t>> origin;
  std::optional<std::pair<std::size_t, std::size_t>> pending_space;
  for (std::size_t at = 0; at < text.size();) {
    // The cap keeps a sequence cut off at the end of the text within bounds.
    const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
    const std::string_view piece = text.substr(at, length);
    const std::u32string scalars = base::decode_utf8(piece);
    if (scalars.size() == 1 && base::is_white_space(scalars[0])) {
      // A white space run is held back until another character follows, so leading and trailing
      // runs never enter normal. The single space written for a run remembers the full extent of
      // that run.
      if (!normal.empty()) {
        if (pending_space) pending_space->second = at + length;
        else pending_space = std::pair{at, at + length};
      }
    } else {
      if (pending_space) {
        normal += ' ';
        origin.push_back(*pending_space);
        pending_space.reset();
      }
      // Lowering can change the number of bytes, so each resulting byte maps to the whole source
      // character and a mask never splits one.
      for (char byte : base::lower_case(piece)) {
        normal += byte;
        origin.emplace_back(at, at + length);
      }
    }
    at += length;
  }
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // Searching on from the end of each match keeps the ranges ascending and disjoint, which the
  // replacement below relies on.
  for (std::size_t found = normal.find(needle); found != std::string::npos;
       found = normal.find(needle, found + needle.size())) {
    ranges.emplace_back(origin[found].first, origin[found + needle.size() - 1].second);
  }
  std::string out(text);
  // Replaced from the back, because the marker's length can differ from the range's and would
  // shift the offsets of later ranges.
  for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
    out.replace(range->first, range->second - range->first, marker);
  }
  return out;
}

std::vector<SpanRosterEntry> overview_span_roster(std::span<const EvidencePassage* const> passages) {
  // A sentence of 70 words gives windows of words 0-31, 24-55 and 48-69.
  constexpr std::size_t kWindow = 32, kOverlap = 8, kMost = 12;
  std::vector<SpanRosterEntry> roster;
  std::set<std::string> seen;
  for (const EvidencePassage* passage : passages) {
    for (const auto& row : passage->rows) {
      for (const auto& sentence : split_sentences(row.text)) {
        std::vector<std::string> words;
        for (const auto& word : store::split_white_space(sentence)) words.emplace_back(word);
        // The second condition lets a sentence without words through once; its empty window is
        // skipped and the loop then breaks.
        for (std::size_t start = 0; start < words.size() || (start == 0 && words.empty());) {
          const std::size_t end = std::min(start + kWindow, words.size());
          std::string window;
          for (std::size_t i = start; i < end; ++i) {
            if (i > start) window += ' ';
            window += words[i];
          }
          const std::string key = base::lower_case(window);
          if (!key.empty() && seen.insert(key).second) {
            // Numbered by roster size, so skipped windows leave no gaps. The limit is shared by
            // all passages, and early ones can use it up.
            roster.push_back({fmt::format("S{}", roster.size() + 1), window});
            if (roster.size() == kMost) return roster;
          }
          // Must come before the step back by the overlap, or the last window would be produced
          // again without end.
          if (end >= words.size()) break;
          start = end - kOverlap;
        }
      }
    }
  }
  return roster;
}

Result<std::optional<ResidualSpanFindings>> recover_residual_spans(
    RunContext& run, std::span<const std::string> roster, const ExhaustiveCandidate& finding, std::string_view label,
    std::string_view requirement, std::string_view hint, std::string_view metadata_note) {
  // The ID stands for text cut by the host, so an accepted span is stored in the host's wording
  // together with the key it came from.
  struct Offered {
    std::string id, key, text;
  };
  std::vector<Offered> offered;
  std::set<std::pair<std::string, std::string>> seen;
  const std::string finding_words = token_key(finding.quote);
  for (const auto& key : roster) {
    if (offered.size() == 12) break;
    const EvidencePassage* passage = passage_of(run, key);
    if (!passage) continue;
    const std::vector<const EvidencePassage*> one{passage};
    // Passages are cut one at a time so that each span's key is known. The IDs restart at S1 on
    // every call, which is why the spans are renumbered below.
    for (const auto& span : overview_span_roster(one)) {
      if (offered.size() == 12) break;
      const std::string words = token_key(span.text);
      // Repeats are dropped per passage, so the same words in two passages are both offered.
      if (words.empty() || !seen.emplace(ascii_upper(key), words).second) continue;
      // Only a span whose words equal the finding's is left out; a longer span that merely
      // contains the finding is still offered.
      if (base::equals_ignoring_ascii_case(key, finding.evidence_key) && words == finding_words) continue;
      offered.push_back({fmt::format("S{}", offered.size() + 1), key, span.text});
    }
  }
  // Nothing to offer yields empty findings rather than no value, so the caller takes it as a
  // passed check.
  if (offered.empty()) return std::optional<ResidualSpanFindings>(ResidualSpanFindings{});

  const std::vector<std::string> roster_list(roster.begin(), roster.end());
  nlohmann::json roster_json = roster_list;
  // With the default handler, dump throws on invalid UTF-8; this one writes a replacement
  // character instead.
  const std::string roster_text = roster_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json accepted = nlohmann::json::array();
  accepted.push_back({{"evidence", finding.evidence_key}, {"quote", finding.quote}});
  const std::string accepted_text = accepted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  ResidualSpanFindings result;
  std::vector<std::string> reasons;
  // Rounds up: 5 spans make 2 batches, of 4 and 1, and the limit of 12 makes 3.
  const std::size_t batches = (offered.size() + 3) / 4;
  for (std::size_t j = 0; j < batches; ++j) {
    const std::size_t first = j * 4;
    const std::size_t last = std::min(first + 4, offered.size());
    nlohmann::json batch = nlohmann::json::array();
    for (std::size_t i = first; i < last; ++i)
      batch.push_back({{"evidence", offered[i].key}, {"id", offered[i].id}, {"quote", offered[i].text}});
    const std::string message =
        "Question: " + stage_question(run) + "\nBranch: " + std::string(label) +
        "\nFixed branch requirement: " + std::string(requirement) + "\n" + std::string(hint) +
        "Required reviewed roster: " + roster_text + "\nAlready accepted findings: " + accepted_text +
        "\nCandidate span batch " + std::to_string(j + 1) + " of " + std::to_string(batches) + ": " +
        batch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        "\n\nRecording orientation (not quote evidence):\n" + std::string(metadata_note);
    std::optional<ResidualSpanRecoveryReply> valid;
    for (int attempt = 0; attempt < 2 && !valid; ++attempt) {
      const bool retry = attempt == 1;
      auto text = reply_text(run_json_stage(
          run, retry ? "qualify-passages-residual-spans-retry" : "qualify-passages-residual-spans",
          exhaustive_texts::kResidualSpans,
          retry ? message + std::string(exhaustive_texts::kResidualSpansRetryNote) : message, 384, 0.1f));
      if (!text) continue;
      auto reply = ResidualSpanRecoveryReply::from_reply(*text);
      // Exactly one decision per offered span is required, which also keeps the index into offered
      // within range in the loop below.
      if (!reply || !roster_copied(reply->reviewed, roster) || reply->decisions.size() != last - first) continue;
      bool ok = true;
      for (std::size_t i = 0; i < reply->decisions.size() && ok; ++i) {
        const auto& d = reply->decisions[i];
        // IDs must come back in the order offered, since decisions are matched to spans by
        // position.
        ok = base::equals_ignoring_ascii_case(base::trim(d.id), offered[first + i].id) &&
             (d.decision == Membership::member || d.decision == Membership::not_member);
      }
      if (ok) valid = std::move(*reply);
    }
    // A batch that fails twice also discards the members found in earlier batches.
    if (!valid) return std::optional<ResidualSpanFindings>();
    const std::string reason = cut_reason(valid->reason, 200);
    for (std::size_t i = 0; i < valid->decisions.size(); ++i) {
      if (valid->decisions[i].decision != Membership::member) continue;
      result.findings.push_back({offered[first + i].key, offered[first + i].text, reason});
    }
    if (!base::trim(valid->reason).empty()) reasons.push_back(cut_reason(valid->reason, 120));
  }
  // Stays unset when every batch gave a blank reason, so the caller keeps its earlier one. Three
  // reasons of 120 with separators would come to 364, hence the final cut.
  if (!reasons.empty()) {
    std::string joined;
    for (const auto& r : reasons) {
      if (!joined.empty()) joined += "; ";
      joined += r;
    }
    result.reason = base::shorten_with_ellipsis(joined, 240);
  }
  return std::optional<ResidualSpanFindings>(std::move(result));
}

}  // namespace corvalune::discover
