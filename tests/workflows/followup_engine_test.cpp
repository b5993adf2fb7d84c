// The follow-up proposal engine with a scripted model handle: verification keeps only what the transcript
// says literally, a request and its acceptance become one follow-up, repeats are dropped, owner updates
// implement exactly the requested fields and pass their audit, and only transcript-backed evidence is
// stored as verified.

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meeting_followups/duplicates.h"
#include "meeting_followups/engine.h"
#include "meeting_followups/followup_phase.h"
#include "meeting_followups/verify.h"

namespace corvalune::testing {
namespace {

namespace mf = meeting_followups;
using nlohmann::json;

// Answers each request with the first scripted reply whose instruction prefix matches; every reply is
// used once. Records the requests.
struct ScriptedHandle {
  // One canned answer: prefix is compared with the start of a request's system text, and text goes
  // back unchanged as the body of a completed reply.
  struct Reply {
    std::string prefix;
    std::string text;
  };
  // Searched from the front on each request, so order matters just between replies that share a
  // prefix. A test that verifies two proposals queues two full sets, and the first verification
  // uses up the first set.
  std::deque<Reply> replies;
  std::vector<mf::FollowUpRequest> requests;
  // Read through the handle at each call, so a test may change it after handle() was taken.
  std::uint32_t window = 8192;

  ScriptedHandle& on(std::string prefix, std::string text) {
    replies.push_back({std::move(prefix), std::move(text)});
    return *this;
  }
  // Both callbacks capture this object by address, so it must outlive the handle and stay where it
  // is for as long as the engine may call it.
  mf::ModelHandle handle() {
    return mf::ModelHandle{
        .complete =
            [this](const std::string&, const mf::FollowUpRequest& request) {
              // Recorded before the search for a reply, so requests and count() also cover a
              // request that found no script.
              requests.push_back(request);
              for (auto it = replies.begin(); it != replies.end(); ++it) {
                if (request.system.starts_with(it->prefix)) {
                  // Copied before the erase, which destroys the element that the iterator points
                  // to.
                  std::string text = it->text;
                  replies.erase(it);
                  return mf::ModelReply{mf::ModelReply::Kind::completed, text};
                }
              }
              // A stage the test did not script gets a failed reply instead of a crash, so an
              // unexpected request shows up in the outcome's message or the result's error.
              return mf::ModelReply{mf::ModelReply::Kind::failed, "no scripted reply"};
            },
        .context_window = [this] { return window; }};
  }
  // Counts the requests sent, not the replies used; zero therefore proves that a stage was not
  // asked at all.
  int count(std::string_view prefix) const {
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [&](const mf::FollowUpRequest& r) { return r.system.starts_with(prefix); }));
  }
};

// Instruction prefixes of the stages.
constexpr std::string_view kChanges = "Create separate LOCAL tasks";
constexpr std::string_view kBinding = "Read canonical transcript evidence";
// Asked when the binding reply's quote is not literally in the source; a literal quote passes this
// stage by.
constexpr std::string_view kClause = "Select the literal canonical clause";
constexpr std::string_view kIntent = "Describe the speech act";
constexpr std::string_view kActor = "Read the performer";
constexpr std::string_view kTiming = "Read the timing phrase";
// Asked when the timing reply's phrase is not literally in the transcript. The answer is a range
// of token positions, so the due is cut from the original words and not from the model's wording.
constexpr std::string_view kTokens = "Copy the original transcript time phrase";
constexpr std::string_view kFields = "Verify follow-up fields";
constexpr std::string_view kAudit = "Audit ONE proposed local follow-up";
// Asked about two proposals that were each verified and audited already; kMergeAudit then has to
// authorise the combined one.
constexpr std::string_view kEquivalence = "Compare TWO already";
constexpr std::string_view kMergeAudit = "Audit a consolidated LOCAL";
constexpr std::string_view kCompare = "Compare a source-supported new action";

