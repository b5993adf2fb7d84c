// Fuzzes the readers of the answer-writing stages and what the host does with what they read. The first
// byte picks the reader; the rest is the reply. Readers must read or fail cleanly. The last choices run
// host operations: a parsed draft cites only allowed keys and keeps no valid finding id in its
// text; atomization, the focus audit and the language pass (replies cut at "\n--\n") may only keep, narrow,
// drop or rebuild lines from cited facts, never cite a key the answer did not; a briefing thread list
// holds every finding at most once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discover/answer/answer_checks.h"
#include "discover/answer/answer_language.h"
#include "discover/answer/answer_lines.h"
#include "discover/answer/answer_replies.h"
#include "discover/answer/answer_writer.h"
#include "discover/answer/briefing_threads.h"
#include "discover/run/run_context.h"
#include "discover/run/stage_records.h"
#include "fuzz/script_model_client.h"

namespace {

using namespace corvalune;
namespace d = discover;

// Builds a passage with a single row whose id is the chunk id plus "0". Recording 1 starts at
// 1741088400 and recording 2 exactly 86400 seconds later, so the two passages never share a start
// time.
d::EvidencePassage answer_passage(std::string chunk, std::int64_t recording, std::string text) {
  d::EvidencePassage p;
  p.chunk_id = std::move(chunk);
  p.recording_id = recording;
  p.started_at = 1741002000 + recording * 86400;
  p.title = "Recording " + std::to_string(recording);
  // Reads the id back from p.chunk_id, because chunk was already moved from above.
  p.rows.push_back(
      {p.chunk_id + "0", "system", std::string("Priya"), 0, 900, p.started_at, std::move(text), 0, 8});
  return p;
}

// A run with one supported branch and two passages, where the fuzzed script feeds the model
// client. The keys restored here must stay the same as those in kAllowed and written_lines, since
// the checks treat E1 and E2 as the whole set of citable keys.
d::RunContext answer_run(std::string_view script) {
  d::RunContext run;
  run.question = "What is the ingredient budget now?";
  run.model_client = std::make_shared<fuzz::ScriptModelClient>(script);
  d::ResearchBranch branch;
  branch.label = "budget";
  branch.status = d::BranchStatus::supported;
  branch.evidence_keys = {"E1", "E2"};
  run.branches.push_back(branch);
  run.evidence.restore({"E1", answer_passage("b", 1, "The ingredient budget is now 52k instead of 40k.")});
  run.evidence.restore({"E2", answer_passage("f", 2, "So the budget of 52k held, with some room left.")});
  d::ClaimEvidenceRelationView relation;
  relation.evidence = {"E1"};
  relation.relation = d::ClaimRelation::support;
  relation.quote = "the ingredient budget is now 52k";
  relation.evidence_claim = "The budget is 52k.";
  relation.relationship = "direct";
  run.contracts.claim_relations[0] = {relation};
  return run;
}

const std::vector<std::string> kAllowed = {"E1", "E2"};

// One plain opening line followed by two bullets. The last line cites nothing and is marked
// unsupported, so the passes also meet a line without evidence.
std::vector<d::AnswerLine> written_lines() {
  return {{"The budget is now 52k", {"E1"}, true, false},
          {"It held with room left", {"E2"}, true, true},
          {"Nobody objected", {}, false, true}};
}

// Aborts on the first key outside the set, which the fuzzer reports as a crash. A line with no
// keys passes.
void check_cited_within(const std::vector<d::AnswerLine>& lines, const std::set<std::string>& keys) {
  for (const auto& line : lines) {
    for (const auto& key : line.evidence_keys) {
      if (!keys.contains(key)) std::abort();
    }
  }
}

void check_draft(std::string_view reply) {
  const d::RunContext run = answer_run("");
  // Finding numbers count from 1, so with three findings a covered number of 0 or 4 is a failure.
  const auto [text, covered] = d::strip_finding_ids(reply, 3);
  for (std::size_t n : covered) {
    if (n < 1 || n > 3) std::abort();
  }
  // Searches the stripped text again because removing one marker can join its neighbours into
  // another: taking the inner one out of "[F[F1]1]" leaves "[F1]".
  for (std::string_view marker : {"[F1]", "[F2]", "[F3]", "{F1}", "{F2}", "{F3}"}) {
    if (text.find(marker) != std::string::npos) std::abort();
  }
  const auto draft = d::parse_answer_draft(run, text, kAllowed);
  for (const auto& line : draft.lines) {
    // A parsed line is supported exactly when it cites at least one key; either one without the
    // other aborts.
    if (line.text.empty() || line.supported != !line.evidence_keys.empty()) std::abort();
  }
  check_cited_within(draft.lines, {"E1", "E2"});
  if (draft.text != d::sentence_texts(draft.lines)) std::abort();
}

void check_atomization(std::string_view script) {
  auto run = answer_run(script);
  auto lines = written_lines();
  d::atomize_answer(run, lines);
  check_cited_within(lines, {"E1", "E2"});
  // However many lines the pass splits or drops, the first one left must be plain and each later
  // one a bullet. An empty result passes.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.empty() || lines[i].bullet != (i > 0)) std::abort();
  }
}

