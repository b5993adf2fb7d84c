// Screening retrieved passages through the scripted model over the kit's history: the batch screen's
// reading of a verdict (only a complete, exact one drops anything), its prompt, forgetting a passage from
// the run and the store, and the per-branch screen with its one-passage stage and its recording-subject
// check. Every screen fails open.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "discover/run/dropped_passages.h"
#include "discover/qualification/passage_screen.h"
#include "discover/run/run_context.h"
#include "store/sqlite.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;
using Keys = std::vector<std::string>;

// One run with a single branch and a scripted model, built anew wherever a test needs its keys to
// start again at E1. A recording-level branch sets both answer_from_recording and coverage_all,
// the shape the recording-subject cases use. run is made from history, so history must stay
// declared before it.
struct Screening {
  explicit Screening(bool recording_level = false) {
    testing::attach(run, model);
    run.question = "Which meetings covered Green Valley Farms?";
    ResearchBranch branch;
    branch.label = "Who supplies the vegetables";
    branch.answer_from_recording = recording_level;
    branch.coverage_all = recording_level;
    run.branches.push_back(branch);
  }
  // Admission returns a result around an optional key, so both layers are tested before the double
  // dereference. A failure is reported without ending the test and yields an empty key. Keys count
  // up in order of admission, which lets the tests script replies for E1 and E2 without reading
  // the returned value.
  std::string admit(const EvidencePassage& passage) {
    auto key = EvidenceIndex::admit(run, passage);
    EXPECT_TRUE(key && *key);
    return key && *key ? **key : std::string();
  }
  // Counts rows by SQL instead of asking run.evidence, so a test can tell a passage gone from the
  // store from one gone only from memory. The run id is bound as well as the key, because keys
  // such as E1 begin again in another run.
  std::int64_t stored_rows(const std::string& key) {
    auto db = history.store().connection();
    auto count = (*db)->prepare("SELECT COUNT(*) FROM research_evidence WHERE run_id = ?1 AND evidence_key = ?2");
    EXPECT_TRUE(count && count->bind_all(run.run_id, key));
    EXPECT_TRUE(count->step());
    return count->column_int64(0);
  }
  // Whole labels are compared, so calls("screen") does not count screen-batch or screen-recording.
  std::size_t calls(std::string_view label) const {
    const auto labels = model->labels();
    return std::count(labels.begin(), labels.end(), label);
  }
  DiscoverHistory history;
  RunContext run = history.new_run("Which meetings covered Green Valley Farms?");
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

// The roster is inserted as raw JSON, so a case can shorten or reorder it, while id2 changes the
// second decision's id alone. With ["E1"], YES and NO the reply is
// {"reviewed":["E1"],"decisions":[{"id":"E1","decision":"YES"},{"id":"E2","decision":"NO"}]}.
std::string batch_reply(std::string_view reviewed, std::string_view e1, std::string_view e2,
                  std::string_view id2 = "E2") {
  return R"({"reviewed":)" + std::string(reviewed) + R"(,"decisions":[{"id":"E1","decision":")" +
         std::string(e1) + R"("},{"id":")" + std::string(id2) + R"(","decision":")" + std::string(e2) + R"("}]})";
}

