// The follow-up building blocks over a real store: the meeting context with its limits and fingerprint,
// source selection in both modes with batches and its refusals, typed reply reading, and follow-ups
// stored as completed workflow runs with revision-checked edits.

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "meeting_followups/meeting.h"
#include "meeting_followups/reply.h"
#include "meeting_followups/save.h"
#include "meeting_followups/sources.h"
#include "store/sql.h"
#include "support/failure_text.h"
#include "workflows/workflow_fixture.h"

namespace corvalune::testing {
namespace {

namespace mf = meeting_followups;
using nlohmann::json;

// A model handle that answers from a list and records every request.
struct ListModel {
  // Looked up at each call, so one test can shrink the window for a refusal and then restore it on
  // the same handle.
  std::uint32_t window = 8192;
  // Handed out strictly in order, whatever is asked, so a test must list its replies in the order
  // of the batches.
  std::deque<std::string> replies;
  // Pairs the consumer name given to the handle with its request, so tests can check both.
  std::vector<std::pair<std::string, mf::FollowUpRequest>> asked;

  // The callbacks hold this object's address, so it has to outlive each handle made from it.
  mf::ModelHandle handle() {
    return mf::ModelHandle{.complete =
                               [this](const std::string& consumer, const mf::FollowUpRequest& request) {
                                 // Stored before the check for an empty list, so a request that
                                 // gets no answer is still visible.
                                 asked.emplace_back(consumer, request);
                                 if (replies.empty()) return mf::ModelReply{mf::ModelReply::Kind::failed, "none"};
                                 std::string text = replies.front();
                                 replies.pop_front();
                                 return mf::ModelReply{mf::ModelReply::Kind::completed, text};
                               },
                           .context_window = [this] { return window; }};
  }
};

class FollowUpRecords : public WorkflowFixture {
 protected:
  // Opens a connection for each call and loads the meeting afresh, so a second call sees what was
  // written since the first. A connection error is passed on as the result.
  Result<mf::FollowUpContext> context(std::int64_t recording) {
    auto db = store_->connection();
    if (!db) return fail(db.error());
    return mf::load_meeting(**db, recording);
  }
};

// Follows a meeting from its first load through a save to a second load and an edit. Each save is
// given the context that was loaded just before it, together with that context's fingerprint.
TEST_F(FollowUpRecords, MeetingContextListsSourcesAndStoredItemsAndFingerprintsThem) {
  const std::int64_t recording =
      add_recording("", {{"a", "Ann", "I will send the deck.", 100}, {"b", std::nullopt, "Thanks.", 200}});
  // With no title stored, the context falls back to "Recording", which is checked below.
  exec("UPDATE sessions SET title = NULL WHERE id = " + std::to_string(recording));
  auto first = context(recording);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->title, "Recording");
  ASSERT_EQ(first->sources.size(), 2u);
  EXPECT_EQ(first->sources[0].name, "Ann");
  EXPECT_EQ(first->sources[1].name, "system");  // no speaker: named after its source
  // Pins the serialized form at both ends: the key comes first, and an absent document id is
  // written as null instead of being left out.
  EXPECT_TRUE(mf::serialize(first->sources[1]).starts_with(R"({"key":)"));
  EXPECT_TRUE(mf::serialize(first->sources[1]).ends_with(R"("start_ms":200,"document_id":null})"));

