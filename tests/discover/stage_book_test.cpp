// The stage book of the capture stand-in (books/discover-stages.json), proved through the research
// pipeline over the stand-in's built-in demo meeting (and, for the few questions that need it, the small
// second meeting recorded beside it from its scenario): each of its questions leads a run through one
// Discover stage that the tour's questions never reach. For each, the stage's request was made (its label
// among the labels the model was asked under), the book answered every request of the run, and the run
// ended as that stage makes it end.

#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "discover/demo_meeting_fixture.h"
#include "discover/research_pipeline.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "discover/run/run_texts.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

using demo_fixture::BookModel;
using demo_fixture::DemoMeeting;

demo_fixture::Json stage_book() {
  return demo_fixture::Json::parse(
      demo_fixture::read_file(demo_fixture::kStandin / "books" / "discover-stages.json"));
}

// One question of the book: the stage it drives, whether it is asked within the meeting (its own chat,
// which reads the recording in full) or across every recording, and how its run ends.
struct StageRow {
  const char* stage;
  const char* also;  // a second stage the question drives, or none
  // The name the meeting's "Speaker 1" goes by in this row (the demo names no voice but Me), or none.
  const char* speaker_one;
  const char* question;
  bool this_meeting;
  RunState end;
  // What the stage leaves in the ended run, as its outcome says.
  void (*left)(const RunView&);
  // The store holds the second meeting beside the demo; a question asked within the meeting is asked
  // within the second one.
  bool second_meeting = false;
  // What the stage leaves in the store, or none.
  void (*stored)(store::StoreHandle&) = nullptr;
  // Every briefing is mapped over its recordings, however few (CORVALUNE_DISCOVER_MAP_REDUCE=all).
  bool map_every_briefing = false;
  // What the stage leaves in the run's own state, or none.
  void (*kept)(const RunContext&) = nullptr;
};

void PrintTo(const StageRow& row, std::ostream* out) {
  *out << row.stage << ": " << row.question;
}

std::vector<std::string> evidence_texts(const RunView& view) {
  std::vector<std::string> texts;
  for (const auto& citation : view.citations) texts.push_back(citation.text);
  return texts;
}

class StageBook : public ::testing::TestWithParam<StageRow> {
 protected:
  StageBook() : meeting_(stage_book()), model_(std::make_shared<BookModel>(stage_book())) {}

  Result<RunView> ask(std::string_view question, bool this_meeting) {
    return demo_fixture::ask_demo(meeting_, recording_, model_, run_, question, this_meeting);
  }

  DemoMeeting meeting_;
  std::int64_t recording_ = meeting_.recording();
  std::shared_ptr<BookModel> model_;
  base::Environment environment_;
  RunContext run_;
};

TEST_P(StageBook, TheStageRunsAndTheRunEndsAsItMakesItEnd) {
  const StageRow& row = GetParam();
  if (row.second_meeting) recording_ = meeting_.add_second_meeting();
  if (row.map_every_briefing) {
    environment_.set("CORVALUNE_DISCOVER_MAP_REDUCE", std::string("all"));
    run_.switches = Switches(environment_);
  }
  if (row.speaker_one) {
    auto db = meeting_.store().connection();
    ASSERT_TRUE(db);
    auto rename = (*db)->prepare("UPDATE utterances SET speaker = ?1 WHERE speaker = 'Speaker 1'");
    ASSERT_TRUE(rename && rename->bind_all(std::string(row.speaker_one)) && rename->execute());
  }
  auto view = ask(row.question, row.this_meeting);
  ASSERT_TRUE(view) << view.error();
  std::string asked;
  for (const auto& label : model_->labels()) asked += " " + label;
  std::string unanswered;
  for (const auto& request : model_->unanswered_requests()) unanswered += "\n=== no reply for " + request;
  EXPECT_EQ(unanswered, "");
  const auto labels = model_->labels();
  for (const char* stage : {row.stage, row.also}) {
    if (stage) {
      EXPECT_NE(std::find(labels.begin(), labels.end(), stage), labels.end())
          << stage << " not among" << asked;
    }
  }
  std::string steps;
  for (const auto& step : view->controller_steps)
    steps += " " + step.action + "(" + step.query.value_or("") + ")";
  EXPECT_EQ(view->state, row.end) << "controller:" << steps << "\n"
                                  << to_text(view->state) << ": " << view->detail.value_or("")
                                  << "\nasked:" << asked;
  row.left(*view);
  if (row.stored) row.stored(meeting_.store());
  if (row.kept) row.kept(run_);
}

