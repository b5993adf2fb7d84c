// Reading a chat's attached documents in a run: the spans a section is cut into, the question's terms and
// the ranking of sections, the one way document requests are measured, sent, retried and read, a single
// reading step, and the whole document phase over a real store with the scripted model (plan, budget,
// pause, continue, failed steps and the run's outcome).

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "discover/documents/chat_documents.h"
#include "discover/document_reading.h"
#include "discover/documents/document_step.h"
#include "discover/documents/document_texts.h"
#include "discover/run/run_state.h"
#include "discover/runs.h"
#include "store/store_handle.h"
#include "support/discover_kit.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::discover::document_tests {
namespace {

using Json = nlohmann::json;
using testing::ScriptedStageModel;

// Three plain tests and two fixtures take document reading from its smallest parts to the whole
// phase. DocumentStep holds a ledger in memory and runs one selection, reading and verification
// against it, while DocumentPhase puts a chat and a run into a store and lets the phase load and
// save the ledger there. Replies are scripted under the opening words of a stage's system
// instruction, and users() later picks out the sent requests by the same words. In DocumentPhase,
// start() has to come before read_pass(), because it writes the run, its documents and the
// scripted plan.
constexpr std::string_view kPlan = "Plan source";
constexpr std::string_view kSelect = "Select source";
constexpr std::string_view kRead = "You read";
constexpr std::string_view kVerify = "Compare";
constexpr std::string_view kCoverage = "Does this";

// A paragraph of `bytes` bytes (line feed included) that begins with `lead`.
std::string paragraph(std::string_view lead, std::size_t bytes) {
  // The lead counts towards the size, and a lead longer than the paragraph would be cut. `bytes`
  // must be at least 1, because the resize below subtracts the line feed from it.
  std::string text(lead);
  while (text.size() + 6 < bytes) text += " lorem";
  // The loop stops within six bytes of the target, so this pads and does not cut a word. For
  // "Gamma." and 100 bytes the text grows to 96, three dots bring it to 99, and the line feed
  // makes 100.
  text.resize(bytes - 1, '.');
  return text + "\n";
}
// `count` paragraphs of 1700 bytes: one section each.
std::string sectioned(std::size_t count, std::size_t special = 99, std::string_view lead = "") {
  std::string text;
  // The default `special` of 99 lies beyond the counts used here, so no paragraph takes the lead
  // unless a test asks for it. Both branches become a string_view; the temporary string behind it
  // lives until paragraph() has copied it.
  for (std::size_t i = 0; i < count; ++i)
    text += paragraph(i == special ? lead : "Paragraph " + std::to_string(i) + ".", 1700);
  return text;
}

std::vector<std::string> users(const ScriptedStageModel& model, std::string_view instruction) {
  // Returns copies of the user texts in the order the requests were sent, so index 1 is the second
  // time that stage was asked. An empty result is how the tests show that a stage was never asked.
  std::vector<std::string> seen;
  for (const auto& request : model.requests())
    if (request.request.system.starts_with(instruction)) seen.push_back(request.request.user);
  return seen;
}

TEST(DocumentSpans, CutAtTheLastLineBreakOrSpaceOfEachWindow) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t offset;
    std::vector<std::uint64_t> ids;
  };
  // A space falls on every byte 7k + 6. The last one in the window from 0 to 449 is at 447, so the
  // span ends there and the next starts on the space itself. From 447 the window reaches 896 and
  // its last space is at 895, which gives the steps of 448 that follow.
  std::string words;
  while (words.size() < 2000) words += "budget ";
  words.resize(2000);
  // The break at byte 300 stays with the first span, so the second starts at 301. The remaining
  // 301 bytes fit into one window and are not cut again.
  const std::string lines = std::string(300, 'a') + "\n" + std::string(300, 'b') + "\n";
  // The two bytes of é are 449 and 450. A cut after 450 bytes would leave half of it in each span,
  // so the span ends at 449 and é opens the next one.
  const std::string wide = std::string(449, 'x') + "é" + std::string(10, 'y');  // é straddles byte 450
  // The last row also shows that a line break wins over a later space. The first span ends after
  // the break at byte 100, not at the space at 449. The next window, 101 to 550, holds only spaces
  // and is dropped up to its last one, so the next id is 550.
  const Case cases[] = {
      {"a short section is one span", std::string(100, 'a'), 0, {0}},
      {"resuming inside it starts at the offset", std::string(100, 'a'), 40, {40}},
      {"a line break ends the span after it", lines, 0, {0, 301}},
      {"without line breaks the span ends before the last space", words, 0, {0, 447, 895, 1343, 1791}},
      {"no white space: 450 bytes", std::string(2000, 'z'), 0, {0, 450, 900, 1350, 1800}},
      {"a character is never split", wide, 0, {0, 449}},
      {"white space only is skipped", std::string(100, 'a') + "\n" + std::string(460, ' ') + "b", 0, {0, 550}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> ids;
    std::string joined;
    for (const SourceSpan& span : split_section_spans(c.text, c.offset)) {
      ids.push_back(span.id);
      // An id is the byte offset of its span in the whole section, even when splitting resumed at
      // a later offset. Findings rely on this when they turn an id into a position in the
      // document.
      EXPECT_EQ(c.text.substr(span.id, span.text.size()), span.text) << c.name;
      EXPECT_LE(span.text.size(), 450u) << c.name;
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(DocumentSections, RankedByTheQuestionsTerms) {
  // Words are lower-cased and split at punctuation. The "s" of "What's" and "in" are too short to
  // be kept, while "the" with three letters stays. A repeated word is listed again, as "budget" is
  // here.
  EXPECT_EQ(question_terms("What's the Saffron budget, in 2025? Budget!"),
            (std::vector<std::string>{"what", "the", "saffron", "budget", "2025", "budget"}));
  // Case folding works beyond ASCII too. The one-letter word "с" is dropped although it takes two
  // bytes in UTF-8.
  EXPECT_EQ(question_terms("Что с бюджетом?"), (std::vector<std::string>{"что", "бюджетом"}));

  std::vector<LedgerSection> sections;
  for (const char* text : {"nothing here", "The BUDGET", "saffron budget", "budget again"})
    sections.push_back({1, "a.md", "", 0, 0, text});
  // Matching ignores case. "The BUDGET" and "budget again" match the same term, so they tie and
  // keep the order they came in; "nothing here" matches no term and sinks from first to last.
  rank_sections(sections, question_terms("saffron budget budget"));
  std::vector<std::string> order;
  for (const auto& s : sections) order.push_back(s.text);
  EXPECT_EQ(order, (std::vector<std::string>{"saffron budget", "The BUDGET", "budget again", "nothing here"}));
  // Without terms there is nothing to rank by, and the order from the previous ranking has to
  // survive.
  rank_sections(sections, {});
  EXPECT_EQ(sections[0].text, "saffron budget");
}

TEST(DocumentRequests, AreMeasuredCountedRetriedAndRead) {
  ScriptedStageModel model;
  std::atomic<bool> cancel = false;
  const Json payload{{"question", "q"}, {"findings", Json::array()}};

  // The selection's ids are limited to the spans offered.
  const auto shape = document_read_request(DocumentReplyKind::candidates,
                                           Json{{"spans", {{{"id", 0}, {"text", "a"}}, {{"id", 7}, {"text", "b"}}}}});
  EXPECT_EQ(shape.phase, "source selection");
  EXPECT_EQ(shape.schema["properties"]["ids"]["items"]["enum"], Json::array({0, 7}));
  // Both members are required by the schema: the ids alone would not tell whether the section has
  // more to read.
  EXPECT_EQ(shape.schema["required"], Json::array({"ids", "more"}));

  // Too large for the window: refused before anything is counted or sent.
  std::uint32_t counter = 3;
  // The same small payload goes through further down, so it is the 1500 passed last that makes it
  // too large here.
  auto large = call_document_model(model, kDocumentCoverageInstruction, payload, DocumentReplyKind::sufficiency,
                                   &counter, cancel, 1500);
  EXPECT_EQ(large.error().text(), kSectionTooLargeText);
  EXPECT_EQ(counter, 3u);
  EXPECT_TRUE(model.requests().empty());

  // Prose around the object is read; an unreadable reply costs an attempt, and the retry says why.
  model.reply_to_instruction(std::string(kCoverage), "no object here", 1);
  // The script before this one answers once, so this reply meets the retry. The fence, the words
  // before it and the unknown member "extra" must not keep the boolean from being read.
  model.reply_to_instruction(std::string(kCoverage), "Sure:\n```json\n{\"sufficient\":true,\"extra\":1}\n```");
  EXPECT_EQ(check_document_sufficiency(model, payload, counter, cancel), true);
  // Both attempts are counted, the failed one as well: 3 before the call, 5 after it.
  EXPECT_EQ(counter, 5u);
  ASSERT_EQ(model.requests().size(), 2u);
  EXPECT_EQ(model.requests()[0].tag, kDocumentRequestTag);
  EXPECT_EQ(model.requests()[0].request.system, kDocumentCoverageInstruction);
  // Only the retry carries the added advice; the first request was sent with the bare instruction.
  EXPECT_TRUE(model.requests()[1].request.system.ends_with("Keep each proposition concise."));

  // A fresh model is needed because the first one would go on answering with its readable reply.
  // Here "yes" is a string where a boolean is expected, so each attempt fails and the error names
  // the coverage review.
  ScriptedStageModel broken;
  broken.reply_to_instruction(std::string(kCoverage), R"({"sufficient":"yes"})");
  EXPECT_EQ(check_document_sufficiency(broken, payload, counter, cancel).error().text(),
            "Document coverage review could not finish after retrying. Continue to retry this section.");
  // The budget: a counter above 23 refuses the call; a set cancel flag refuses it too.
  counter = 24;
  // This model still has a good reply scripted, so the error can only come from the counter.
  EXPECT_EQ(check_document_sufficiency(model, payload, counter, cancel).error().text(), kSegmentBudgetText);
  // The counter goes back to 0 so that the budget cannot be what refuses the next call. That it is
  // still 0 afterwards shows that a cancelled call is not counted.
  counter = 0;
  cancel = true;
  EXPECT_EQ(check_document_sufficiency(model, payload, counter, cancel).error().text(),
            kReadingCancelledText);
  EXPECT_EQ(counter, 0u);
}

// One section of three spans (ids 0, 400 and 800) at byte 1000 of its document, read by one step.
class DocumentStep : public ::testing::Test {
 protected:
  DocumentStep() {
    // Each paragraph ends in a line feed inside its 450-byte window, so the spans follow the
    // paragraphs: 400, 400 and 100 bytes, 900 in all. The section therefore covers bytes 1000 to
    // 1900.
    const std::string text = paragraph("Alpha.", 400) + paragraph("The saffron budget is 52k.", 400) + paragraph("Gamma.", 100);
    ledger_.documents.push_back({5, "menu.md", std::string(64, 'a'), text.size(), std::nullopt});
    ledger_.sections.push_back({5, "menu.md", "## Budget", 1000, 1000 + text.size(), text});
  }
  Result<void> step(const std::string& selection, const std::string& read = {}, const std::string& verify = {}) {
    // Each step gets a new model, so the requests seen afterwards belong to that step alone. The
    // ledger and the counter are kept from one step to the next.
    model_ = std::make_shared<ScriptedStageModel>();
    model_->reply_to_instruction(std::string(kSelect), selection);
    // An empty text leaves the stage without a scripted reply, for steps that must end before they
    // reach it.
    if (!read.empty()) model_->reply_to_instruction(std::string(kRead), read);
    if (!verify.empty()) model_->reply_to_instruction(std::string(kVerify), verify);
    // The section is looked up through the cursor. A finished step moves the cursor past the only
    // section, so a test has to set it back to 0 before it reads again.
    DocumentReadContext context{*model_, "What is the saffron budget?", ledger_.sections[ledger_.cursor], ledger_,
                                counter_, cancel_};
    return read_document_step(context);
  }

  Ledger ledger_;
  std::uint32_t counter_ = 0;
  std::atomic<bool> cancel_ = false;
  // Null until step() has run, so users() can be asked only after a step.
  std::shared_ptr<ScriptedStageModel> model_;
};

TEST_F(DocumentStep, SelectionsAndRepliesThatDoNotFitLeaveTheLedgerAsItWas) {
  struct Case {
    const char* name;
    std::string selection, read, verify;
    std::string_view error;
  };
  // The row with five ids also names spans that do not exist, yet the error is about the number,
  // so the count is checked first. An empty selection that asks for more is refused because it
  // would leave the reading at the same place. Verdicts are compared with their exact case.
  const Case cases[] = {
      {"five ids", R"({"ids":[0,400,800,1,2],"more":false})", "", "", kTooManyExcerptsText},
      {"out of order", R"({"ids":[400,0],"more":false})", "", "", kUnavailableSpanText},
      {"repeated", R"({"ids":[0,0],"more":false})", "", "", kUnavailableSpanText},
      {"no such span", R"({"ids":[5],"more":false})", "", "", kUnavailableSpanText},
      {"more without progress", R"({"ids":[],"more":true})", "", "", kNoProgressText},
      {"a proposition missing", R"({"ids":[0,400],"more":false})", R"({"propositions":["a"]})", "",
       kOmittedExcerptText},
      {"a verdict in the wrong case", R"({"ids":[400],"more":false})", R"({"propositions":["b"]})",
       R"({"verdicts":["Support"]})", kRelationIncompleteText},
  };
  for (const Case& c : cases) {
    // The copy is taken anew for each case, and the comparison covers findings, cursor, offset and
    // the unresolved count. A refused step can then be repeated from the same place.
    const Ledger before = ledger_;
    EXPECT_EQ(step(c.selection, c.read, c.verify).error().text(), c.error) << c.name;
    EXPECT_EQ(ledger_, before) << c.name;
  }
}

TEST_F(DocumentStep, SupportedSpansBecomeFindingsTiedToTheDocumentsBytes) {
  // An empty selection finishes the section.
  ASSERT_TRUE(step(R"({"ids":[],"more":false})"));
  EXPECT_EQ(ledger_.cursor, 1u);
  // Only the selection was asked: with no excerpt there is nothing to read or verify.
  EXPECT_EQ(counter_, 1u);

  ledger_.cursor = 0;
  // Propositions and verdicts belong to the selected ids by position, so "unresolved" is about
  // span 0 and "support" about span 400.
  ASSERT_TRUE(step(R"({"ids":[0,400],"more":true})", R"({"propositions":["Alpha.","The budget is 52k."]})",
                   R"({"verdicts":["unresolved","support"]})"));
  ASSERT_EQ(ledger_.findings.size(), 1u);
  const LedgerFinding& found = ledger_.findings[0];
  // The section starts at byte 1000 and the span at 400, which gives 1400; its 400 bytes end at
  // 1800. Positions in findings count from the start of the document, not of the section.
  EXPECT_EQ(found.start, 1400u);
  EXPECT_EQ(found.end, 1800u);
  // The quote is taken from the section's own bytes, line feed included, while the claim below is
  // the model's wording.
  EXPECT_EQ(found.quote, ledger_.sections[0].text.substr(400, 400));
  EXPECT_EQ(found.claim, "The budget is 52k.");
  EXPECT_EQ(found.heading, "## Budget");
  // An unresolved verdict is only counted; it leaves no finding.
  EXPECT_EQ(ledger_.unresolved, 1u);
  EXPECT_EQ(ledger_.offset, 800u);  // more: resume after the last excerpt
  EXPECT_EQ(ledger_.cursor, 0u);
  // The evidence reading never sees the question; the verification does.
  EXPECT_EQ(users(*model_, kRead)[0].find("saffron budget?"), std::string::npos);
  EXPECT_NE(users(*model_, kVerify)[0].find("What is the saffron budget?"), std::string::npos);

  // The same span found again adds nothing; only spans after the offset are offered.
  ledger_.offset = 400;
  // Reading resumes at 400, and the first span offered still has the id 400 rather than 0. Since
  // this reply asks for no more, the cursor moves on and the offset, which counts within a
  // section, returns to 0.
  ASSERT_TRUE(step(R"({"ids":[400],"more":false})", R"({"propositions":["Again."]})", R"({"verdicts":["support"]})"));
  EXPECT_EQ(ledger_.findings.size(), 1u);
  EXPECT_EQ(Json::parse(users(*model_, kSelect)[0])["spans"][0]["id"], 400);
  EXPECT_EQ(ledger_.cursor, 1u);
  EXPECT_EQ(ledger_.offset, 0u);
}

// The document phase over a real store: a chat with attached Markdown, a run of that chat.
class DocumentPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::open_store(temp_.path());
    ASSERT_TRUE(store_);
  }
  std::int64_t start(const std::string& markdown, const std::string& plan, std::string_view state = "planning") {
    // A new chat for each run keeps the documents of an earlier start() in the same test out of
    // this one.
    chat_ = "chat-docs-" + std::to_string(++chats_);
    auto listed = attach_imported(*store_, chat_, ImportedFile{"menu.md", markdown, markdown});
    // This function returns a value, so the fatal ASSERT macros cannot be used in it.
    EXPECT_TRUE(listed) << listed.error();
    testing::execute_sql(*store_,
                         "INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state) "
                         "VALUES(1, 'q', 'all', '[]', '" + std::string(state) + "')");
    const std::int64_t run = testing::query_int(*store_, "SELECT MAX(id) FROM research_runs");
    // This is what ties the chat's documents to the run: the ledger with its sections can be read
    // from here on, before any plan exists.
    EXPECT_TRUE(write_selected_context(*store_, run, chat_, std::nullopt, std::nullopt));
    // The reply goes to the model held at this moment, so a test that wants a new model must
    // replace it before it calls start().
    model_->reply_to_instruction(std::string(kPlan), plan);
    return run;
  }
  AttachedPass pass(std::int64_t run) {
    return AttachedPass{.store = *store_, .run_id = run, .question = question_, .model = *model_,
                        .cancel_flag = cancel_, .emit = [this](const RunView& view) { shown_.push_back(view); }};
  }
  // A whole pass of the run body's document side (no transcript research).
  Result<RunView> read_pass(std::int64_t run) {
    // Opening settles the plan and tells whether transcripts are to be researched first. This
    // helper is only for plans that say no.
    auto transcripts = open_document_reading(pass(run));
    if (!transcripts) return std::unexpected(transcripts.error());
    EXPECT_FALSE(*transcripts);
    return run_document_phase(pass(run), false);
  }
  void every_section(std::string_view verdict = "neutral") {
    // Every section's first span has the id 0, so one reply fits them all. With "more" false a
    // section takes one step of three calls. A neutral verdict adds neither a finding nor an
    // unresolved count.
    model_->reply_to_instruction(std::string(kSelect), R"({"ids":[0],"more":false})");
    model_->reply_to_instruction(std::string(kRead), R"({"propositions":["A claim."]})");
    model_->reply_to_instruction(std::string(kVerify), R"({"verdicts":[")" + std::string(verdict) + R"("]})");
  }
  // Reads the store on each call, so the result is a snapshot that later passes do not change. The
  // run must already have a ledger, because nothing is checked before the dereference.
  Ledger ledger(std::int64_t run) { return (*read_document_ledger(*store_, run))->second; }

  static constexpr std::string_view kFilesOnly = R"({"mode":"full","transcripts":false})";
  testing::TempDir temp_;
  std::unique_ptr<store::StoreHandle> store_;
  std::shared_ptr<ScriptedStageModel> model_ = std::make_shared<ScriptedStageModel>();
  std::atomic<bool> cancel_ = false;
  // The stored run row only holds "q"; the terms that rank the sections come from this text, which
  // is handed over with each pass.
  std::string question_ = "What is the saffron budget?";
  std::vector<RunView> shown_;
  std::string chat_;
  int chats_ = 0;
};

TEST_F(DocumentPhase, TargetedReadingRanksSectionsAndStopsOnceTheFindingsSuffice) {
  // Ten sections, the sixth the one that answers: read first, and the review stops the reading there.
  const std::int64_t run = start(sectioned(10, 5, "The saffron budget is 52k."), R"({"mode":"targeted","transcripts":false})");
  ASSERT_EQ(ledger(run).sections.size(), 10u);
  every_section("support");
  model_->reply_to_instruction(std::string(kCoverage), R"({"sufficient":true})");
  const auto view = read_pass(run);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->state, RunState::answered);
  EXPECT_EQ(view->detail, kFindingsSupportedText);
  const Ledger read = ledger(run);
  EXPECT_EQ(read.plan->mode, ReadingMode::targeted);
  // The ranked order is written back to the ledger, and the cursor counts in that order, so a
  // continued run would not have to rank again to find its place.
  EXPECT_TRUE(read.sections[0].text.starts_with("The saffron budget is 52k."));
  EXPECT_EQ(read.state, LedgerState::complete);
  EXPECT_EQ(read.cursor, 1u);
  EXPECT_EQ(read.passes, 5u);  // plan, three step calls, one review
  ASSERT_EQ(read.findings.size(), 1u);
  // The section moved to the front, but its finding still points to its place in the document:
  // five paragraphs of 1700 bytes, so byte 8500.
  EXPECT_EQ(read.findings[0].start, 5u * 1700u);
  EXPECT_EQ(shown_.front().detail, "Reading attached files: section 1 of 10");

  // Fewer than nine sections: a targeted plan is stored as full and never reviewed.
  model_ = std::make_shared<ScriptedStageModel>();
  const std::int64_t small = start(sectioned(2), R"({"mode":"targeted","transcripts":false})");
  every_section("support");
  ASSERT_TRUE(read_pass(small));
  EXPECT_EQ(ledger(small).plan->mode, ReadingMode::full);
  // Both sections gave a supported finding and still no review was asked, so reading went on to
  // the end.
  EXPECT_TRUE(users(*model_, kCoverage).empty());
  EXPECT_EQ(ledger(small).findings.size(), 2u);

  // Any other mode fails the run body.
  model_ = std::make_shared<ScriptedStageModel>();
  const std::int64_t odd = start("text", R"({"mode":"skim","transcripts":false})");
  EXPECT_EQ(open_document_reading(pass(odd)).error().text(), kInvalidPlanText);
  EXPECT_EQ(ledger(odd).plan, std::nullopt);
}