TEST(PassageScreen, BatchDropsOnlyOnACompleteExactVerdict) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // none: the stage fails
    std::set<std::string> dropped;
  };
  // Decision words may vary in case and outer blanks, but roster and ids must match the packet
  // exactly. A flawed reply is discarded whole: NO for E1 beside MAYBE for E2 drops neither, and a
  // lone NO for E1 does not drop E1 either.
  const Case cases[] = {
      {"yes and no", batch_reply(R"(["E1","E2"])", "YES", "NO"), {"E2"}},
      {"lower-case words with blanks", batch_reply(R"(["E1","E2"])", " yes ", "no "), {"E2"}},
      {"every passage no", batch_reply(R"(["E1","E2"])", "NO", "NO"), {"E1", "E2"}},
      {"roster in another order", batch_reply(R"(["E2","E1"])", "YES", "NO"), {}},
      {"roster missing a key", batch_reply(R"(["E1"])", "YES", "NO"), {}},
      {"decision id in lower case", batch_reply(R"(["E1","E2"])", "YES", "NO", "e2"), {}},
      {"unknown decision word", batch_reply(R"(["E1","E2"])", "NO", "MAYBE"), {}},
      {"one decision only", R"({"reviewed":["E1","E2"],"decisions":[{"id":"E1","decision":"NO"}]})", {}},
      {"a key given twice", R"({"reviewed":["E1","E2"],"reviewed":["E1","E2"],"decisions":[]})", {}},
      {"prose without JSON", "E2 is off-subject.", {}},
      {"the stage fails", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Screening f;
    f.admit(f.history.passage("supplier", {"s1"}, FoundBy::similar));
    f.admit(f.history.passage("tasting", {"t1"}, FoundBy::similar));
    // A case without a reply scripts nothing, and the stage then fails. The call is still counted,
    // as the last check of the loop expects.
    if (c.reply) f.model->reply("screen-batch", *c.reply);
    const Keys packet = {"E1", "E2"};
    const auto dropped = screen_batch(f.run, packet, "the vegetable supplier", std::nullopt, ScreeningMode::ordinary);
    // A failed or unreadable stage still gives a value, the empty set, so callers need no separate
    // error path to keep their passages.
    ASSERT_TRUE(dropped) << c.name;
    EXPECT_EQ(*dropped, c.dropped) << c.name;
    // One call in each case, even after an unreadable reply: the screen does not ask again.
    EXPECT_EQ(f.calls("screen-batch"), 1u) << c.name;
  }
}

TEST(PassageScreen, BatchPromptAndCallsWithoutAModel) {
  Screening f;
  f.admit(f.history.passage("supplier", {"s1"}, FoundBy::similar));
  f.admit(f.history.passage("tasting", {"t1"}, FoundBy::similar));
  f.model->reply("screen-batch", batch_reply(R"(["E1","E2"])", "YES", "YES"));
  const Keys packet = {"E1", "E2"};
  // The two calls differ in the optional criterion and in the mode. Their verdicts do not matter
  // here, only the requests they leave behind.
  ASSERT_TRUE(screen_batch(f.run, packet, "the supplier", std::string("a named farm"), ScreeningMode::ordinary));
  ASSERT_TRUE(screen_batch(f.run, packet, "the supplier", std::nullopt, ScreeningMode::exhaustive));
  const auto requests = f.model->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].request.user.find(
                "Looking for: the supplier\nWhat counts: a named farm\nScreening mode: ordinary\nRequired reviewed "
                "roster: [\"E1\",\"E2\"]\n\nCandidate passages:\n"),
            std::string::npos)
      << requests[0].request.user;
  // Without a criterion the "What counts" line is left out, not printed empty, so the mode follows
  // directly after the subject.
  EXPECT_NE(requests[1].request.user.find("Looking for: the supplier\nScreening mode: exhaustive\n"),
            std::string::npos);
  EXPECT_TRUE(requests[0].request.system.starts_with(
      "You screen a bounded packet of transcript passages for one question."));
  EXPECT_EQ(requests[0].request.max_tokens, 256u);
  // No schema is sent, so the reply's shape is held by the host's own reading, which the case
  // table above exercises.
  EXPECT_FALSE(requests[0].request.output_schema);

  // One key, or a cancelled run: nothing is asked and nothing dropped.
  const Keys one = {"E1"};
  EXPECT_TRUE(screen_batch(f.run, one, "the supplier", std::nullopt, ScreeningMode::ordinary)->empty());
  f.run.cancel_flag->store(true);
  EXPECT_TRUE(screen_batch(f.run, packet, "the supplier", std::nullopt, ScreeningMode::ordinary)->empty());
  // Still the two requests from above, so neither the one-key packet nor the cancelled run reached
  // the model.
  EXPECT_EQ(f.model->requests().size(), 2u);
}

