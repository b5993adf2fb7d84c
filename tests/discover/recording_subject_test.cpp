// Choosing the recordings a subject-bound branch may keep, through the scripted model over the kit's
// history: literal host checks before any model stage, the cross-script speaker check, the recording-
// subject and identity stages with their fallbacks, the cache of decisions, and which keys each kind of
// branch keeps. Also the dominant script of a text.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include <functional>

#include "discover/run/dropped_passages.h"
#include "discover/answer/answer_language.h"
#include "discover/qualification/recording_subject.h"
#include "discover/run/run_context.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;
using Keys = std::vector<std::string>;

// E1 supplier review (Tomás on Green Valley Farms), E2 hiring (Ana and Malik), E3 launch date change
// (Zhenya speaking), E4 kickoff (its title says kickoff), E5 launch retrospective (the summer menu said
// aloud), E6 the whole supplier review as read from the recording.
struct Selecting {
  // The branch gets neither an anchor nor a binding mode here. Each test adds them to
  // run.contracts, since they decide which checks apply.
  Selecting() {
    testing::attach(run, model);
    run.question = "What did Green Valley Farms quote?";
    ResearchBranch branch;
    branch.label = "What the supplier quoted";
    run.branches.push_back(branch);
    add("E1", history.passage("supplier", {"s1"}));
    add("E2", history.passage("hiring", {"h2"}));
    add("E3", history.passage("launch-moved", {"l2"}));
    add("E4", history.passage("kickoff", {"k3"}));
    add("E5", history.passage("launch-retro", {"x3"}));
    // An empty list of turns together with FoundBy::recording stands for the whole recording. It
    // has the same source as E1, but the cross-script speaker check is tried on this form.
    add("E6", history.passage("supplier", {}, FoundBy::recording));
  }
  // The recording is noted first because the next line moves both the key and the passage away.
  void add(std::string key, EvidencePassage passage) {
    run.note_passage_recording(key, passage);
    run.evidence.restore({std::move(key), std::move(passage)});
  }
  // Reports a failure through EXPECT, as the fatal form cannot be used in a function that returns
  // a value. On failure it returns an empty list, which alone would look like a branch that kept
  // nothing.
  Keys select(const Keys& keys) {
    auto kept = select_subject_recordings(run, 0, keys);
    EXPECT_TRUE(kept) << kept.error();
    return kept ? *kept : Keys{};
  }
  // Looks a decision up by anchor, recording and the exact key list, so the keys must be the ones
  // that were selected with; another list is another decision. "(none)" tells a missing entry from
  // one with an empty note.
  std::string cached_note(const std::string& anchor, const std::string& recording, const Keys& keys) {
    const RecordingSubjectKey key{anchor, 0, history.recording(recording).id, false, keys};
    auto found = run.qualification.subject_decisions.find(key);
    return found == run.qualification.subject_decisions.end() ? std::string("(none)") : found->second.second;
  }
  DiscoverHistory history;
  RunContext run = history.new_run("What did Green Valley Farms quote?");
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

std::string subject_reply(std::string_view decision, std::string_view evidence, std::string_view reason = "r") {
  return R"({"decision":")" + std::string(decision) + R"(","identity_evidence":")" + std::string(evidence) +
         R"(","reason":")" + std::string(reason) + R"("})";
}
std::string identity_reply(std::string_view decision, std::string_view reason = "r") {
  return R"({"decision":")" + std::string(decision) + R"(","reason":")" + std::string(reason) + R"("})";
}