TEST_F(DocumentPhase, ABudgetedPassReadsSevenSectionsAndTheNextPassGoesOn) {
  const std::int64_t run = start(sectioned(40), std::string(kFilesOnly));
  every_section();
  auto first = read_pass(run);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->state, RunState::exhausted);
  EXPECT_EQ(first->detail, kSectionsRemainText);
  EXPECT_EQ(ledger(run).cursor, 7u);
  EXPECT_EQ(ledger(run).state, LedgerState::partial);
  // One call for the plan and seven sections of three calls each make 22.
  EXPECT_EQ(ledger(run).passes, 1u + 21u);

  // Continued: no second plan, the next seven sections.
  ASSERT_TRUE(reopen_exhausted_run(*store_, run));
  ASSERT_TRUE(read_pass(run));
  EXPECT_EQ(ledger(run).cursor, 14u);
  EXPECT_EQ(users(*model_, kPlan).size(), 1u);

  // After transcript research in the same pass, only what the run's 44 calls leave is spent.
  testing::execute_sql(*store_, "UPDATE research_runs SET model_passes = 38, state = 'answered'");
  ASSERT_TRUE(run_document_phase(pass(run), true));
  EXPECT_EQ(ledger(run).cursor, 15u);  // 6 calls left: one step starts at 18, none at 21
  EXPECT_EQ(ledger(run).transcript_state, "answered");
}