// Builds a transcript row whose key comes from its id, so row(4, ...) is cited as "T4". The tests'
// scripted replies rely on that form.
mf::PromptSource row(std::int64_t id, std::string name, std::string text, std::int64_t start) {
  return mf::PromptSource{.key = "T" + std::to_string(id),
                          .kind = "transcript",
                          .name = std::move(name),
                          .text = std::move(text),
                          .start_ms = start,
                          .document_id = std::nullopt};
}

// Gives a row the key of its first piece, "T5" becoming "T5:0", with the text still whole. It
// works on a copy, because the tests go on comparing with the meeting's own row under the plain
// key.
mf::PromptSource piece(const mf::PromptSource& source) {
  mf::PromptSource copy = source;
  copy.key += ":0";
  return copy;
}

// The replies of one verification that finds `quote` literal, with the given speech act, performer and due.
void script_verification(ScriptedHandle& model, const std::string& quote, const std::string& act,
                         const std::string& actor, const std::string& due, std::string context_keys = "[]") {
  // context_keys arrives as JSON text and is parsed here, so "[\"T4\"]" becomes an array and not a
  // string. The clause and token stages are left out: a quote or due that is not literal needs its
  // reply queued by the test itself.
  model.on(std::string(kBinding), json{{"action_quote", quote}, {"context_keys", json::parse(context_keys)}}.dump())
      .on(std::string(kIntent), json{{"speech_act", act}, {"reference", "resolved_or_explicit"}}.dump())
      .on(std::string(kActor), actor)
      .on(std::string(kTiming), due)
      .on(std::string(kFields), R"({"performer_relation":"stated","timing_relation":"stated"})");
}

// Two neighbouring rows: T4 states the need under a numbered speaker label, and T5 holds the
// promise with its deadline under the name "Me". Tests pick T5 as sources[1] and expect its start,
// 17800, to survive into the result.
mf::FollowUpContext demo_meeting() {
  return mf::FollowUpContext{
      .fingerprint = "f",
      .sources = {row(4, "Speaker 1", "Scripted demo line 4: the documentation still needs the new screenshots.", 13000),
                  row(5, "Me", "Scripted demo line 5: I will take the screenshots by Friday.", 17800)},
      .existing = {},
      .title = "Demo"};
}

// The change starts with neither owner nor due, so both values checked at the end were written
// into it by the verification, which takes the change by reference.
TEST(FollowUpVerification, APromiseKeepsItsSpeakerAsOwnerAndItsLiteralDeadline) {
  ScriptedHandle model;
  const auto source = piece(demo_meeting().sources[1]);
  script_verification(model, "I will take the screenshots by Friday", "future_promise", R"({"actor_kind":"self","actor_name":null})",
                      R"({"due_quote":"by Friday"})");
  mf::Change change{.title = "Take the screenshots", .text = "Take the new documentation screenshots."};
  const auto outcome = mf::verify_against_transcript(change, source, {}, model.handle());
  // Fatal on purpose: the action's fields are worth reading just when the outcome is verified, and
  // the message tells which stage stopped it.
  ASSERT_EQ(outcome.kind, mf::Verification::Kind::verified) << outcome.message;
  EXPECT_EQ(outcome.action.evidence, "I will take the screenshots by Friday");
  EXPECT_FALSE(outcome.action.is_request);
  // The actor reply says "self" and gives no name; the owner is taken from the name of the row
  // that was quoted.
  EXPECT_EQ(change.owner, "Me");
  EXPECT_EQ(change.due, "by Friday");
  EXPECT_EQ(model.count(kClause), 0);  // the quote was literal
  // "by Friday" occurs word for word in the row, so the token stage is not needed.
  EXPECT_EQ(model.count(kTokens), 0);
}