  // A stored follow-up, created through the save in one transaction.
  mf::ProposalSet proposals{.fingerprint = first->fingerprint, .accepted = {}, .skipped = 1, .unsupported = 2, .create = true};
  for (const char* title : {"Send deck", "Book room", "Call Bo"}) {
    proposals.accepted.push_back({.change = {.title = std::string(title), .text = std::string("Do it."), .status = "open"},
                                  .verified = mf::VerifiedAction{.source = first->sources[0], .context = {}, .evidence = "send the deck", .is_request = false}});
  }
  // The third proposal loses its evidence, so after the save its stored item must have no source
  // binding.
  proposals.accepted[2].verified.reset();
  {
    // The inner block lets go of this connection before the meeting is loaded again through
    // another one.
    auto db = store_->connection();
    ASSERT_TRUE(db);
    // Starts as a failure, so a transaction body that did not run is caught by the check after it.
    Result<json> saved = fail(uncoded, std::string("not run"));
    ASSERT_TRUE(store::in_immediate_transaction(**db, [&]() -> Result<void> {
      auto result = TRY(mf::save_to_workflow_run(**db, recording, *first, proposals, "meeting_detection",
                                                 "meeting-detection:1:fp", json{{"session_id", recording}}));
      // The round trip through text gives this test's own json type, and the value outlives the
      // transaction body.
      saved = json::parse(result.dump());
      return ok();
    }));
    ASSERT_TRUE(saved);
    // Created counts the three accepted proposals; skipped and unchecked repeat the set's skipped
    // 1 and unsupported 2.
    EXPECT_EQ((*saved)["created"], 3);
    EXPECT_EQ((*saved)["skipped"], 1);
    EXPECT_EQ((*saved)["unchecked"], 2);
    EXPECT_EQ((*saved)["items"][0]["owner"], nullptr);
    EXPECT_EQ((*saved)["items"][0]["local_status"], "open");
  }
  // Each follow-up becomes a completed run of its own under workflow id 0, so three proposals give
  // three runs.
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_runs WHERE workflow_id = 0 AND status = 'completed'"), 3);
  // The one key passed to the save gets the proposal's index appended, which keeps the three runs'
  // event keys distinct.
  EXPECT_EQ(*query_text(*store_, "SELECT group_concat(event_key, ' ') FROM workflow_run_inputs"),
            "meeting-detection:1:fp:0 meeting-detection:1:fp:1 meeting-detection:1:fp:2");

  auto second = context(recording);
  ASSERT_TRUE(second) << second.error();
  // The recording's rows are unchanged; the three stored follow-ups alone account for the new
  // fingerprint.
  EXPECT_NE(second->fingerprint, first->fingerprint);
  ASSERT_EQ(second->existing.size(), 3u);
  const mf::ExistingFollowUp& stored = second->existing[0];
  EXPECT_TRUE(stored.id.starts_with("builder:") && stored.id.ends_with(":task"));
  EXPECT_TRUE(stored.editable);
  // The binding is computed from the row's start, full text and speaker, not from the shorter
  // evidence clause "send the deck".
  EXPECT_EQ(stored.source_binding, mf::evidence_fingerprint(100, "I will send the deck.", "Ann"));
  EXPECT_FALSE(second->existing[2].source_binding);  // stored without evidence

  // An edit under the run's revision; a second writer's change in between refuses it.
  mf::ProposalSet edit{.fingerprint = second->fingerprint, .accepted = {{.change = {.id = stored.id, .owner = std::string("")}, .verified = std::nullopt}}, .create = false};
  auto db = store_->connection();
  ASSERT_TRUE(db);
  // Uses the second context, because the first did not yet contain the item being edited. The
  // owner was already unset, yet writing an empty one still counts as an update and moves the run
  // to revision 2.
  auto updated = mf::save_to_workflow_run(**db, recording, *second, edit, "meeting_chat", "k", json::object());
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ((*updated)["updated"], 1);
  EXPECT_EQ((*updated)["items"][0]["owner"], nullptr);
  auto revision = (*db)->prepare("SELECT revision FROM workflow_runs WHERE id = ?1");
  ASSERT_TRUE(revision);
  ASSERT_TRUE(revision->bind(1, stored.run_id));
  // The statement must step onto its row before the column can be read.
  ASSERT_TRUE(revision->step());
  EXPECT_EQ(revision->column_int64(0), 2);
}

TEST_F(FollowUpRecords, MeetingContextRefusesWhatIsTooLargeOrUnreadable) {
  const std::int64_t recording = add_recording("Big", {});
  // The recursive query counts i from 0 to 9999, which makes exactly 10,000 rows with distinct
  // indexes and stable ids.
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
       "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) "
       "SELECT " + std::to_string(recording) + ", i, 's' || i, 'system', i, i + 1, 1, 'w' FROM n");
  // 10,000 rows are still accepted; the insert that follows adds one more, and that is enough for
  // the refusal.
  EXPECT_TRUE(context(recording));
  exec("INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) VALUES(" +
       std::to_string(recording) + ", 10000, 'x', 'system', 1, 2, 1, 'w')");
  EXPECT_EQ(testing::failure_text(context(recording)), std::string(mf::kMeetingTooLong));