TEST_F(DocumentPhase, PausedBetweenStepsAndContinuedAtTheSavedPosition) {
  const std::int64_t run = start(sectioned(3), std::string(kFilesOnly));
  // The first step reads part of the first section; the cancel arrives as it ends.
  model_->add({.label = {},
               .outcome = StageOutcome::reply(R"({"verdicts":["support"]})"),
               .while_out = [this] { cancel_ = true; },
               .times = 1,
               .instruction = std::string(kVerify)});
  // Selections are answered in script order: this one once, then the empty one below, which
  // finishes each remaining section without a reading or a verification.
  model_->reply_to_instruction(std::string(kSelect), R"({"ids":[0],"more":true})", 1);
  model_->reply_to_instruction(std::string(kRead), R"({"propositions":["A claim."]})");
  model_->reply_to_instruction(std::string(kSelect), R"({"ids":[],"more":false})");
  auto paused = read_pass(run);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->state, RunState::exhausted);
  EXPECT_EQ(paused->detail, kReadingPausedText);
  const Ledger saved = ledger(run);
  EXPECT_EQ(saved.state, LedgerState::partial);
  EXPECT_EQ(saved.cursor, 0u);
  // The first section starts with "Paragraph 0." and repeats " lorem", so its first span ends
  // before the space at byte 444, and that is where reading goes on.
  EXPECT_GT(saved.offset, 0u);
  ASSERT_EQ(saved.findings.size(), 1u);

  cancel_ = false;
  ASSERT_TRUE(reopen_exhausted_run(*store_, run));
  auto resumed = read_pass(run);
  ASSERT_TRUE(resumed) << resumed.error();
  // Index 1 is the first selection after the pause. The ids continue at the saved offset, so the
  // excerpt already read is not offered again.
  EXPECT_EQ(Json::parse(users(*model_, kSelect)[1])["spans"][0]["id"], saved.offset);
  EXPECT_EQ(resumed->state, RunState::answered);
  EXPECT_EQ(resumed->detail, kFindingsSupportedText);
  EXPECT_EQ(ledger(run).cursor, 3u);
}