TEST(FollowUpVerification, OwnersAndDuesThatAreNotWrittenInTheTranscriptAreCleared) {
  // An empty owner or expected_due means that the verification must leave the field unset. An
  // empty time means that no token reply is queued.
  struct Case {
    std::string name;
    std::string actor;
    std::string due;
    std::string time;  // the time-token reply, when the stage runs
    std::optional<std::string> owner;
    std::optional<std::string> expected_due;
  };
  // The row reads "Ship it on Friday.", so counting tokens from zero gives Ship 0, it 1, on 2,
  // Friday 3. The range 2 to 3 includes both ends and yields "on Friday", replacing the model's
  // "before Friday". The range 3 to 2 runs backwards and yields no due. "Speaker 2" is a numbered
  // label, so even "self" gives no owner.
  const std::vector<Case> cases = {
      {"named but not in the text", R"({"actor_kind":"named","actor_name":"Dana"})", R"({"due_quote":null})", "", {}, {}},
      {"self on a generic label", R"({"actor_kind":"self","actor_name":null})", R"({"due_quote":null})", "", {}, {}},
      {"a paraphrased due found by tokens", R"({"actor_kind":"unspecified","actor_name":null})",
       R"({"due_quote":"before Friday"})", R"({"start_token":2,"end_token":3})", {}, "on Friday"},
      {"a token range that crosses its end", R"({"actor_kind":"unspecified","actor_name":null})",
       R"({"due_quote":"Friday-ish"})", R"({"start_token":3,"end_token":2})", {}, {}},
  };
  for (const auto& c : cases) {
    // A new script for each case keeps a reply left unused by one case from answering the next.
    ScriptedHandle model;
    const mf::PromptSource source = row(1, "Speaker 2", "Ship it on Friday.", 0);
    script_verification(model, "Ship it on Friday", "future_promise", c.actor, c.due);
    // Queued behind the other stages' replies, which does no harm because replies are found by
    // prefix and not by position.
    if (!c.time.empty()) model.on(std::string(kTokens), c.time);
    // Declared inside the loop because the verification writes owner and due into it; a shared
    // change would carry one case's values into the next.
    mf::Change change{.title = "Ship", .text = "Ship it."};
    const auto outcome = mf::verify_against_transcript(change, source, {}, model.handle());
    // An unsupported owner or due costs just that field. The action itself stays verified, so the
    // proposal is not lost with it.
    ASSERT_EQ(outcome.kind, mf::Verification::Kind::verified) << c.name << ": " << outcome.message;
    EXPECT_EQ(change.owner, c.owner) << c.name;
    EXPECT_EQ(change.due, c.expected_due) << c.name;
  }
}

// The blocks stop the verification at successive points: the clause choice, a repeated context
// key, an unknown context key, and the speech act. Each scripts no further than the stage where it
// should stop.
TEST(FollowUpVerification, QuotesAndContextThatTheSourceDoesNotHoldAreRefused) {
  const mf::PromptSource source = row(1, "Dana", "Could you send the deck? Thanks.", 0);
  // T2 is the one context row on offer, so it is the one key that a binding reply may name here.
  const std::vector<mf::PromptSource> context = {row(2, "Sam", "Which deck?", 1000)};
  mf::Change change{.title = "Send the deck", .text = "Send the deck."};
  {
    // A paraphrase goes to the clause stage; a clause outside the offered ones is refused.
    ScriptedHandle model;
    // The quote differs from the row just by its small "c", which is enough to make it
    // non-literal: matching respects case. The clause reply then adds "please", which none of the
    // offered clauses contains.
    model.on(std::string(kBinding), R"({"action_quote":"could you send the deck","context_keys":[]})")
        .on(std::string(kClause), R"({"action_quote":"send the deck please"})");
    const auto outcome = mf::verify_against_transcript(change, source, context, model.handle());
    EXPECT_EQ(outcome.message, mf::kNonliteralClause);
    // Binding and clause, and nothing after them. The size is asserted fatally because requests[1]
    // is read next.
    ASSERT_EQ(model.requests.size(), 2u);
    // The offered clauses: null, each sentence, then the whole text.
    EXPECT_EQ(model.requests[1].output_schema["properties"]["action_quote"]["enum"],
              json::parse(R"([null,"Could you send the deck?","Thanks.","Could you send the deck? Thanks."])"));
  }
  {
    ScriptedHandle model;
    // The quote is literal and T2 is a known key, so what gets refused is naming it twice.
    model.on(std::string(kBinding), R"({"action_quote":"Could you send the deck","context_keys":["T2","T2"]})");
    EXPECT_EQ(mf::verify_against_transcript(change, source, context, model.handle()).message, mf::kInvalidContext);
  }
  {
    ScriptedHandle model;
    // T9 is not among the context rows, and that has its own message, apart from the one for a
    // repeated key.
    model.on(std::string(kBinding), R"({"action_quote":"Could you send the deck","context_keys":["T9"]})");
    EXPECT_EQ(mf::verify_against_transcript(change, source, context, model.handle()).message, mf::kUnknownContext);
  }
  {
    // A question whether work was done is no follow-up.
    ScriptedHandle model;
    model.on(std::string(kBinding), R"({"action_quote":"Could you send the deck","context_keys":[]})")
        .on(std::string(kIntent), R"({"speech_act":"status_question","reference":"resolved_or_explicit"})");
    // The kind is compared and not the message, because unsupported is a proper verdict on the
    // proposal and differs from a stage that failed.
    EXPECT_EQ(mf::verify_against_transcript(change, source, context, model.handle()).kind,
              mf::Verification::Kind::unsupported);
  }
}