  const std::int64_t other = add_recording("Broken", {{"a", "Ann", "Hi.", 0}});
  // Stored like a saved follow-up, with workflow id 0 and status completed, but its steps are not
  // valid JSON. Loading the meeting has to report that instead of skipping the run.
  exec("INSERT INTO workflow_runs(workflow_id, session_id, status, graph, steps) VALUES(0, " + std::to_string(other) +
       ", 'completed', '{}', '{not json')");
  auto broken = context(other);
  ASSERT_FALSE(broken);
  // Just the position part of the parser's message is matched, leaving its remaining wording free
  // to change.
  EXPECT_NE(broken.error().text().find(" at line 1 column "), std::string::npos) << broken.error();
  EXPECT_EQ(testing::failure_text(context(987654)), std::string("Query returned no rows"));
}

TEST(FollowUpSources, KeyModeCutsLongRowsIntoKeyedPiecesAndJoinsTheBatches) {
  mf::FollowUpContext context;
  context.existing.push_back({.id = "builder:1:task", .title = "Old task"});
  // 20,000 bytes are cut into 8,000, 8,000 and 4,000, keyed T1:0, T1:1 and T1:2.
  context.sources.push_back({"T1", "transcript", "Ann", std::string(20000, 'a'), 0, std::nullopt});
  context.sources.push_back({"T2", "transcript", "Bo", "I will call them.", 5, std::nullopt});
  ListModel model;
  // The first batch holds T1:0, the second T1:1, T1:2 and T2:0. The second reply is wrapped in
  // prose and names T1:2 twice, so it also tests recovery of the JSON and the removal of repeats.
  model.replies = {R"({"sources":["T1:0"]})", R"(Here: {"sources":["T1:2","T2:0","T1:2"]} done)"};
  auto selected = mf::select_sources(model.handle(), "Find follow-ups.", context, mf::SelectionMode::keys, {});
  ASSERT_TRUE(selected) << selected.error();
  // Pieces of 8,000 bytes: the second does not fit beside the first; the rest and the short row join it.
  ASSERT_EQ(model.asked.size(), 2u);
  const json first_message = json::parse(model.asked[0].second.user);
  EXPECT_EQ(first_message["existing_followup_titles"], json::array({"Old task"}));
  EXPECT_EQ(first_message["sources"][0]["key"], "T1:0");
  EXPECT_EQ(first_message["sources"][0]["text"].get<std::string>().size(), 8000u);
  EXPECT_NE(model.asked[1].second.user.find(R"("key":"T1:2")"), std::string::npos);
  // The schema offers just the keys of its own batch, so a key from the other batch is ruled out
  // before the reply is even read.
  EXPECT_EQ(model.asked[0].second.output_schema["properties"]["sources"]["items"]["enum"], json::array({"T1:0"}));
  EXPECT_EQ(model.asked[0].second.max_tokens, 1400u);
  EXPECT_TRUE(model.asked[0].second.system.starts_with("Select up to 6 source keys containing explicit agreed"));
  EXPECT_TRUE(model.asked[0].first.starts_with("discover-meeting-draft-"));
  std::vector<std::string> keys;
  for (const auto& source : *selected) keys.push_back(source.key);
  // Keys follow the order of the batches, and the repeated T1:2 appears once.
  EXPECT_EQ(keys, (std::vector<std::string>{"T1:0", "T1:2", "T2:0"}));

  // Refusals: a small window, a key from another batch, too many keys, an unreadable reply.
  model.window = 2666;
  // No replies are left in the list, so a request would fail with "none"; the expected message
  // shows that the size check stopped first.
  EXPECT_EQ(
      testing::failure_text(mf::select_sources(model.handle(), "r", context, mf::SelectionMode::keys, {})),
      std::string(mf::kContextTooSmall));
  model.window = 8192;
  // T2:0 is a real key, but it belongs to the second batch and is unknown to the first. Seven
  // copies of one valid key break the limit of six, so the count is taken before repeats are
  // removed. The last two have a wrong type and an extra field.
  const struct {
    std::string reply;
    std::string_view message;
  } refusals[] = {
      {R"({"sources":["T2:0"]})", mf::kUnknownKey},
      {R"({"sources":["T1:0","T1:0","T1:0","T1:0","T1:0","T1:0","T1:0"]})", mf::kTooManyKeys},
      {R"({"sources":"T1:0"})", mf::kKeysUnreadable},
      {R"({"sources":[],"why":"none"})", mf::kKeysUnreadable},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.reply);
    // One reply is enough, as the refusal must come from the first batch; going on to the second
    // would find the list empty and give another message.
    model.replies = {refusal.reply};
    EXPECT_EQ(
        testing::failure_text(mf::select_sources(model.handle(), "r", context, mf::SelectionMode::keys, {})),
        std::string(refusal.message));
  }
}