// The host settles what it can by literal checks, and the model is asked about the remaining
// recordings. The label list of a row is therefore as important as its kept keys: it shows which
// recordings were settled without a request.
TEST(RecordingSubject, WhichKeysEachBranchKeeps) {
  struct Case {
    std::string name;
    std::function<void(RunContext&)> setup;
    std::vector<std::pair<std::string, std::string>> replies;  // in the order of the recordings asked
    Keys candidates, kept, dropped;
    Keys labels;
  };
  // Returns a setup function that holds its own copies of the anchor and the mode, so it stays
  // valid after this call. Without a mode the binding mode is left unset, which is different from
  // setting it to none.
  const auto anchored = [](std::string anchor, std::optional<SubjectBindingMode> mode = std::nullopt) {
    return [anchor, mode](RunContext& run) {
      run.contracts.subject_anchors[0] = anchor;
      if (mode) run.contracts.subject_binding_modes[0] = *mode;
    };
  };
  // An unknown recording is dropped when another one matches: E3 matches by speaker, so E2 goes.
  // With no match it stays, unless the branch wants full coverage; a briefing keeps it even then.
  // DIFFERENT drops a recording only after the identity stage agrees, so "SIMILAR" given twice
  // leaves E2 in place. A MATCH whose evidence repeats the question without occurring in the
  // hiring passage is refused. Without an anchor nothing is checked, and even the unknown key E9
  // passes through.
  const Case cases[] = {
      {"no anchor", [](RunContext&) {}, {}, {"E1", "E2", "E9"}, {"E1", "E2", "E9"}, {}, {}},
      {"binding mode none", anchored("Green Valley Farms", SubjectBindingMode::none), {}, {"E1", "E2"}, {"E1", "E2"},
       {}, {}},
      {"the requested speaker's rows win over an unknown recording",
       [](RunContext& run) {
         run.contracts.subject_anchors[0] = "Zhenya";
         run.contracts.speaker_anchors[0] = "Zhenya";
       },
       {{"select-recording-subject", subject_reply("UNKNOWN", "")}}, {"E2", "E3"}, {"E3"}, {"E2"},
       {"select-recording-subject"}},
      {"no match: the unknown recording stays, the different one goes", anchored("Green Valley Farms"),
       {{"select-recording-subject", subject_reply("UNKNOWN", "")},
        {"select-recording-subject", subject_reply("DIFFERENT", "Ana and Malik")},
        {"select-recording-subject-identity", identity_reply("DIFFERENT")}},
       {"E1", "E2"}, {"E1"}, {"E2"},
       {"select-recording-subject", "select-recording-subject", "select-recording-subject-identity"}},
      {"coverage all drops an unknown recording",
       [](RunContext& run) {
         run.contracts.subject_anchors[0] = "Green Valley Farms";
         run.branches[0].coverage_all = true;
       },
       {{"select-recording-subject", subject_reply("UNKNOWN", "")}}, {"E1"}, {}, {"E1"}, {"select-recording-subject"}},
      {"a briefing keeps unknown recordings and drops different ones",
       [](RunContext& run) {
         run.contracts.subject_anchors[0] = "Green Valley Farms";
         run.branches[0].coverage_all = true;
         run.branch_claim_acts[0] = ClaimAct::entity_description;
       },
       {{"select-recording-subject", subject_reply("UNKNOWN", "")},
        {"select-recording-subject", subject_reply("DIFFERENT", "Ana and Malik")},
        {"select-recording-subject-identity", identity_reply("DIFFERENT")}},
       {"E1", "E2"}, {"E1"}, {"E2"},
       {"select-recording-subject", "select-recording-subject", "select-recording-subject-identity"}},
      {"referent words from the title and from a turn, none elsewhere",
       anchored("menu", SubjectBindingMode::referent), {}, {"E4", "E5", "E2"}, {"E4", "E5", "E2"}, {}, {}},
      {"identity evidence copied from the question is refused twice", anchored("Green Valley Farms"),
       {{"select-recording-subject", subject_reply("MATCH", "Green Valley Farms")},
        {"select-recording-subject-retry", subject_reply("MATCH", "Green Valley Farms")}},
       {"E2"}, {"E2"}, {}, {"select-recording-subject", "select-recording-subject-retry"}},
      {"a subject word outside its table is asked again, then the recording stays", anchored("Green Valley Farms"),
       {{"select-recording-subject", subject_reply("MAYBE", "Ana and Malik")},
        {"select-recording-subject-retry", subject_reply("MAYBE", "Ana and Malik")}},
       {"E2"}, {"E2"}, {}, {"select-recording-subject", "select-recording-subject-retry"}},
      {"an identity word outside its table binds nothing", anchored("Green Valley Farms"),
       {{"select-recording-subject", subject_reply("DIFFERENT", "Ana and Malik")},
        {"select-recording-subject-identity", identity_reply("SIMILAR")},
        {"select-recording-subject-identity-retry", identity_reply("SIMILAR")}},
       {"E2"}, {"E2"}, {},
       {"select-recording-subject", "select-recording-subject-identity", "select-recording-subject-identity-retry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Selecting f;
    c.setup(f.run);
    // Each reply is used once, so two recordings asked under the same label get their answers in
    // the order listed. A reply that could repeat would give E2 the answer meant for E1.
    for (const auto& [label, text] : c.replies) f.model->reply(label, text, 1);
    EXPECT_EQ(f.select(c.candidates), c.kept);
    Keys dropped;
    for (const auto& [key, code] : dropped_outcome_codes(f.run, 0)) {
      // Whatever the path that rejected a recording, its passages are recorded under the same
      // code.
      EXPECT_EQ(code, kDropSubjectRejected);
      dropped.push_back(key);
    }
    EXPECT_EQ(dropped, c.dropped);
    // An exact comparison, so an extra request fails the row as much as a missing one.
    EXPECT_EQ(f.model->labels(), c.labels);
  }
}

TEST(RecordingSubject, VerdictsNotesAndTheCache) {
  // Referent words: the title's match is not a settled referent, a turn's is.
  Selecting referent;
  referent.run.contracts.subject_anchors[0] = "menu";
  referent.run.contracts.subject_binding_modes[0] = SubjectBindingMode::referent;
  // The returned keys are not needed; the checks below read what the selection left in the run.
  referent.select({"E4", "E5"});
  const auto kickoff = referent.history.recording("kickoff").id;
  const auto retro = referent.history.recording("launch-retro").id;
  // The entries are pairs of branch index and recording id. A title can mention the word without
  // the talk being about it, so a title match binds the recording but is not recorded as settled
  // by words; a spoken turn is.
  EXPECT_FALSE(referent.run.exhaustive.word_bound_recordings.contains({0, kickoff}));
  EXPECT_TRUE(referent.run.exhaustive.word_bound_recordings.contains({0, retro}));
  EXPECT_TRUE(referent.run.verification.recording_subject_bound.at({0, kickoff}));

  // A match whose identity comparison is unsure is unknown, with the comparison's reason; asking again
  // with the same keys reuses the decision.
  Selecting unsure;
  unsure.run.contracts.subject_anchors[0] = "Green Valley Farms";
  // The subject stage says MATCH, but the identity stage has the last word. Its UNKNOWN replaces
  // the match, and its reason is the one stored.
  unsure.model->reply("select-recording-subject", subject_reply("MATCH", "Green Valley Farms", "The farm is named."))
      .reply("select-recording-subject-identity", identity_reply("UNKNOWN", "Only a farm name."));
  EXPECT_EQ(unsure.select({"E1"}), (Keys{"E1"}));
  EXPECT_EQ(unsure.cached_note("Green Valley Farms", "supplier", {"E1"}), "Only a farm name.");
  // The lookup with at() also requires that an entry exists: an unknown recording is stored as not
  // bound, not left out.
  EXPECT_FALSE(unsure.run.verification.recording_subject_bound.at({0, unsure.history.recording("supplier").id}));
  EXPECT_EQ(unsure.select({"E1"}), (Keys{"E1"}));
  // Two requests in total, one for the subject and one for the identity, both from the first
  // selection.
  EXPECT_EQ(unsure.model->requests().size(), 2u) << "the cached decision asks nothing";

  // Two failed audits: unknown with the fallback note.
  Selecting failed;
  failed.run.contracts.subject_anchors[0] = "Green Valley Farms";
  // No reply is scripted, so the first attempt and its retry both fail. The decision is still
  // stored, with a fixed note in place of a model's reason.
  failed.select({"E2"});
  EXPECT_EQ(failed.cached_note("Green Valley Farms", "hiring", {"E2"}), "The recording-subject audit was unavailable.");

  // A Latin-script anchor, a recording read whole whose only other-script speaker may be the subject.
  Selecting cross;
  cross.run.contracts.subject_anchors[0] = "Zhenya";
  // The lower-case "same" is accepted. This stage settles the recording alone, which is why the
  // label list below holds no subject request.
  cross.model->reply("select-cross-script-recording-speaker", identity_reply("same"));
  EXPECT_EQ(cross.select({"E6"}), (Keys{"E6"}));
  EXPECT_EQ(cross.model->labels(), (Keys{"select-cross-script-recording-speaker"}));
  EXPECT_EQ(cross.cached_note("Zhenya", "supplier", {"E6"}),
            "Canonical recording speaker \u0416\u0435\u043d\u044f aligns with the frozen cross-script subject Zhenya.");
  // The request contains the two names and nothing else, so the model compares spellings across
  // scripts without being led by the question or the transcript.
  EXPECT_EQ(cross.model->requests()[0].request.user,
            "Frozen identity: Zhenya\nLiteral recording identity: \u0416\u0435\u043d\u044f");
}

TEST(RecordingSubject, DominantScript) {
  // A script has to lead clearly. Three Latin letters against two Cyrillic ones (3 of 5) are
  // enough, four against three (4 of 7) are not. A single letter is too little to judge, and
  // digits and punctuation do not count as a script. The reference in "[E1]" does not keep the
  // Cyrillic name after it from winning.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a", std::nullopt},
      {"abc \u0434\u0435", "Latin"},
      {"abcd \u0433\u0434\u0435", std::nullopt},
      {"[E1] \u0416\u0435\u043d\u044f", "Cyrillic"},
      {"123 ...", std::nullopt},
  };
  for (const auto& [text, script] : cases) EXPECT_EQ(dominant_script(text), script) << text;
}

}  // namespace
}  // namespace corvalune::discover
