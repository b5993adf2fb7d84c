// The suggestion inbox and the save that goes with it: findings become suggestions once, near-duplicates
// of other recordings stay away, the caps hold, edited citations are withdrawn, and a new suggestion of
// an intent automation queues the automation's run in the same transaction as the document.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "workflows/inbox.h"
#include "workflows/manager.h"
#include "workflows/workflow_fixture.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;
using workflows::DetectedItem;
using workflows::Workflow;
using workflows::WorkflowState;

// The tests call the inbox functions directly on their own WorkflowState values, with the store
// supplying the transcript rows. That lets one recording be run against several states. The last
// test alone goes through the manager, because saving needs its locked state.
class SuggestionInbox : public WorkflowFixture {
 protected:
  // Reads through the library's own loader, so the rows given to add_suggestions are the stored
  // ones. A failed load is recorded as a test failure and gives an empty list, because
  // dereferencing the failed result would end the test badly.
  std::vector<store::UtteranceRow> transcript(std::int64_t recording) {
    auto rows = workflows::load_recording_transcript(*store_, recording);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::UtteranceRow>{};
  }
  // Dereferences the query result without checking it, so call it only after a save has written
  // the settings row.
  std::string stored() { return *query_text(*store_, "SELECT value FROM settings WHERE key='workflows.v1'"); }

  // Two steps, so one finding gets two drafts, kept in this order: Slack first, Jira second.
  Workflow decisions{.id = "decisions", .name = "Share", .instruction = "Find.", .enabled = true, .steps = {"slack", "jira"}};
  Workflow bare{.id = "bare", .name = "Bare", .instruction = "Find.", .enabled = true, .steps = {}};
};

TEST_F(SuggestionInbox, FindingsBecomeSuggestionsOnceWithTheirCitationAndDrafts) {
  // The second utterance has no speaker and is not cited by the first run. This separates what is
  // recorded per utterance from what is recorded per finding.
  const std::int64_t recording =
      add_recording("Planning", {{"s1", "Ann", "We decided to ship on Friday.", 100}, {"s2", std::nullopt, "Fine.", 900}});
  const auto rows = transcript(recording);
  WorkflowState state;
  const std::vector<DetectedItem> items = {
      {.workflow_id = "decisions", .quote = "ship on Friday", .title = "Ship Friday", .body = "We ship Friday.",
       .issue_reference = std::nullopt, .utterance_index = 0, .is_comment = false}};
  ASSERT_TRUE(workflows::add_suggestions(state, {decisions}, rows, recording, "Planning", items));
  ASSERT_EQ(state.suggestions.size(), 1u);
  const auto& added = state.suggestions[0];
  // Only the length of the id is fixed here; wherever the value itself is needed, the test reads
  // it back from the suggestion.
  EXPECT_EQ(added.id.size(), 32u);
  // The citation takes its start (100) and speaker from the utterance, but its text is the
  // finding's shorter quote, not the whole sentence. The fingerprint is computed from the row as
  // it was when the suggestion was made.
  EXPECT_EQ(added.evidence, (workflows::Evidence{"s1", workflows::utterance_fingerprint(rows[0]), "system", 100,
                                                 "Ann", "ship on Friday"}));
  ASSERT_EQ(added.steps.size(), 2u);
  // The draft goes through text so that both sides have the same JSON type and field order does
  // not decide the comparison. The channel is present but empty, since the finding names none.
  EXPECT_EQ(json::parse(added.steps[0].draft.dump()), json::parse(R"({"action":"slack_message","text":"We ship Friday.","channel":""})"));
  EXPECT_EQ(added.steps[1].draft["action"], "jira_create");
  // The handled key includes the workflow, while the drafted entry below is made from the
  // recording and quote alone. Handling is therefore tracked per workflow, and drafted words are
  // shared between workflows.
  EXPECT_EQ(state.handled, std::vector<std::string>{workflows::handled_key("decisions", recording, "ship on Friday")});
  EXPECT_EQ(state.drafted, std::vector<std::string>{workflows::drafted_entry(recording, "ship on Friday")});
  // One workflow over two rows leaves two entries, although only the first row was cited.
  EXPECT_EQ(state.seen.size(), 2u);
  EXPECT_EQ(workflows::open_suggestion_keys(state.suggestions), std::vector<std::string>{added.id});

  // The same run again adds nothing: every cited utterance was seen with this content.
  ASSERT_TRUE(workflows::add_suggestions(state, {decisions}, rows, recording, "Planning", items));
  EXPECT_EQ(state.suggestions.size(), 1u);

  // A workflow without steps gets a suggestion without steps and no drafted entry.
  WorkflowState fresh;
  // Index 1 points at the row without a speaker. The evidence keeps that as nullopt rather than
  // putting a name in its place.
  ASSERT_TRUE(workflows::add_suggestions(fresh, {bare}, rows, recording, "Planning",
                                         {{.workflow_id = "bare", .quote = "Fine.", .title = "Fine", .body = "",
                                           .issue_reference = std::nullopt, .utterance_index = 1, .is_comment = false}}));
  EXPECT_TRUE(fresh.suggestions[0].steps.empty());
  EXPECT_EQ(fresh.suggestions[0].evidence.speaker, std::nullopt);
  EXPECT_TRUE(fresh.drafted.empty());
  // It is still announced, naming no service.
  const auto announced = workflows::filter_known_suggestions(fresh.suggestions, {});
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_TRUE(announced[0].providers.empty());
  // The second argument holds the ids already known: an empty list lets the suggestion through
  // above, and its own id in the list takes it out here.
  EXPECT_TRUE(workflows::filter_known_suggestions(fresh.suggestions, {fresh.suggestions[0].id}).empty());
}