TEST(FollowUpSources, ExcerptModeAcceptsOnlyLiteralQuotesOfTheBatch) {
  mf::FollowUpContext context;
  // The spaces at both ends are deliberate: quotes are matched against the text as it stands,
  // untrimmed.
  context.sources.push_back({"T7", "transcript", "Ann", " I will send the deck by Friday. ", 70, std::nullopt});
  ListModel model;
  // Replaces the reply list for each try, while the recorded requests pile up until they are
  // cleared further down.
  const auto pick = [&](const std::string& reply) {
    model.replies = {reply};
    return mf::select_sources(model.handle(), "make tasks", context, mf::SelectionMode::excerpts, {});
  };
  auto accepted = pick(R"({"excerpts":[{"key":"T7","quote":" I will send the deck"}]})");
  ASSERT_TRUE(accepted) << accepted.error();
  // The excerpt's text becomes the quote, leading space included, but its start stays that of the
  // whole row.
  EXPECT_EQ((*accepted)[0].text, " I will send the deck");
  EXPECT_EQ((*accepted)[0].start_ms, 70);
  EXPECT_EQ(testing::failure_text(pick(R"({"excerpts":[{"key":"T7","quote":"i will send the deck"}]})")),
            std::string(mf::kQuoteNotMatched));
  EXPECT_EQ(testing::failure_text(pick(R"({"excerpts":[{"key":"T8","quote":"I will"}]})")),
            std::string(mf::kUnknownExcerptSource));
  // Three spaces are refused with the same message as a mismatch, so a blank quote cannot stand as
  // an excerpt.
  EXPECT_EQ(testing::failure_text(pick(R"({"excerpts":[{"key":"T7","quote":"   "}]})")),
            std::string(mf::kQuoteNotMatched));
  // "deck" is a literal quote from the row, so nothing but the number of excerpts, thirteen, can
  // cause the refusal.
  std::string thirteen = R"({"excerpts":[)";
  for (int i = 0; i < 13; ++i) thirteen += std::string(i ? "," : "") + R"({"key":"T7","quote":"deck"})";
  EXPECT_EQ(testing::failure_text(pick(thirteen + "]}")), std::string(mf::kTooManyExcerpts));
  // Pinned sources form a batch of their own ahead of the transcript.
  model.replies = {R"({"excerpts":[]})", R"({"excerpts":[]})"};
  model.asked.clear();
  // The pinned source goes out first, in its own request. Both replies pick nothing, and an empty
  // selection is a success, not an error.
  ASSERT_TRUE(mf::select_sources(model.handle(), "r", context, mf::SelectionMode::excerpts,
                                 {{"T9:0", "transcript", "Bo", "pinned", 1, std::nullopt}}));
  ASSERT_EQ(model.asked.size(), 2u);
  EXPECT_NE(model.asked[0].second.user.find("pinned"), std::string::npos);
}