TEST(FollowUpVerification, TheBindingPayloadIsMeasuredAgainstTheWindow) {
  ScriptedHandle model;
  model.window = 1666;  // a budget of nothing
  mf::Change change{.title = "Ship", .text = "Ship it."};
  const auto outcome = mf::verify_against_transcript(change, row(1, "Dana", "Ship it.", 0), {}, model.handle());
  EXPECT_EQ(outcome.message, mf::kSourceExceedsWindow);
  // The size check comes before the first request, so a source that cannot fit costs no model
  // call.
  EXPECT_TRUE(model.requests.empty());
}

// Runs the whole detection path: one reply proposes two changes, each is verified and audited in
// turn, and the second is dropped as a repeat. The script therefore holds one proposal reply and
// two sets of verification and audit replies.
TEST(FollowUpEngine, ADetectionPassAcceptsAVerifiedPromiseAndDropsItsRepeat) {
  ScriptedHandle model;
  const auto context = demo_meeting();
  // Just T5 is handed over as an excerpt. T4 can reach the model solely as a neighbouring turn
  // taken from the context.
  const std::vector<mf::PromptSource> excerpts = {piece(context.sources[1])};
  model.on(std::string(kChanges),
           R"({"changes":[{"title":"Take the screenshots","text":"Take the new documentation screenshots.","source_key":"T5:0"},)"
           R"({"title":"take   the SCREENSHOTS","text":"Again.","source_key":"T5:0"}],"has_more":false})");
  // This script cites T4 as context while the later one keeps the default empty list; the context
  // row found on the accepted change thus shows that the first proposal was the one kept.
  script_verification(model, "I will take the screenshots by Friday", "future_promise",
                      R"({"actor_kind":"self","actor_name":null})", R"({"due_quote":"by Friday"})", R"(["T4"])");
  model.on(std::string(kAudit), R"({"relation":"supported"})");
  // The second proposal is verified too, then found to repeat the first.
  script_verification(model, "I will take the screenshots by Friday", "future_promise",
                      R"({"actor_kind":"self","actor_name":null})", R"({"due_quote":"by Friday"})");
  model.on(std::string(kAudit), R"({"relation":"supported"})");

  auto result = mf::apply_edit_request(context, excerpts, mf::kDetectionRequest, true, true, true, model.handle());
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->accepted.size(), 1u);
  const auto& accepted = result->accepted[0];
  EXPECT_EQ(accepted.change.owner, "Me");
  EXPECT_EQ(accepted.change.due, "by Friday");
  // The change's quote is the full row text, while the verified evidence is the shorter clause
  // picked by the binding stage.
  EXPECT_EQ(accepted.change.quote, context.sources[1].text);
  ASSERT_TRUE(accepted.verified);
  EXPECT_EQ(accepted.verified->source.start_ms, 17800);
  // The key "T4" in the binding reply has been resolved to the row itself.
  ASSERT_EQ(accepted.verified->context.size(), 1u);
  EXPECT_EQ(accepted.verified->context[0].key, "T4");
  // A repeat counts as skipped. It passed verification, so it must not raise the unsupported
  // count, which is reported separately.
  EXPECT_EQ(result->skipped, 1u);
  EXPECT_EQ(result->unsupported, 0u);
  // The neighbouring turns went with the excerpt; the audit never sees the request text.
  const json payload = json::parse(model.requests[0].user);
  // The lookup is by the excerpt's piece key, "T5:0", while the neighbours listed under it keep
  // their plain row keys.
  EXPECT_EQ(payload["context_by_source"]["T5:0"][0]["key"], "T4");
  for (const auto& request : model.requests) {
    if (request.system.starts_with(kAudit)) {
      EXPECT_FALSE(json::parse(request.user).contains("request"));
    }
  }
  EXPECT_EQ(model.count(kCompare), 0);  // nothing known before the first one
}