TEST(SuggestionWords, NearDuplicatesShareNinetyPercentOfMoreThanFiveWords) {
  const auto hashes = [](std::string_view text) { return workflows::word_hashes(text); };
  // Case and punctuation are dropped and repeated words collapse, so three spellings of one word
  // leave a single hash.
  EXPECT_EQ(hashes("Ship, ship SHIP!").size(), 1u);
  // Case folding has to cover letters outside ASCII too, or the two spellings would give different
  // hashes.
  EXPECT_EQ(hashes("Über über"), hashes("ÜBER"));
  // The hyphen separates words but a letter followed by a digit does not, giving "a1", "b" and
  // "2". The next check shows that word order has no effect on the hashes.
  EXPECT_EQ(hashes("a1 b-2").size(), 3u);
  EXPECT_EQ(hashes("a1 b-2"), hashes("2 b a1"));
  // Ten words against the same ten plus one share 10 of 11, about 91 percent, and match. Ten words
  // with the last one changed share nine and do not. Five words with one changed share four and do
  // not match either.
  const struct {
    const char* a;
    const char* b;
    bool near;
  } cases[] = {
      {"ship it", "it ship", true},  // identical lists, however short
      {"one two three four five", "one two three four six", false},
      {"a b c d e f g h i j", "a b c d e f g h i j k", true},
      {"a b c d e f g h i j", "a b c d e f g h i k", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    // Two empty texts also have equal lists, yet they must not match: a text without words
    // resembles nothing.
    EXPECT_EQ(workflows::near_duplicate(hashes(c.a), hashes(c.b)), c.near);
  }
}

TEST_F(SuggestionInbox, NearDuplicatesOfOtherRecordingsAndAFullInboxAreRefused) {
  const std::int64_t first = add_recording("One", {{"s1", "Ann", "We will migrate the billing database next week.", 0}});
  // This text differs from the first only in its final punctuation, which word_hashes drops, so
  // the hashes are equal. The quotes still differ as strings, as does the recording, so it takes
  // the comparison of words to recognise the repetition.
  const std::int64_t second = add_recording("Two", {{"t1", "Bo", "We will migrate the billing database next week!", 0}});
  WorkflowState state;
  const auto item = [](std::string quote) {
    return DetectedItem{.workflow_id = "decisions", .quote = std::move(quote), .title = "Migrate", .body = "b",
                        .issue_reference = std::nullopt, .utterance_index = 0, .is_comment = false};
  };
  ASSERT_TRUE(workflows::add_suggestions(state, {decisions}, transcript(first), first, "One",
                                         {item("We will migrate the billing database next week.")}));
  // The call succeeds although nothing is added. A near-duplicate is passed over quietly, whereas
  // the full inbox below is reported as a failure.
  ASSERT_TRUE(workflows::add_suggestions(state, {decisions}, transcript(second), second, "Two",
                                         {item("We will migrate the billing database next week!")}));
  EXPECT_EQ(state.suggestions.size(), 1u);  // the same words, drafted for the first recording

  // With 100 suggestions the first new finding refuses the whole run.
  WorkflowState full;
  // These entries belong to another session and have no steps or evidence: the number of
  // suggestions alone fills the inbox.
  for (int i = 0; i < 100; ++i) full.suggestions.push_back({.id = std::to_string(i), .session_id = 99});
  EXPECT_EQ(workflows::add_suggestions(full, {bare}, transcript(first), first, "One",
                                       {{.workflow_id = "bare", .quote = "q", .title = "t", .body = "",
                                         .issue_reference = std::nullopt, .utterance_index = 0, .is_comment = false}}),
            workflows::workflow_failure(workflows::WorkflowFailure::inbox_full));
}

TEST_F(SuggestionInbox, AnEditedCitationWithdrawsAnUnopenedSuggestionSoItCanBeOfferedAgain) {
  const std::int64_t recording = add_recording("One", {{"s1", "Ann", "We ship Friday.", 0}});
  WorkflowState state;
  const DetectedItem item{.workflow_id = "decisions", .quote = "We ship Friday.", .title = "Ship", .body = "b",
                          .issue_reference = std::nullopt, .utterance_index = 0, .is_comment = false};
  ASSERT_TRUE(workflows::add_suggestions(state, {decisions}, transcript(recording), recording, "One", {item}));
  // Copied before the edit, so both states cite the same old text and differ only in the opened
  // flag of the first step.
  WorkflowState opened = state;
  opened.suggestions[0].steps[0].opened = true;

  // The stable id stays and the text changes, so the cited utterance can still be found but no
  // longer has the content the suggestion was made from.
  exec("UPDATE utterances SET text = 'We ship on Friday.' WHERE stable_id = 's1'");
  ASSERT_TRUE(workflows::drop_stale_suggestions(state, *store_));
  EXPECT_TRUE(state.suggestions.empty());
  // The handled key has to go together with the suggestion. If it stayed, the finding would count
  // as dealt with and a later run could not offer it again.
  EXPECT_TRUE(state.handled.empty());
  EXPECT_TRUE(state.drafted.empty());
  ASSERT_TRUE(workflows::drop_stale_suggestions(opened, *store_));
  EXPECT_TRUE(opened.suggestions.empty());
  EXPECT_EQ(opened.handled.size(), 1u);  // an opened suggestion's finding is not offered again
}

TEST_F(SuggestionInbox, ANewIntentSuggestionQueuesItsAutomationsRunWithTheDocument) {
  const std::int64_t recording = add_recording("Weekly Sync", {{"s1", "Ann", "We ship Friday.", 0}});
  exec("INSERT INTO workflow_definitions(id, revision, graph) VALUES(7, 1, '{\"name\":\"Release notes\"}')");
  // The automation is at revision 3 while its definition is at revision 1, so the checks can tell
  // which of the two is used. The filter "SYNC" has to match the title "Weekly Sync", which it
  // does only if case is ignored.
  exec("INSERT INTO workflow_automation(workflow_id, revision, enabled, mode, intent_rule, title_filter, "
       "interval_hours, next_due, cursor, graph, intent_condition) VALUES(7, 3, 1, 'intent', '', 'SYNC', 0, 0, 0, "
       "'{\"name\":\"Release notes\"}', 'a release is agreed')");
  auto intents = workflows::intent_automations_for_recording(*store_, recording);
  ASSERT_TRUE(intents) << intents.error().message();
  ASSERT_EQ(intents->size(), 1u);
  // The id combines workflow 7 with the automation's revision 3, not the definition's revision 1.
  // Saving the automation again therefore changes the id.
  EXPECT_EQ((*intents)[0].id, "workflow-7-r3");
  EXPECT_EQ((*intents)[0].name, "Release notes");
  // An unknown recording is a failure, not an empty list, so a caller cannot confuse it with a
  // recording that no automation matches.
  EXPECT_EQ(workflows::intent_automations_for_recording(*store_, 999), workflows::storage_unavailable());

  workflows::MeetingWorkflows manager;
  // Loading and saving both work on the manager's locked state, so the lock is held to the end of
  // the test. The load has to come first because `cached` is dereferenced right after it.
  auto locked = manager.lock();
  ASSERT_TRUE(locked);
  ASSERT_TRUE(workflows::load_state(**locked, *store_));
  // Changes are made on a copy and handed to save_state, so a refused save leaves the cached
  // document as it was.
  WorkflowState next = *(*locked)->cached;
  ASSERT_TRUE(workflows::add_suggestions(next, *intents, transcript(recording), recording, "Weekly Sync",
                                         {{.workflow_id = "workflow-7-r3", .quote = "We ship Friday.", .title = "Ship",
                                           .body = "", .issue_reference = std::nullopt, .utterance_index = 0,
                                           .is_comment = false}}));
  const std::string id = next.suggestions[0].id;
  ASSERT_TRUE(workflows::save_state(**locked, *store_, next));
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_runs WHERE workflow_id = 7 AND status = 'queued'"), 1);
  // The event key is built from workflow 7, automation revision 3 and the suggestion's id, which
  // makes it specific to this one suggestion.
  EXPECT_EQ(*query_text(*store_, "SELECT event_key FROM workflow_run_inputs"), "intent:7:3:" + id);
  EXPECT_EQ(json::parse(*query_text(*store_, "SELECT input FROM workflow_run_inputs"))["id"], id);
  // Saved again, the suggestion is no longer new.
  ASSERT_TRUE(workflows::save_state(**locked, *store_, next));
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_runs"), 1);

  // Once the automation was saved again (revision 4), earlier suggestions no longer match; a document
  // too large is refused before the store is touched, and nothing changes.
  exec("UPDATE workflow_automation SET revision = 4");
  WorkflowState again = next;
  // The new id makes this suggestion new to the store, but its workflow id still ends in "r3". The
  // mismatch with revision 4 is what keeps a second run from being queued.
  again.suggestions[0].id = "another";
  ASSERT_TRUE(workflows::save_state(**locked, *store_, again));
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_runs"), 1);
  WorkflowState huge = again;
  // One entry of 6,000,000 characters makes the document too large on its own, whatever else it
  // holds.
  huge.handled.assign(1, std::string(6000000, 'x'));
  EXPECT_EQ(workflows::save_state(**locked, *store_, huge), workflows::storage_unavailable());
  // The stored text and the cached copy are checked separately, since a refused save must leave
  // both at the previous document.
  EXPECT_EQ(json::parse(stored())["suggestions"][0]["id"], "another");
  EXPECT_EQ((*locked)->cached->suggestions[0].id, "another");
}

}  // namespace
}  // namespace corvalune::testing
