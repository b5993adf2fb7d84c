// Recording cards and the controller's host state on the kit's history: which recordings are offered,
// how relevance to the question orders them, cards of a chosen scope, the exact host-state text with
// card dates at the run's offset, and the visible-candidate cursor.

#include "discover/controller/host_state.h"
#include "discover/words/content_words.h"
#include "discover/retrieval/recording_cards.h"

#include <gtest/gtest.h>

#include "discover/run/run_state.h"
#include "discover/run/stage_helpers.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

// The history is built anew for each test, so passages admitted or scopes chosen in one test do
// not affect another.
class RecordingCards : public ::testing::Test {
 protected:
  testing::DiscoverHistory history;
};

// Relevance to the question comes first and recency settles ties: two recordings match both the
// name and "budget", and the newer of them leads. The list is cut to twelve cards.
TEST_F(RecordingCards, RelevanceOrdersTheNewestTwelve) {
  RunContext run = history.new_run();
  run.question = "What did Priya decide about the budget?";
  auto cards = recording_cards(run);
  ASSERT_TRUE(cards) << cards.error();
  ASSERT_EQ(cards->size(), 12u);
  // Budget and Priya: the budget check-in (newer) before the kickoff; then the recordings naming one.
  EXPECT_EQ((*cards)[0].id, "R1");
  // The card id follows the position in the ordered list, so R1 is the most relevant recording of
  // this question and not a lasting name for it. Tests compare session ids for that reason.
  EXPECT_EQ((*cards)[0].session_id, history.recording("budget").id);
  EXPECT_EQ((*cards)[1].session_id, history.recording("kickoff").id);
  EXPECT_EQ((*cards)[0].summary, "- Budget raised to 52k");
  EXPECT_EQ((*cards)[0].voices, (std::vector<std::string>{"Priya", "Tomás"}));
  // Looked up by session id, since its place in the ranking is not what is tested. A recording
  // without a title still gets a readable one.
  const auto untitled = std::find_if(cards->begin(), cards->end(), [&](const RecordingCard& card) {
    return card.session_id == history.recording("untitled").id;
  });
  ASSERT_NE(untitled, cards->end());
  EXPECT_EQ(untitled->title, "Untitled recording");
}

TEST_F(RecordingCards, ChosenScopeOffersOnlyItsRecordings) {
  RunContext run = history.new_run();
  // The scope holds one real recording and an id that yields no card. The expected single card
  // shows that such an id is passed over without an error.
  run.scope = RecordingScope{RecordingScope::Kind::selected, {history.recording("hiring").id, 9999}};
  // This passage lies outside the chosen scope. It is admitted on purpose, to show that its key
  // neither adds a budget card nor appears on the hiring card.
  ASSERT_TRUE(EvidenceIndex::admit(run, history.passage("budget", {"b1"})));
  auto cards = recording_cards(run);
  ASSERT_TRUE(cards) << cards.error();
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ((*cards)[0].title, "Volunteer hiring");
  EXPECT_TRUE((*cards)[0].retrieved.empty());
}

TEST_F(RecordingCards, HostStateText) {
  RunContext run = history.new_run();
  run.question = "What is the budget?";
  // An offset of 46800 seconds. Any time from 11:00 UTC on falls on the next local day, so a card
  // dated in UTC could show a different day.
  run.utc_offset_seconds = 13 * 3600;
  ResearchBranch budget;
  budget.label = "Budget";
  budget.queries = {"budget", "ingredient budget"};
  budget.requirement = "the budget figure";
  run.branches.push_back(budget);
  // The card is filled by hand, which keeps the expected text independent of how cards are
  // collected and ranked.
  RecordingCard card;
  card.id = "R1";
  card.title = "Budget  check-in";
  // Printed in the order given, E10 before E2, so the text does not sort keys.
  card.retrieved = {"E10", "E2"};
  card.found_by = {"lexical"};
  card.summary = "Budget raised\nto 52k";
  card.voices = {"Priya", "Tomás"};
  card.started_at = history.recording("budget").started_at;
  const std::vector<RecordingCard> cards{card};
  // The 1 and the 0 appear as "1 of 8" and "0 of 5". The doubled spaces and line breaks in the
  // title, the summary and the rejection text each become one space, so a field cannot break the
  // line layout of the prompt.
  const std::string text = render_host_state(run, RunMemory{}, 1, 0, cards, {}, std::string("too  many\nwords"));
  // Compared in full, so any change to wording, order or spacing of the host state has to be made
  // here too.
  EXPECT_EQ(text,
            "Question: What is the budget?\n"
            "Scope: all saved recordings\n"
            "Controller decision: 1 of 8\n"
            "Adaptive retrievals used: 0 of 5\n"
            "\n"
            "Evidence ledger:\n"
            "B1 | Budget | status=pending | evidence_availability=unsearched | set_sufficiency=pending | "
            "answer_from=transcript passages | coverage=one answering fact\n"
            "Need: the budget figure\n"
            "Searches already attempted: budget | ingredient budget\n"
            "Accepted evidence: (none)\n"
            "\n"
            "Recording cards (orientation only; summaries cannot support ANSWER):\n"
            "R1 | Budget check-in | 2025-03-11 | retrieved=E10,E2 via lexical\n"
            "  Saved summary: Budget raised to 52k\n"
            "  Voices heard: Priya, Tomás\n"
            "\n"
            "The previous action was rejected by the host: too many words\n"
            "Choose a valid different action.");
}

TEST_F(RecordingCards, MetadataNoteDatesAreLocal) {
  RunContext run = history.new_run();
  run.utc_offset_seconds = 13 * 3600;
  const auto key = EvidenceIndex::admit(run, history.passage("budget", {"b1"}));
  // Admission can fail, or succeed without giving a key, so both layers are checked before the
  // double dereference below.
  ASSERT_TRUE(key && *key);
  const std::vector<std::string> keys{**key};
  auto note = recording_metadata_note(run, keys);
  ASSERT_TRUE(note) << note.error();
  EXPECT_NE(note->find("Budget check-in, recorded 2025-03-11"), std::string::npos) << *note;
}

TEST_F(RecordingCards, VisibleCandidatesSkipAcceptedAndUnknownKeys) {
  RunContext run = history.new_run();
  // Keys are given out in order of admission: b1 becomes E1 and b2 becomes E2. Swapping these two
  // lines would change the expected results.
  ASSERT_TRUE(EvidenceIndex::admit(run, history.passage("budget", {"b1"})));
  ASSERT_TRUE(EvidenceIndex::admit(run, history.passage("budget", {"b2"})));
  ResearchBranch branch;
  branch.evidence_keys = {"E1"};
  // The cursor is consumed from the front. E1 is skipped as already accepted, E9 because the run
  // has no such passage, and E2 is returned. The trailing E1 stays for the next call, which skips
  // it as well and finds nothing.
  std::vector<std::string> cursor{"E1", "E9", "E2", "E1"};
  EXPECT_EQ(next_visible_candidate(branch, run, cursor), "E2");
  EXPECT_EQ(cursor, std::vector<std::string>{"E1"});
  EXPECT_EQ(next_visible_candidate(branch, run, cursor), std::nullopt);
  // Words are lowered, so BUDGET repeats "budget" and is listed once; "the", "and" and "a" are
  // left out, and the possessive keeps its ending. The order is that of first appearance.
  EXPECT_EQ(distinct_content_words("Priya's budget, the BUDGET and a Q3 plan"),
            (std::vector<std::string>{"priya's", "budget", "q3", "plan"}));
}

}  // namespace
}  // namespace corvalune::discover