// The two proposals have different titles and texts, so the equivalence stage has to join them.
// The result mixes both: the action comes from the request, while owner and source come from the
// acceptance.
TEST(FollowUpEngine, ARequestAndItsAcceptanceBecomeOneFollowUpOwnedByTheOneWhoAccepted) {
  ScriptedHandle model;
  const mf::FollowUpContext context{
      .fingerprint = "f",
      .sources = {row(1, "Dana", "Can you take the screenshots by Friday?", 0),
                  row(2, "Me", "Yes, I will take the screenshots by Friday.", 3000)},
      .existing = {},
      .title = "Second"};
  const std::vector<mf::PromptSource> excerpts = {piece(context.sources[0]), piece(context.sources[1])};
  model.on(std::string(kChanges),
           R"({"changes":[{"title":"Take the screenshots","text":"Take the screenshots for Dana.","source_key":"T1:0"},)"
           R"({"title":"Capture screenshots","text":"Capture the screenshots.","source_key":"T2:0"}],"has_more":false})");
  // The request names no performer, so this half has no owner of its own. It cites T2 as context
  // and the acceptance below cites T1, so each half points at the other.
  script_verification(model, "Can you take the screenshots by Friday?", "future_request",
                      R"({"actor_kind":"unspecified","actor_name":null})", R"({"due_quote":"by Friday"})", R"(["T2"])");
  model.on(std::string(kAudit), R"({"relation":"supported"})");
  script_verification(model, "I will take the screenshots by Friday", "future_promise",
                      R"({"actor_kind":"self","actor_name":null})", R"({"due_quote":"by Friday"})", R"(["T1"])");
  // After the second audit come two more replies: the first says that both proposals mean the same
  // action, the second authorises the combined follow-up.
  model.on(std::string(kAudit), R"({"relation":"supported"})")
      .on(std::string(kEquivalence), R"({"same_action":true})")
      .on(std::string(kMergeAudit), R"({"authorized":true})");

  auto result = mf::apply_edit_request(context, excerpts, mf::kDetectionRequest, true, true, true, model.handle());
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->accepted.size(), 1u);
  const auto& merged = result->accepted[0];
  EXPECT_EQ(merged.change.title, "Take the screenshots");  // the request's action
  EXPECT_EQ(merged.change.owner, "Me");                    // the acceptance's performer
  // The source moves to the acceptance, since that row is where the owner commits; the start of
  // 3000 checked next belongs to it as well.
  EXPECT_EQ(merged.change.source_key, "T2:0");
  EXPECT_EQ(merged.verified->source.start_ms, 3000);
  // Two proposals gave one follow-up, and the one that was merged away is reported as skipped.
  EXPECT_EQ(result->skipped, 1u);
}