TEST_F(DocumentPhase, AFailedStepLeavesTheRunExhaustedAndContinuable) {
  const std::int64_t run = start(sectioned(2), std::string(kFilesOnly));
  model_->reply_to_instruction(std::string(kSelect), R"({"ids":[0,1,2,3,4],"more":false})", 1);
  every_section("unresolved");
  auto failed = read_pass(run);
  // A failed step is not an error of the pass: a view comes back, with the step's error text as
  // its detail.
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->state, RunState::exhausted);
  EXPECT_EQ(failed->detail, kTooManyExcerptsText);
  EXPECT_EQ(ledger(run).state, LedgerState::partial);
  EXPECT_EQ(ledger(run).cursor, 0u);
  // The plan and one selection. Too many ids in a readable reply end the step at once, without a
  // retry.
  EXPECT_EQ(ledger(run).passes, 2u);

  // Continued, the same section is read again; unresolved verdicts alone end with their warning.
  ASSERT_TRUE(reopen_exhausted_run(*store_, run));
  auto finished = read_pass(run);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->state, RunState::answered);
  EXPECT_EQ(finished->detail, kUnresolvedFindingsText);
  // One for each section; the failed selection of the first pass added none.
  EXPECT_EQ(ledger(run).unresolved, 2u);
  EXPECT_TRUE(ledger(run).findings.empty());
}

