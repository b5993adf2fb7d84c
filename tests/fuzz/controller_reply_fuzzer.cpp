// Fuzzes the controller's reply readers and what the host makes of a read reply. The first byte picks
// the reader; the rest is the reply. Readers must read or fail cleanly. A validated action may only name
// an existing branch and recordings of the cards shown, with a query of at most 180 characters and
// choices of 2 to 4 groups; a repaired route is a RETRIEVE of one to three words; target choice names at
// most one card recording. Route repair and target choice take the rest of the input cut at "\n--\n" as
// the replies of their successive calls.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.h"
#include "discover/controller/controller_loop.h"
#include "discover/controller/controller_replies.h"
#include "discover/controller/controller_route.h"
#include "discover/controller/controller_validation.h"
#include "discover/run/run_context.h"
#include "fuzz/script_model_client.h"

namespace {

using namespace corvalune;
namespace d = discover;

// Feeds arbitrary bytes to the controller's reply handling over one small fixed run, and aborts
// when an accepted result breaks a rule. The fixture builders make the run and its three cards
// afresh for each check, so no run state passes from one input to the next. Some choices call a
// reader and discard its result; the others take the bytes through validation, route repair or
// target choice and inspect what comes back. A refusal ends the check early and counts as a pass.
d::EvidencePassage passage(std::string chunk, std::int64_t recording, std::string text) {
  d::EvidencePassage p;
  p.chunk_id = std::move(chunk);
  p.recording_id = recording;
  p.started_at = 1741002000 + recording * 86400;
  p.title = "Budget review";
  d::EvidenceRow row;
  row.stable_id = "u1";
  row.speaker = "Priya";
  row.text = std::move(text);
  row.word_end = 6;
  p.rows.push_back(std::move(row));
  return p;
}

// The script supplies the model client's replies. The checks below rely on the order of the two
// branches and on the evidence keys set here, so a change to either has to be matched there.
d::RunContext fixture_run(std::string_view script) {
  d::RunContext run;
  run.question = "What is the Q3 ingredient budget for the kitchen?";
  run.model_client = std::make_shared<fuzz::ScriptModelClient>(script);
  d::ResearchBranch budget;
  budget.label = "Q3 budget";
  budget.queries = {"ingredient budget"};
  budget.requirement = "the Q3 ingredient budget";
  budget.status = d::BranchStatus::partial;
  budget.rounds = 1;
  // Must be the key of a passage restored below. No branch lists E2, which check_validation passes
  // as visible instead.
  budget.evidence_keys = {"E1"};
  run.branches.push_back(budget);
  d::ResearchBranch hires;
  hires.label = "new hires";
  hires.coverage_all = true;
  hires.rounds = 1;
  hires.status = d::BranchStatus::missing;
  run.branches.push_back(hires);
  run.contracts.subject_anchors[0] = "kitchen";
  run.evidence.restore({"E1", passage("c1", 1, "The kitchen budget for Q3 is 52k.")});
  run.evidence.restore({"E2", passage("c2", 2, "We hire two cooks in April.")});
  return run;
}

std::vector<d::ControllerCard> fixture_cards() {
  // Three cards give session ids 1 to 3, exactly the range card_recording accepts. With a fourth
  // card that range has to grow too, or a valid choice of it would abort.
  std::vector<d::ControllerCard> cards(3);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    cards[i].id = "R" + std::to_string(i + 1);
    cards[i].title = "Kitchen meeting " + std::to_string(i + 1);
    cards[i].session_id = static_cast<std::int64_t>(i + 1);
    cards[i].started_at = 1741002000 + static_cast<std::int64_t>(i) * 86400;
  }
  // E1 comes from recording 1, the session of this first card, so card and evidence agree.
  cards[0].retrieved = {"E1"};
  cards[1].summary = "Hiring plan for the spring";
  cards[2].voices = {"Malik"};
  return cards;
}

bool card_recording(std::int64_t id) {
  return id >= 1 && id <= 3;
}

void check_validation(std::string_view reply) {
  // The script is empty because the input itself is the controller's reply here; the route and
  // target checks hand theirs to the model client.
  auto run = fixture_run("");
  auto read = d::read_controller_stage_reply(d::StageOutcome::reply(std::string(reply)));
  if (!read) return;
  const auto cards = fixture_cards();
  const std::vector<std::string> visible = {"E2"};
  // The callback agrees to whatever it is asked, so a refusal never comes from it.
  const auto action = d::validate_controller_action(run, *read, cards, visible, 0,
                                                    [](const d::RunContext&, std::uint64_t) { return true; });
  if (const auto* retrieve = std::get_if<d::RetrieveAction>(&action)) {
    // The branch is an index into run.branches: with two branches, 0 and 1 pass and 2 aborts.
    if (retrieve->branch >= run.branches.size()) std::abort();
    if (base::scalar_count(retrieve->query) > 181 || retrieve->query.empty()) std::abort();
    if (retrieve->recording_ids.size() > 1) std::abort();
    for (auto id : retrieve->recording_ids)
      if (!card_recording(id)) std::abort();
  }
  if (const auto* clarify = std::get_if<d::ClarifyAction>(&action)) {
    // An empty list of choices passes; a lone choice does not, since it leaves nothing to choose
    // between.
    if (clarify->choices.size() == 1 || clarify->choices.size() > 4) std::abort();
    // One set spans all the choices, so a recording may appear once in the whole clarification:
    // groups {1, 2} and {2, 3} abort at the second 2.
    std::set<std::int64_t> seen;
    for (const auto& choice : clarify->choices)
      for (auto id : choice.session_ids)
        if (!card_recording(id) || !seen.insert(id).second) std::abort();
  }
}

void check_route(std::string_view script) {
  auto run = fixture_run(script);
  d::ControllerReply rejected;
  rejected.action = "retrieve";
  rejected.branch = "B1";
  // Nine words, against the limit of three checked below, so a repair that handed the query back
  // unchanged would abort.
  rejected.query = "the whole kitchen ingredient budget for the third quarter";
  auto repaired = d::repair_controller_route(run, rejected, fixture_cards(), {}, "too many words");
  if (!repaired) return;
  if (repaired->action != "retrieve" || repaired->branch != "B1") std::abort();
  const auto words = base::count_words(repaired->query);
  if (words < 1 || words > 3) std::abort();
}

void check_target(std::string_view script) {
  auto run = fixture_run(script);
  // The index and the label both have to name the fixture's second branch.
  auto chosen = d::choose_controller_target(run, 1, "new hires", std::nullopt, fixture_cards());
  if (!chosen) return;
  if (chosen->size() > 1) std::abort();
  for (auto id : *chosen)
    if (!card_recording(id)) std::abort();
  // No entry under index 1 is fine, but one that exists must hold exactly one recording, so an
  // empty entry left behind aborts.
  auto unchecked = run.controller.unchecked_recordings.find(1);
  if (unchecked != run.controller.unchecked_recordings.end() && unchecked->second.size() != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no selector to read. A single byte is enough and gives an empty
  // reply.
  if (size == 0) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder sends every byte value to a case: 10 gives 4, route repair. A new case needs a
  // larger divisor, which also changes what saved inputs select.
  switch (data[0] % 6) {
    case 0:
      (void)d::read_controller_reply(reply);
      break;
    case 1:
      (void)d::read_route_reply(reply);
      break;
    case 2:
      (void)d::read_target_reply(reply);
      break;
    case 3:
      check_validation(reply);
      break;
    case 4:
      check_route(reply);
      break;
    case 5:
      check_target(reply);
      break;
  }
  return 0;
}