TEST(FollowUpEngine, TheDuplicateRuleComparesTitlesThenTextsWithOwnersAndDues) {
  // The known item's title and text are the same in each case, so just its owner and due are
  // listed; same_source says whether both items rest on the same row.
  struct Case {
    std::string name;
    mf::Change candidate;
    std::optional<std::string> other_owner, other_due;
    bool same_source;
    bool duplicate;
  };
  const auto with = [](std::optional<std::string> owner, std::optional<std::string> due) {
    // The doubled space and the capitals disappear in normalisation, so this text equals "send the
    // deck." used in the loop.
    return mf::Change{.title = "Send the deck", .text = "Send  the DECK.", .owner = owner, .due = due};
  };
  // Owners are compared with case, so "dana" and "Dana" are two people even on one row. A missing
  // owner is tolerated on the same row, but elsewhere it makes the items distinct. Two different
  // dues keep items apart even when row and owner agree.
  const std::vector<Case> cases = {
      {"same text, owners differ in case", with("dana", {}), "Dana", {}, true, false},
      {"one owner missing, same row", with({}, {}), "Dana", {}, true, true},
      {"one owner missing, other rows", with({}, {}), "Dana", {}, false, false},
      {"same row, two dues", with("Dana", "Friday"), "Dana", "Monday", true, false},
      {"all equal elsewhere", with("Dana", "Friday"), "Dana", "Friday", false, true},
  };
  // The titles "Send the deck" and "Share slides" differ, so each verdict here depends on the text
  // comparison together with owner, due and row.
  for (const auto& c : cases) {
    EXPECT_EQ(mf::is_duplicate_change(c.candidate, "Share slides", "send the deck.", c.other_owner, c.other_due, true,
                                      c.same_source),
              c.duplicate)
        << c.name;
  }
  // Titles equal after normalisation always; texts only when asked to compare them.
  EXPECT_TRUE(mf::is_duplicate_change(mf::Change{.title = " SEND the   deck"}, "send the deck", "", {}, {}, false, false));
  // The texts match after normalisation and the row is the same, but text comparison is switched
  // off and the titles differ, so the items stay separate.
  EXPECT_FALSE(mf::is_duplicate_change(with({}, {}), "Other", "send the deck.", {}, {}, false, true));
}

mf::FollowUpContext meeting_with_task() {
  mf::FollowUpContext context = demo_meeting();
  // The id carries the run number, 7, which run_id repeats. The scripted edits must use this exact
  // id, and editable has to be true for it to be offered as a target.
  context.existing.push_back(mf::ExistingFollowUp{.id = "builder:7:task",
                                                  .title = "Take the screenshots",
                                                  .text = "Take the new documentation screenshots.",
                                                  .local_status = "open",
                                                  .node = "task",
                                                  .owner = "Me",
                                                  .due = "by Friday",
                                                  .run_id = 7,
                                                  .editable = true});
  return context;
}

TEST(FollowUpOwnerChanges, AnAssignmentWithADeadlineRemovalIsAuditedAndKeptAsASparsePatch) {
  ScriptedHandle model;
  const std::string request = "Assign the screenshots to Dana and remove the deadline";
  // Three stages are scripted: the fields that the request covers, the patch, and the audit of
  // that patch. In the patch null leaves a field alone, while the empty due removes it. The
  // audit's duplicate flag is true, yet the edit of an existing item is still accepted.
  model.on("Identify the fields", R"({"fields":["owner","due"],"clears":["due"],"single_item":true})")
      .on("Update the LOCAL follow-up",
          R"({"changes":[{"id":"builder:7:task","title":"Take the screenshots","text":null,"owner":"Dana","due":"",)"
          R"("status":"open","source_key":null,"quote":null}],"has_more":false})")
      .on("Audit whether a sparse PATCH", R"({"authorized":true,"duplicate":true})");
  auto result = mf::apply_edit_request(meeting_with_task(), {}, request, false, false, false, model.handle());
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->accepted.size(), 1u);
  // The unchanged title and status were reduced away; the audit saw the target.
  EXPECT_EQ(result->accepted[0].change,
            (mf::Change{.id = "builder:7:task", .owner = "Dana", .due = ""}));
  // The audit is the last request of the run, so back() finds it without counting stages.
  const json audit = json::parse(model.requests.back().user);
  EXPECT_EQ(audit["existing_target"]["id"], "builder:7:task");
  // No excerpts were passed in, so the audit is told explicitly that the patch has no transcript
  // source.
  EXPECT_EQ(audit["source"], nullptr);
  EXPECT_EQ(audit["accepted_changes"], json::array()) << "the pass's first change";
  // The reply schema allowed only the editable id and the removal for due.
  const json item = model.requests[1].output_schema["properties"]["changes"]["items"]["properties"];
  EXPECT_EQ(item["id"]["enum"], json::array({"builder:7:task"}));
  // The request clears the due, so the schema leaves the empty string as the sole value; the model
  // cannot answer with a new date instead.
  EXPECT_EQ(item["due"], json::parse(R"({"type":"string","enum":[""]})"));
}