TEST_F(DocumentPhase, TranscriptOutcomesDecideWhatIsReadAndHowTheRunEnds) {
  // Transcript research that asked back keeps the run's clarification; nothing is read.
  const std::int64_t asked = start("Budget: 52k.", R"({"mode":"full","transcripts":true})");
  ASSERT_EQ(open_document_reading(pass(asked)), true);
  // Writing the run's state takes the place of transcript research, which these tests do not run.
  testing::execute_sql(*store_, "UPDATE research_runs SET state = 'clarifying' WHERE id = " + std::to_string(asked));
  auto view = run_document_phase(pass(asked), true);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->state, RunState::clarifying);
  EXPECT_EQ(ledger(asked).state, LedgerState::partial);
  EXPECT_TRUE(users(*model_, kSelect).empty());

  // Transcripts that reached their limit: the documents are read, the run stays exhausted, and the next
  // pass researches the transcripts again without reading any section.
  const std::int64_t limited = start("Budget: 52k.", R"({"mode":"full","transcripts":true})");
  every_section();
  ASSERT_EQ(open_document_reading(pass(limited)), true);
  testing::execute_sql(*store_, "UPDATE research_runs SET state = 'exhausted' WHERE id = " + std::to_string(limited));
  view = run_document_phase(pass(limited), true);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->state, RunState::exhausted);
  EXPECT_EQ(view->detail, kNoFindingsText);
  EXPECT_EQ(open_document_reading(pass(limited)), true);
  // The count is taken after the first pass has read the document, so an equal count later means
  // that the next pass selected nothing.
  const auto selections = users(*model_, kSelect).size();
  ASSERT_TRUE(run_document_phase(pass(limited), true));
  EXPECT_EQ(users(*model_, kSelect).size(), selections);
}