TEST(PassageScreen, ForgettingRemovesThePassageFromRunAndStore) {
  Screening f;
  const auto key = f.admit(f.history.passage("supplier", {"s1", "s2"}));
  // Rows must exist first, or the zero count after forgetting would prove nothing.
  ASSERT_GT(f.stored_rows(key), 0);
  ASSERT_TRUE(forget_evidence(f.run, key));
  EXPECT_EQ(f.stored_rows(key), 0);
  EXPECT_TRUE(f.run.evidence.entries().empty());
  // The index holds chunk keys beside its entries, and forgetting has to clear both.
  EXPECT_TRUE(f.run.evidence.chunk_keys().empty());
  EXPECT_TRUE(forget_evidence(f.run, key)) << "forgetting twice is no error";
}

TEST(PassageScreen, BranchScreenJudgesOnlySimilarityPassages) {
  Screening f;
  f.admit(f.history.passage("supplier", {"s1"}, FoundBy::direct));
  f.admit(f.history.passage("supplier", {"s3"}, FoundBy::similar));
  f.admit(f.history.passage("tasting", {"t1"}, FoundBy::bridge));
  // The roster names E2 and E3 alone. As it must equal the packet, the drop of E3 also shows that
  // E1, found directly, was not sent to the model.
  f.model->reply("screen-batch", R"({"reviewed":["E2","E3"],"decisions":[{"id":"E2","decision":"YES"},{"id":"E3","decision":"NO"}]})");
  // E1 is passed twice on purpose: the screen filters the given list, so removing E3 from E1, E2,
  // E3, E1 leaves E1, E2, E1.
  const auto kept = screen_passages(f.run, 0, {"E1", "E2", "E3", "E1"}, "the supplier", std::nullopt);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, (Keys{"E1", "E2", "E1"})) << "input order and repeats kept";
  EXPECT_EQ(f.calls("screen"), 0u) << "two similar passages go to the batch stage";
  // The branch keeps a record of the drop, with its code, reason and the way the passage was
  // found, although the passage itself is forgotten from the run and the store.
  EXPECT_EQ(dropped_outcome_codes(f.run, 0), (std::vector<std::pair<std::string, int>>{{"E3", kDropPassageScreen}}));
  EXPECT_EQ(f.run.branches[0].discarded[0].reason, "screened as off-subject");
  EXPECT_EQ(f.run.branches[0].discarded[0].found_by, "bridged");
  EXPECT_EQ(f.stored_rows("E3"), 0);
  EXPECT_EQ(f.run.evidence.entries().size(), 2u);

  // Word-found passages alone ask nothing.
  Screening lexical;
  lexical.admit(lexical.history.passage("supplier", {"s1"}, FoundBy::direct));
  // On a branch that is not recording-level, a passage found through its recording is passed
  // through unasked, like a direct one.
  lexical.admit(lexical.history.passage("budget", {"b1"}, FoundBy::recording));
  EXPECT_EQ(*screen_passages(lexical.run, 0, {"E2", "E1"}, "x", std::nullopt), (Keys{"E2", "E1"}));
  EXPECT_TRUE(*screen_passages(lexical.run, 0, {}, "x", std::nullopt) == Keys{});
  EXPECT_TRUE(lexical.model->requests().empty());
}