// The run's answer rests on the passage of demo line 5, and only on it.
void cites_line_five(const RunView& view) {
  const auto texts = evidence_texts(view);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("demo line 5"), std::string::npos) << texts[0];
  for (const auto& sentence : view.sentences) EXPECT_TRUE(sentence.supported) << sentence.text;
}

const StageRow kStageRows[] = {
    // A list of every promise finds one, demo line 5; the other lines are offered as residual spans and
    // judged no members, and the one span is judged to state the whole set.
    {"verify-single-exhaustive-sufficiency", "qualify-passages-residual-spans", nullptr,
     "Which promises did Me make about the screenshots?", false, RunState::answered, cites_line_five},
    // The checked answer is rewritten in the question's language, and the rewrite kept once every line
    // is found equivalent.
    {"synthesis-language-equivalence", nullptr, nullptr, "Wer macht die Screenshots, und bis wann?", false,
     RunState::answered,
     [](const RunView& view) {
       cites_line_five(view);
       ASSERT_EQ(view.sentences.size(), 1u);
       EXPECT_NE(view.sentences[0].text.find("bis Freitag"), std::string::npos) << view.sentences[0].text;
     }},
    // A rewrite into Chinese that the audit vouches for, read in Chinese, gives Tuesday for Friday: it is
    // shown unverified beside the English line it rewrites, its reason quoting both days.
    {"synthesis-language-retry", "synthesis-language-equivalence", nullptr, "谁负责截图，什么时候完成？", false,
     RunState::answered,
     [](const RunView& view) {
       ASSERT_EQ(view.sentences.size(), 1u);
       const auto& line = view.sentences[0];
       EXPECT_EQ(line.text, "Me 在周二前完成截图。");
       EXPECT_FALSE(line.supported);
       EXPECT_EQ(line.rewrites, "Me takes the screenshots, by Friday.");
       ASSERT_TRUE(line.reason);
       EXPECT_NE(line.reason->find("a weekday"), std::string::npos) << *line.reason;
       EXPECT_NE(line.reason->find("\u201C周二\u201D for \u201CFriday\u201D"), std::string::npos) << *line.reason;
       EXPECT_EQ(line.reason_sentence.text(), *line.reason);
       EXPECT_EQ(view.detail, line.reason);
     }},
    // The controller's retrieval with the query already tried is rejected; the repaired route's literal
    // query replaces it and is the retrieval the loop runs. It finds demo line 5 again, so the branch
    // stays supported and the controller's answer is taken.
    {"controller-route", nullptr, nullptr, "Who takes the screenshots, and by which day?", false,
     RunState::answered,
     [](const RunView& view) {
       std::vector<std::string> retrievals;
       for (const auto& step : view.controller_steps) {
         if (step.action == "retrieve") retrievals.push_back(step.query.value_or(""));
       }
       EXPECT_EQ(retrievals, std::vector<std::string>{"screenshots Friday"});
       cites_line_five(view);
     }},
    // Both extractors paraphrase demo line 5; the literal repair copies its words, which the audit keeps.
    {"verify-literal-repair", "verify-literal-repair-conflict", nullptr,
     "What does Me do about the screenshots, and by when?", false, RunState::answered, cites_line_five},
    // Both extractors reply with nothing: the literal repair's words are accepted only once the second
    // auditor confirms them.
    {"verify-zero-token-repair-confirm", "verify-literal-repair", nullptr,
     "What is Me doing about the screenshots, and by when?", false, RunState::answered, cites_line_five},
    // The host cuts "Friday" out of demo line 5 where the model points, and its role is the deadline asked
    // for.
    {"select-scalar-source-span", "verify-scalar-fixed-value-role", nullptr,
     "By when does Me take the screenshots?", false, RunState::answered, cites_line_five},
    // The bare quotation is rejected at first; what it claims in its dialogue is kept, and answers.
    {"verify-evidence-context-claim", nullptr, nullptr,
     "What did Me reply about the screenshots, and by when?", false, RunState::answered, cites_line_five},
    // The audit binds the branch to Me; the review demotes the binding, which the run keeps.
    {"contract-speaker-review", nullptr, nullptr, "What did Me promise about the screenshots, and by when?",
     false, RunState::answered,
     [](const RunView& view) {
       ASSERT_EQ(view.branches.size(), 1u);
       EXPECT_EQ(view.branches[0].speaker_binding, "none");
       EXPECT_EQ(view.branches[0].speaker_anchor, std::nullopt);
     }},
    // Bound to the documentation as a contextual referent: the referent stage says SAME, which the dialogue
    // corroborates, so the promise of demo line 5 answers.
    {"verify-contextual-referent", nullptr, nullptr,
     "What did Me promise for the documentation, and by when?", false, RunState::answered,
     [](const RunView& view) {
       ASSERT_EQ(view.branches.size(), 1u);
       EXPECT_EQ(view.branches[0].subject_binding_mode, "referent");
       EXPECT_EQ(view.branches[0].status, BranchStatus::supported);
     }},
    // The list is bound to Speaker 2; its one member, demo line 4, is picked from the passage's utterance
    // roster by the span check, and the binding check finds it spoken by Priya: the member is dropped and
    // nothing answers.
    {"verify-speaker-bound-span", "verify-speaker-binding", "Priya",
     "Which remarks did Speaker 2 make about the screenshots?", false, RunState::exhausted,
     [](const RunView& view) {
       EXPECT_TRUE(view.citations.empty());
       ASSERT_EQ(view.branches.size(), 1u);
       EXPECT_EQ(view.branches[0].speaker_anchor, "Speaker 2");
       EXPECT_EQ(view.branches[0].speaker_binding_rejections, 1u);
       EXPECT_EQ(view.branches[0].speaker_binding_unavailable, 0u);
     }},
    // The second of two branches asking for the same person is dropped, its query folded into the first.
    {"plan-branch-audit", nullptr, nullptr, "Who takes the screenshots, by when, and who owns them?", false,
     RunState::answered,
     [](const RunView& view) {
       ASSERT_EQ(view.branches.size(), 1u);
       EXPECT_EQ(view.branches[0].label, "screenshots owner and deadline");
       EXPECT_EQ(view.branches[0].queries,
                 (std::vector<std::string>{"screenshots by friday", "screenshots owner"}));
     }},
    // The one candidate recording is kept, by the passage of demo line 5 it cites.
    {"qualify-recordings", nullptr, nullptr, "Which meetings covered the screenshots?", false,
     RunState::answered,
     [](const RunView& view) {
       ASSERT_EQ(view.branches.size(), 1u);
       EXPECT_EQ(view.branches[0].status, BranchStatus::supported);
       ASSERT_EQ(view.branches[0].evidence.size(), 1u);
       const auto texts = evidence_texts(view);
       ASSERT_EQ(texts.size(), 1u);
       EXPECT_NE(texts[0].find("demo line 5"), std::string::npos) << texts[0];
     }},
    // The hiring plan states two analysts for risk and one for support and no total: the composition is
    // proposed and confirmed (a rejected one would drop the plan and leave nothing), so the plan is the
    // list's one member and the answer is its host-checked words.
    {"verify-passage-composition", "verify-passage-composition-confirm", nullptr,
     "How many analysts are we hiring in all?", false, RunState::answered,
     [](const RunView& view) {
       ASSERT_EQ(view.branches.size(), 1u);
       EXPECT_EQ(view.branches[0].status, BranchStatus::supported);
       const auto texts = evidence_texts(view);
       ASSERT_EQ(texts.size(), 1u);
       EXPECT_NE(texts[0].find("two analysts for risk and one for support"), std::string::npos) << texts[0];
       ASSERT_EQ(view.sentences.size(), 1u);
       EXPECT_NE(view.sentences[0].text.find("two analysts for risk and one for support"), std::string::npos)
           << view.sentences[0].text;
     },
     true},
    // The figure is only asked about, so the question is witnessed; the reply after it, read alone, is an
    // affirmation that confirms it, and the confirmed figure answers, citing the question. (Unconfirmed,
    // the question alone would assert nothing and the branch would find no answer.)
    {"verify-dialogue-question-witness", "verify-dialogue-question-confirmation", nullptr,
     "How many laptops did we order for the new hires?", false, RunState::answered,
     [](const RunView& view) {
       ASSERT_EQ(view.branches.size(), 1u);
       EXPECT_EQ(view.branches[0].status, BranchStatus::supported);
       const auto texts = evidence_texts(view);
       ASSERT_EQ(texts.size(), 1u);
       EXPECT_NE(texts[0].find("did we order twelve laptops"), std::string::npos) << texts[0];
       ASSERT_EQ(view.sentences.size(), 1u);
       EXPECT_TRUE(view.sentences[0].supported);
       EXPECT_NE(view.sentences[0].text.find("twelve laptops"), std::string::npos) << view.sentences[0].text;
     },
     true},
    // The question asks for the launch review's date now, so the audit of the candidate's exchange gets a
    // timeline: its two claims check against their turns, the links stage relates them as a change, and the
    // host keeps the checked link with the effect it derives from its own reading of "from 1 December 2025".
    {"verify-dialogue-timeline-links", "verify-dialogue-timeline", nullptr, "When is the launch review now?",
     false, RunState::answered,
     [](const RunView& view) {
       ASSERT_EQ(view.sentences.size(), 1u);
       EXPECT_TRUE(view.sentences[0].supported);
       EXPECT_NE(view.sentences[0].text.find("March 17"), std::string::npos) << view.sentences[0].text;
     },
     true,
     [](store::StoreHandle& store) {
       auto db = store.connection();
       ASSERT_TRUE(db);
       auto audits = (*db)->prepare("SELECT audit_json FROM research_statement_audits ORDER BY id");
       ASSERT_TRUE(audits);
       std::vector<demo_fixture::Json> histories;
       while (audits->step().value_or(false))
         histories.push_back(demo_fixture::Json::parse(audits->column_text(0)).at("temporal_history"));
       ASSERT_EQ(histories.size(), 1u);
       const auto& history = histories[0];
       ASSERT_EQ(history.at("claims").size(), 2u);
       for (const auto& claim : history.at("claims")) EXPECT_TRUE(claim.at("source_valid").get<bool>()) << claim;
       EXPECT_EQ(history.at("claims")[1].at("applicable_period").at("start"), "2025-12-01") << history;
       ASSERT_EQ(history.at("relations").size(), 1u);
       const auto& link = history.at("relations")[0];
       EXPECT_TRUE(link.at("source_valid").get<bool>()) << history;
       EXPECT_EQ(link.at("relation").at("kind"), "changes_from");
       const auto& effect = link.at("hypothetical_effect");
       EXPECT_EQ(effect.at("operation"), "world_change");
       EXPECT_EQ(effect.at("effective_from"), "2025-12-01") << history;
       // The earlier claim states no period of its own, so the change leaves its end open.
       EXPECT_TRUE(effect.at("unresolved").get<bool>());
     }},
    // A briefing on Priya (the meetings' Speaker 1) mapped over both meetings keeps two turns of each; with
    // four findings the writer first groups them into two threads, one per meeting's work, and writes one
    // bullet for each.
    {"reduce-threads", "qualify-map-overview", "Priya", "Brief me on what Priya raised across our meetings.", false,
     RunState::answered,
     [](const RunView& view) {
       ASSERT_EQ(view.branches.size(), 1u);
       EXPECT_EQ(view.branches[0].status, BranchStatus::supported);
       EXPECT_EQ(view.branches[0].evidence.size(), 4u);
       // The opening line, then one bullet per thread; the opening line is checked like the bullets and
       // backed by the turns it cites.
       ASSERT_EQ(view.sentences.size(), 3u);
       EXPECT_TRUE(view.sentences[0].supported && !view.sentences[0].bullet) << view.sentences[0].text;
       EXPECT_TRUE(view.sentences[1].supported && view.sentences[1].bullet) << view.sentences[1].text;
       EXPECT_NE(view.sentences[1].text.find("screenshots"), std::string::npos) << view.sentences[1].text;
       EXPECT_TRUE(view.sentences[2].supported && view.sentences[2].bullet) << view.sentences[2].text;
       EXPECT_NE(view.sentences[2].text.find("analysts"), std::string::npos) << view.sentences[2].text;
     },
     true, nullptr, true,
     [](const RunContext& run) {
       ASSERT_TRUE(run.answer.briefing_threads);
       const auto& threads = *run.answer.briefing_threads;
       ASSERT_EQ(threads.size(), 2u);
       EXPECT_EQ(threads[0].name, "release checklist");
       EXPECT_EQ(threads[0].positions, (std::vector<std::size_t>{0, 2}));
       EXPECT_EQ(threads[1].name, "hiring and launch");
       EXPECT_EQ(threads[1].positions, (std::vector<std::size_t>{1, 3}));
     }},
};

INSTANTIATE_TEST_SUITE_P(Stages, StageBook, ::testing::ValuesIn(kStageRows),
                         [](const ::testing::TestParamInfo<StageRow>& stage_info) {
                           std::string name;
                           for (const char c : std::string_view(stage_info.param.stage))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace corvalune::discover