TEST_F(DocumentPhase, RemovedOrChangedSourcesStopTheRun) {
  const std::int64_t run = start("Budget: 52k.", std::string(kFilesOnly));
  // The id comes from the ledger, so the document removed is one that this run was going to read.
  const std::int64_t document = ledger(run).documents[0].id;
  ASSERT_TRUE(remove_chat_document(*store_, chat_, document));
  EXPECT_EQ(open_document_reading(pass(run)).error().text(), kAttachedChangedAskNewText);

  // A meeting's documents are always read with its transcripts.
  const MeetingSourcesLoader meeting = [](store::StoreHandle&, std::int64_t) -> Result<MeetingSources> {
    return MeetingSources{std::nullopt, {{4, "minutes.md", "Minutes"}}};
  };
  testing::execute_sql(*store_,
                       "INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state) "
                       "VALUES(1, 'q', 'all', '[]', 'planning')");
  const std::int64_t about = testing::query_int(*store_, "SELECT MAX(id) FROM research_runs");
  // The run is bound to a meeting instead of a chat, so the loader above supplies its document.
  ASSERT_TRUE(write_selected_context(*store_, about, std::nullopt, std::nullopt, 5, meeting));
  EXPECT_EQ(open_document_reading(pass(about), meeting), true);
  // The plan reply still scripted says "transcripts" false, so this plan cannot have come from the
  // model.
  EXPECT_EQ(ledger(about).plan, (LedgerPlan{"full", true}));
}

}  // namespace
}  // namespace corvalune::discover::document_tests