TEST(FollowUpReplies, TypedRecordsAreReadStrictlyAfterRecovery) {
  const auto intent = [](std::string_view reply) {
    return mf::read_typed_reply<mf::Intent>(reply, [](std::string_view text) { return mf::read_intent(text); });
  };
  EXPECT_EQ(intent(R"(Sure! {"speech_act":"future_request","reference":"unresolved"} Hope that helps.)")
                ->speech_act,
            mf::SpeechAct::future_request);
  // Through the recovery step a reply must contain an object. The reader called directly accepts
  // this same array, as shown further down.
  EXPECT_EQ(testing::failure_text(intent(R"(["future_promise","resolved_or_explicit"])")),
            std::string(mf::kNoJsonObject));
  // The array inside the object is not dug out; the object itself lacks the required fields and is
  // refused.
  EXPECT_FALSE(intent(R"({"x":["future_promise","resolved_or_explicit"]})"));
  EXPECT_FALSE(intent(R"({"speech_act":"other","reference":"unresolved","extra":1})"));
  EXPECT_FALSE(intent(R"({"speech_act":"Other","reference":"unresolved"})"));
  // A reply that is a JSON string holding the object is unwrapped and then read normally.
  EXPECT_TRUE(intent(R"("{\"speech_act\":\"other\",\"reference\":\"unresolved\"}")"));
  // Cut off after a complete value: the repaired text is read.
  const auto actor = [](std::string_view reply) {
    return mf::read_typed_reply<mf::Actor>(reply, [](std::string_view text) { return mf::read_actor(text); });
  };
  // Cut in the middle of the name, so "Bo" may be half of a longer one. The repair drops the
  // unfinished field and keeps the complete actor_kind.
  auto cut = actor(R"({"actor_kind":"named","actor_name":"Bo)");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_FALSE(cut->actor_name);
  auto named = actor(R"({"actor_kind":"named")");
  ASSERT_TRUE(named) << named.error();
  EXPECT_FALSE(named->actor_name);
  // actor_name may be missing, but actor_kind may not.
  EXPECT_FALSE(actor(R"({"actor_name":"Bo"})"));
  EXPECT_FALSE(mf::read_time(R"({"start_token":-1})"));
  // An end without a value is left unset and not guessed from the start token.
  EXPECT_EQ(mf::read_time(R"({"start_token":3})")->end_token, std::nullopt);
  // Read directly, an array fills the fields by position. Swapped or missing entries, as in the
  // next two checks, are refused.
  EXPECT_TRUE(mf::read_intent(R"(["future_promise","resolved_or_explicit"])"));
  EXPECT_FALSE(mf::read_intent(R"(["resolved_or_explicit","future_promise"])"));
  EXPECT_FALSE(mf::read_intent(R"(["future_promise"])"));
  // Reading does not judge the value: "Done" comes through as written, and whether a status is
  // allowed is left to check_change.
  EXPECT_EQ(mf::read_change(R"({"status":"Done"})")->status, "Done");
}

// A record that fails at a later field after earlier ones were read fails cleanly (the sanitizer build
// checks that nothing read before the failure is leaked). The texts are long enough to live on the heap.
TEST(FollowUpReplies, ARecordFailingAtALaterFieldFailsWholeAndKeepsNothing) {
  const std::string long_text(64, 'k');
  // Each text begins with a valid field and breaks at a later one, for example a number where
  // clears needs a list. The lambdas reduce the different result types to one bool, so a single
  // loop can run them.
  const std::vector<std::pair<std::string, std::function<bool(std::string_view)>>> cases = {
      {R"({"fields":[")" + long_text + R"("],"clears":5,"single_item":true})",
       [](std::string_view t) { return mf::read_edit_contract(t).has_value(); }},
      {R"({"action_quote":")" + long_text + R"(","context_keys":"K1"})",
       [](std::string_view t) { return mf::read_binding(t).has_value(); }},
      {R"({"speech_act":"future_assignment","reference":"maybe"})",
       [](std::string_view t) { return mf::read_intent(t).has_value(); }},
      {R"({"actor_kind":"unspecified","actor_name":7})",
       [](std::string_view t) { return mf::read_actor(t).has_value(); }},
      {R"({"performer_relation":"not_stated","timing_relation":true})",
       [](std::string_view t) { return mf::read_field_audit(t).has_value(); }},
      {R"({"excerpts":[{"key":")" + long_text + R"(","quote":null}]})",
       [](std::string_view t) { return mf::read_extract(t).has_value(); }},
      {R"({"changes":[{"title":")" + long_text + R"(","text":")" + long_text + R"(","source_key":1}],"has_more":false})",
       [](std::string_view t) { return mf::read_proposals(t).has_value(); }},
  };
  for (const auto& [reply, read] : cases) EXPECT_FALSE(read(reply)) << reply;
}

TEST(FollowUpChanges, ChecksComeInTheirOrder) {
  // One item that can be edited and one that cannot, so a known id with the wrong permission is
  // told apart from an unknown id.
  const std::vector<mf::ExistingFollowUp> existing = {
      {.id = "builder:1:task", .title = "t", .editable = true}, {.id = "legacy:abc", .title = "s", .editable = false}};
  // An empty expected text means that the change is accepted. The title limit lies between 200 and
  // 201 characters. An empty owner is a valid removal, while an empty title is an invalid field,
  // since a follow-up cannot lose its title.
  const struct {
    const char* what;
    mf::Change change;
    bool create;
    std::string_view expected;
  } cases[] = {
      {"title of 200", {.title = std::string(200, 't'), .text = "x"}, true, ""},
      {"title of 201", {.title = std::string(201, 't'), .text = "x"}, true, mf::kInvalidField},
      {"leading space", {.title = " t", .text = "x"}, true, mf::kInvalidField},
      {"blank text", {.title = "t", .text = "   "}, true, mf::kInvalidField},
      {"status completed", {.title = "t", .text = "x", .status = "completed"}, true, mf::kInvalidState},
      {"new with an id", {.id = "builder:1:task", .title = "t", .text = "x"}, true, mf::kInvalidNew},
      {"empty owner removes", {.id = "builder:1:task", .owner = ""}, false, ""},
      {"empty title", {.id = "builder:1:task", .title = ""}, false, mf::kInvalidField},
      {"inbox suggestion", {.id = "legacy:abc", .title = "n"}, false, mf::kNotEditable},
      {"unknown", {.id = "builder:9:task", .title = "n"}, false, mf::kNotInMeeting},
      {"nothing", {.id = "builder:1:task"}, false, mf::kNoChange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = mf::check_change(c.change, c.create, existing);
    // Success is mapped to an empty view so that it compares equal to an empty expectation. The
    // other view points into checked's error, so the result has to stay alive as a named variable.
    EXPECT_EQ(checked ? std::string_view() : std::string_view(checked.error().text()), c.expected);
  }
}

}  // namespace
}  // namespace corvalune::testing