// An owner the request and the cited words do not write is kept only when it is the cited speaker's name;
// a numbered label is no one's name, and a name that merely begins with "Speaker " still is one.
TEST(FollowUpOwnerChanges, TheCitedSpeakerOwnsACreatedTaskOnlyWhenNamed) {
  struct Case {
    std::string speaker;
    bool kept;
  };
  const std::vector<Case> cases = {{"Dana", true}, {"Speaker Dana", true}, {"Speaker 2", false}, {"S3", false}};
  for (const auto& c : cases) {
    ScriptedHandle model;
    // Neither this line nor the request text contains the speaker's name, so the owner can be
    // justified by the row's name alone.
    const std::vector<mf::PromptSource> excerpts = {row(9, c.speaker, "I will send the deck.", 0)};
    // The extra brace level makes "changes" an array holding one object; the inner pairs alone
    // would become the object itself.
    model.on("Create only the owner's requested",
             json{{"changes",
                   {{{"id", nullptr}, {"title", "Send the deck"}, {"text", "Send the deck."}, {"owner", c.speaker},
                     {"due", nullptr}, {"status", "open"}, {"source_key", "T9"}, {"quote", "I will send the deck."}}}},
                  {"has_more", false}}
                 .dump())
        .on("Audit a proposed LOCAL task", R"({"authorized":true,"duplicate":false})");
    auto result = mf::apply_edit_request(demo_meeting(), excerpts, "Add the task from that line", true, true, false,
                                         model.handle());
    if (c.kept) {
      ASSERT_TRUE(result) << c.speaker << ": " << result.error();
      ASSERT_EQ(result->accepted.size(), 1u) << c.speaker;
      EXPECT_EQ(result->accepted[0].change.owner, c.speaker);
    } else {
      // The scripted audit would authorise the task, so this refusal comes from the owner check.
      // One unsupported field fails the whole request and is not quietly cleared, unlike in
      // transcript verification.
      ASSERT_FALSE(result) << c.speaker;
      EXPECT_EQ(result.error().text(), mf::kUnsuppliedField) << c.speaker;
    }
  }
}

TEST(FollowUpOwnerChanges, ChangesBeyondTheRequestOrRefusedByTheAuditChangeNothing) {
  struct Case {
    std::string name;
    std::string change;
    std::string audit;
    std::string message;
  };
  // The request is "Give it to Dana" and its contract lists just the owner. Robin is not in the
  // request, and a new title lies outside the contract; both fail although their audits would
  // agree. The last two patches are valid, so the audit decides: one says no, the other lacks its
  // duplicate field and counts as unreadable.
  const std::vector<Case> cases = {
      {"an owner the request does not name",
       R"({"id":"builder:7:task","title":null,"text":null,"owner":"Robin","due":null,"status":null,"source_key":null,"quote":null})",
       R"({"authorized":true,"duplicate":false})", std::string(mf::kUnsuppliedField)},
      {"a field that was not requested",
       R"({"id":"builder:7:task","title":"New","text":null,"owner":"Dana","due":null,"status":null,"source_key":null,"quote":null})",
       R"({"authorized":true,"duplicate":false})", std::string(mf::kFieldsMismatch)},
      {"refused by the audit",
       R"({"id":"builder:7:task","title":null,"text":null,"owner":"Dana","due":null,"status":null,"source_key":null,"quote":null})",
       R"({"authorized":false,"duplicate":false})", std::string(mf::kNotAuthorized)},
      {"an unreadable audit",
       R"({"id":"builder:7:task","title":null,"text":null,"owner":"Dana","due":null,"status":null,"source_key":null,"quote":null})",
       R"({"authorized":true})", std::string(mf::kAuditUnreadable)},
  };
  for (const auto& c : cases) {
    ScriptedHandle model;
    model.on("Identify the fields", R"({"fields":["owner"],"clears":[],"single_item":true})")
        .on("Update the LOCAL follow-up", R"({"changes":[)" + c.change + R"(],"has_more":false})")
        .on("Audit whether a sparse PATCH", c.audit);
    auto result = mf::apply_edit_request(meeting_with_task(), {}, "Give it to Dana", false, false, false, model.handle());
    // The call returns an error and no partial result, so there is nothing a caller could save by
    // mistake.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.message) << c.name;
  }
}