TEST(PassageScreen, BranchScreenFailsOpen) {
  Screening f;
  f.admit(f.history.passage("supplier", {"s3"}, FoundBy::similar));
  f.admit(f.history.passage("tasting", {"t1"}, FoundBy::similar));
  // An explicit failure outcome, where the batch table above reaches failure by scripting no
  // reply.
  f.model->add({"screen-batch", StageOutcome::failed("the model stopped")});
  const auto kept = screen_passages(f.run, 0, {"E1", "E2"}, "the supplier", std::string("a farm"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (Keys{"E1", "E2"}));
  EXPECT_TRUE(f.run.branches[0].discarded.empty());
  // Failing open also means nothing is forgotten: the row is still in the store.
  EXPECT_EQ(f.stored_rows("E1"), 1);
}

TEST(PassageScreen, OnePassageScreenReadsOneWord) {
  // Only a first word that is exactly "no" drops the passage. Case, leading blanks, quotes and a
  // closing full stop are ignored, but "Nope" and "N/A" are other words and "1 no" begins with
  // something else. An empty or failed reply keeps the passage.
  const std::pair<std::optional<std::string>, bool> replies[] = {
      {"No.", true}, {"NO", true}, {"  \"no\"", true}, {"Nope", false}, {"N/A", false},
      {"YES", false}, {"1 no", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& [reply, dropped] : replies) {
    Screening f;
    f.admit(f.history.passage("tasting", {"t1"}, FoundBy::similar));
    if (reply) f.model->reply("screen", *reply);
    // A single candidate goes to the "screen" stage, which answers in one word, instead of the
    // batch stage with its roster.
    const auto kept = screen_passages(f.run, 0, {"E1"}, "the supplier", std::nullopt);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->empty(), dropped) << reply.value_or("(failed)");
    EXPECT_EQ(f.calls("screen"), 1u);
  }
  Screening f;
  f.admit(f.history.passage("tasting", {"t1"}, FoundBy::similar));
  f.model->reply("screen", "YES");
  ASSERT_TRUE(screen_passages(f.run, 0, {"E1"}, "the supplier", std::string("a farm")));
  const auto user = f.model->requests()[0].request.user;
  EXPECT_NE(user.find("Looking for: the supplier\nWhat counts: a farm\n\nPassage:\n"), std::string::npos) << user;
  // Eight tokens are enough for a one-word answer, against 256 for the batch verdict.
  EXPECT_EQ(f.model->requests()[0].request.max_tokens, 8u);
}

TEST(PassageScreen, RecordingSubjectCheckOfRecordingLevelBranches) {
  struct Case {
    std::string name;
    std::string reply;
    bool dropped;
  };
  const auto subjects = [](std::string_view question, std::string_view recording) {
    return R"({"question_subject":")" + std::string(question) + R"(","recording_subject":")" +
           std::string(recording) + R"("})";
  };
  // A drop needs a question subject copied from the question, and a recording subject that is
  // empty, missing, or found in the material but different. "Valley Green" has the question's
  // words in the wrong order and "Atlas" is not in the material, so those replies are not believed
  // and the recording stays.
  const Case cases[] = {
      {"a shorter name from the recording", subjects("Green Valley Farms", "Green Valley"), true},
      {"the same subject", subjects("Green Valley Farms", "green valley FARMS"), false},
      {"no subject in the recording", subjects("Green Valley Farms", ""), true},
      {"a recording subject missing from the reply", R"({"question_subject":"Green Valley Farms"})", true},
      {"a question subject not copied from the question", subjects("Valley Green", "Green Valley"), false},
      {"a recording subject not in the material", subjects("Green Valley Farms", "Atlas"), false},
      {"an unreadable reply", "Green Valley", false},
  };
  for (const auto& c : cases) {
    Screening f(true);
    f.admit(f.history.passage("supplier", {}, FoundBy::recording));
    f.model->reply("screen-recording", c.reply);
    // The subject passed in does not contain "Green Valley Farms". That name stands in the run's
    // question, which is what the reply's question subject is held against.
    const auto kept = screen_passages(f.run, 0, {"E1"}, "meetings about the supplier", std::nullopt);
    ASSERT_TRUE(kept) << c.name << ": " << kept.error();
    EXPECT_EQ(kept->empty(), c.dropped) << c.name;
    if (c.dropped) {
      // Recording drops carry their own code, so they can be told apart from passages dropped by
      // the passage screen.
      EXPECT_EQ(dropped_outcome_codes(f.run, 0), (std::vector<std::pair<std::string, int>>{{"E1", kDropRecordingScreen}}));
    }
  }

  // A recording that a search also found by its words is not checked.
  Screening f(true);
  f.admit(f.history.passage("supplier", {"s1"}, FoundBy::recording));
  // E2 is another passage of the same recording, found directly. Its presence in the list is what
  // spares E1 from the check.
  f.admit(f.history.passage("supplier", {"s3"}, FoundBy::direct));
  EXPECT_EQ(*screen_passages(f.run, 0, {"E1", "E2"}, "x", std::nullopt), (Keys{"E1", "E2"}));
  EXPECT_EQ(f.calls("screen-recording"), 0u);
}

}  // namespace
}  // namespace corvalune::discover
