// The Discover demo reply book of the capture stand-in, proved through the research pipeline: a store
// holding only the stand-in's built-in demo meeting as the application keeps it after recording (the
// title and summary the book wrote, the transcript indexed in the chunks the application's indexer cuts),
// a model that answers exactly as the stand-in answers from the book (the first reply whose consumer,
// system prefix and user text match, its text filled in as the stand-in fills it), and the pipeline
// inside run_to_completion. The demo question gets a cited answer, asked across every recording (the
// citation opens at demo line 5) and in the meeting's own chat (the recording read in full); any other
// question ends as a run whose model cannot answer ends.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/demo_meeting_fixture.h"
#include "discover/research_pipeline.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "discover/run/run_texts.h"

namespace corvalune::discover {
namespace {

using demo_fixture::BookModel;
using demo_fixture::DemoMeeting;

class DemoReplyBook : public ::testing::Test {
 protected:
  DemoReplyBook() : model_(std::make_shared<BookModel>(demo_fixture::demo_book())) {}

  Result<RunView> ask(std::string_view question, bool this_meeting = false) {
    return demo_fixture::ask_demo(meeting_, recording_, model_, run_, question, this_meeting);
  }

  DemoMeeting meeting_;
  std::int64_t recording_ = meeting_.recording();
  std::shared_ptr<BookModel> model_;
  RunContext run_;
};

class DemoReplyBookScopes : public DemoReplyBook, public ::testing::WithParamInterface<bool> {};

// Asked across every recording (the Chats page) and within the meeting (its own chat, which reads the
// recording in full). The book answers every stage the question asks, the checks included, so the demo
// runs the whole path and its answer reads as checked.
TEST_P(DemoReplyBookScopes, TheDemoQuestionGetsACheckedCitedAnswer) {
  auto view = ask("Who takes the screenshots, and by when?", GetParam());
  ASSERT_TRUE(view) << view.error();
  std::string unanswered;
  for (const auto& label : model_->unanswered()) unanswered += "\n  no reply for " + label;
  EXPECT_EQ(view->state, RunState::answered) << view->detail.value_or("") << unanswered;
  EXPECT_EQ(unanswered, "");
  EXPECT_EQ(view->detail, std::nullopt);
  const auto labels = model_->labels();
  for (const char* check : {"answer-atomize", "answer-atom-verify", "answered"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), check), labels.end()) << check;
  std::string answer;
  std::vector<std::string> cited;
  for (const auto& sentence : view->sentences) {
    answer += sentence.text + "\n";
    EXPECT_TRUE(sentence.supported) << sentence.text;
    cited.insert(cited.end(), sentence.evidence.begin(), sentence.evidence.end());
  }
  EXPECT_NE(answer.find("Me"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Friday"), std::string::npos) << answer;
  ASSERT_FALSE(cited.empty()) << answer;
  // Only the cited passage is a citation, and it opens at the line holding the cited words (demo line 5),
  // also when the meeting is read in full as one passage.
  for (const auto& citation : view->citations) {
    EXPECT_NE(std::find(cited.begin(), cited.end(), citation.key), cited.end()) << citation.key;
    EXPECT_EQ(citation.session_id, recording_);
    EXPECT_NE(citation.text.find("demo line 5"), std::string::npos) << citation.key << ": " << citation.text;
  }
  EXPECT_FALSE(view->citations.empty());
}

INSTANTIATE_TEST_SUITE_P(AllOrThisMeeting, DemoReplyBookScopes, ::testing::Bool());

// The book has nothing for another question: the run says that the model gave no usable reply, not that it
// reached a reasoning limit or that the meetings do not hold the answer.
TEST_F(DemoReplyBook, AQuestionTheBookDoesNotKnowSaysTheModelGaveNoUsableReply) {
  auto view = ask("What is the launch budget?");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->state, RunState::failed) << to_text(view->state);
  EXPECT_EQ(view->detail, std::string(kNoModelReplyDetail));
  EXPECT_TRUE(view->sentences.empty());
}

}  // namespace
}  // namespace corvalune::discover