TEST(FollowUpDetectionPhase, OnlyEvidenceWrittenInTheTranscriptIsStoredAsVerified) {
  const auto context = demo_meeting();
  mf::ProposalSet proposals{.fingerprint = "f", .create = true};
  // Takes the source by value, so a case can pass an altered row without touching the meeting that
  // it is later checked against.
  const auto accepted = [&](mf::PromptSource source, std::string evidence) {
    return mf::AcceptedChange{
        .change = {.title = "Take the screenshots", .text = "Take them."},
        .verified = mf::VerifiedAction{.source = std::move(source), .context = {}, .evidence = std::move(evidence)}};
  };
  proposals.accepted.push_back(accepted(piece(context.sources[1]), "I will take the screenshots by Friday"));
  // Evidence the row does not say, and a row whose text is not the transcript's.
  proposals.accepted.push_back(accepted(piece(context.sources[1]), "I will take the screenshots by Monday"));
  // Here text and evidence agree with each other, so a check within the proposal would pass. It is
  // the comparison with the meeting's own row, which says Friday, that exposes it.
  auto changed = piece(context.sources[1]);
  changed.text = "Scripted demo line 5: I will take the screenshots by Monday.";
  proposals.accepted.push_back(accepted(changed, "I will take the screenshots by Monday"));
  // A follow-up without transcript evidence is not claimed to be verified and stays.
  proposals.accepted.push_back(mf::AcceptedChange{.change = {.title = "Owner's own task", .text = "Do it."}});

  // Edits the set in place: entries that fail are removed, the rest keep their order, and the
  // unsupported count grows.
  mf::keep_literal_evidence(proposals, context);
  ASSERT_EQ(proposals.accepted.size(), 2u);
  EXPECT_EQ(proposals.accepted[0].verified->evidence, "I will take the screenshots by Friday");
  // Formerly the fourth entry, now the second after two removals; it stays without being marked as
  // verified.
  EXPECT_FALSE(proposals.accepted[1].verified);
  EXPECT_EQ(proposals.unsupported, 2u);
}

TEST(FollowUpDetectionPhase, TheSummarysActionSectionPinsTheRowsItCites) {
  // Citations name a start time, not a key. T2 and T3 share 2000, so one [#2000] pins both. T4 is
  // 2001 characters long, and citing its start yields no source.
  const std::vector<mf::PromptSource> rows = {row(1, "A", "One", 1000), row(2, "B", "Two", 2000),
                                              row(3, "C", "Three", 2000), row(4, "D", std::string(2001, 'x'), 4000)};
  struct Case {
    std::string name;
    std::string summary;
    std::vector<std::string> keys;
  };
  // The next heading ends the section, so the [#1000] under "Notes" does not count. The
  // twenty-digit number is too large for a 64-bit time and is passed over without failing the
  // rest. In the last case one bracket holds the same time twice and gives one key.
  const std::vector<Case> cases = {
      {"only the section under the heading", "## Discussed\n- x [#1000]\n## Next steps\n- y [#2000]\n## Notes\n- z [#1000]",
       {"T2:0", "T3:0"}},
      {"no heading: the whole summary", "- a [#1000]\n- b [#4000] [#99999999999999999999]", {"T1:0"}},
      {"a Chinese heading", "# 行动项\n- [#1000, #1000]", {"T1:0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    // Selected rows come back under piece keys, hence the ":0" in the expected lists.
    for (const auto& source : mf::action_section_sources(c.summary, rows)) keys.push_back(source.key);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

}  // namespace
}  // namespace corvalune::testing