void check_focus(std::string_view script) {
  auto run = answer_run(script);
  auto lines = written_lines();
  const auto verdict = d::audit_answer_focus(run, lines);
  // No verdict is acceptable, for instance when the script gives no usable reply, but a verdict
  // must be one of these three words.
  if (verdict && *verdict != "ANSWERED" && *verdict != "REFUSED" && *verdict != "EVADED") std::abort();
  check_cited_within(lines, {"E1", "E2"});
  // The audit may narrow the answer but must leave at least one line.
  if (lines.empty()) std::abort();
}

void check_language(std::string_view script) {
  auto run = answer_run(script);
  // A Russian question over English lines gives the language pass a mismatch to work on.
  run.question = "Какой сейчас бюджет на продукты?";
  auto draft = d::make_draft(written_lines());
  const auto before = draft;
  d::run_language_pass(run, draft, 0, kAllowed, {});
  // The pass either leaves the draft exactly as it was or produces lines that keep the roster of
  // the old ones.
  if (draft != before && !d::rewrite_keeps_roster(before.lines, draft.lines)) std::abort();
}

void check_threads(std::string_view script) {
  auto run = answer_run(script);
  // All five rows are identical, so only their positions 0 to 4 tell them apart.
  const std::vector<d::MemberRow> rows(5, d::MemberRow{"E1", "a finding"});
  d::reduce_threads(run, rows);
  if (!run.answer.briefing_threads) return;
  std::set<std::size_t> seen;
  if (run.answer.briefing_threads->size() < 2 || run.answer.briefing_threads->size() > 7) std::abort();
  for (const auto& thread : *run.answer.briefing_threads) {
    if (thread.positions.empty()) std::abort();
    for (std::size_t p : thread.positions) {
      // The set is shared by all threads, so a repeat is caught across them too: {0, 1} followed
      // by {1, 2} aborts at the second 1, and position 5 is out of range.
      if (p >= rows.size() || !seen.insert(p).second) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 18 gives 6 and runs check_draft. Changing the modulus or the case order would
  // send saved inputs to other readers.
  switch (data[0] % 12) {
    case 0:
      (void)d::parse_focus_reply(reply);
      break;
    case 1:
      (void)d::read_stage_record<d::AtomizeRecord>("answer-atomize", reply, {}, d::WholeReply::required);
      break;
    case 2:
      (void)d::read_stage_record<d::AtomVerifyRecord>("answer-atom-verify", reply, {}, d::WholeReply::required);
      break;
    case 3:
      (void)d::audit_language_equivalence(2, reply);
      break;
    case 4:
      (void)d::parse_reduce_threads_reply(reply);
      break;
    case 5:
      (void)d::parse_map_reply(reply);
      break;
    case 6:
      check_draft(reply);
      break;
    case 7:
      check_atomization(reply);
      break;
    case 8:
      check_focus(reply);
      break;
    case 9:
      check_language(reply);
      break;
    case 10:
      check_threads(reply);
      break;
    // Reached only by remainder 11.
    default:
      (void)d::drop_cut_off_tail(reply);
      break;
  }
  return 0;
}
