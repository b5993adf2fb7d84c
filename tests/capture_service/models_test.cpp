// The built-in model's llm_ commands and embed requests, with and without a reply book.

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "standin_process/standin_process.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;

Json generate(const std::string& id, const std::string& consumer, const std::string& user, bool stream) {
  return {{"command", "llm_generate"},
          {"consumer", consumer},
          {"id", id},
          {"max_tokens", 200},
          {"priority", "normal"},
          {"stream", stream},
          {"system", "You write notes."},
          {"temperature", nullptr},
          {"user", user}};
}

class CaptureStandInModels : public ::testing::Test {
 protected:
  std::unique_ptr<StandIn> start(std::map<std::string, std::string> environment = {}) {
    auto started = start_ready((dir_ / "data").string(), std::move(environment));
    EXPECT_TRUE(started.process && started.ready) << "the stand-in never became ready";
    return std::move(started.process);
  }

  std::string write_book(const Json& book) {
    const auto path = dir_ / "replies.json";
    std::ofstream(path) << book.dump(2);
    return path.string();
  }

  // A book the stand-in refuses: it starts without a model and says on standard error why.
  void expect_refused(const std::string& book, std::string_view reason) {
    auto standin = start({{"CORVALUNE_CAPTURE_REPLIES", book}});
    ASSERT_TRUE(standin);
    standin->send(R"({"command":"llm_status"})");
    const auto status = standin->next("llm_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["available"], false);
    EXPECT_NE(standin->errors().find(reason), std::string::npos) << standin->errors();
  }

  TempDir dir_;
};

TEST_F(CaptureStandInModels, WithoutAReplyBookThereIsNoModel) {
  auto standin = start();
  ASSERT_TRUE(standin);
  standin->send(R"({"command":"llm_status"})");
  const auto status = standin->next("llm_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["available"], false);
  EXPECT_EQ((*status)["download_required"], false);
  EXPECT_EQ((*status)["loading"], false);
  EXPECT_TRUE((*status)["progress"].is_number() && (*status)["text"].is_string());

  standin->send_json(generate("g1", "summary", "Summarise.", true));
  const auto error = standin->next("llm_error", id_is("g1"));
  ASSERT_TRUE(error);
  EXPECT_NE((*error)["text"].get<std::string>().find("No built-in model"), std::string::npos);
  EXPECT_EQ((*error)["retryable"], false);

  standin->send(R"({"command":"embed","id":"e1","model_dir":"/models/search","token_ids":[[1,2]]})");
  const auto embed = standin->next("embed_error", id_is("e1"));
  ASSERT_TRUE(embed);
  EXPECT_FALSE((*embed)["text"].get<std::string>().empty());

  // A request without an id is rejected in the form the application only logs.
  standin->send(R"({"command":"llm_generate","user":"x"})");
  const auto rejected = standin->next("error");
  ASSERT_TRUE(rejected);
  EXPECT_TRUE((*rejected)["text"].get<std::string>().starts_with("llm_"));
}

TEST_F(CaptureStandInModels, GenerationsAreAnsweredFromTheSampleBook) {
  auto standin = start({{"CORVALUNE_CAPTURE_REPLIES", scenario_folder() + "/demo_replies.json"}});
  ASSERT_TRUE(standin);
  standin->send(R"({"command":"llm_retain","consumer":"summary"})");
  const auto status = standin->next("llm_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["available"], true);
  EXPECT_EQ((*status)["text"], "Built-in model ready (scripted replies of the capture stand-in).");

  // Streamed: the deltas come first and add up to the result.
  standin->send_json(generate("s1", "summary", "Summarise the meeting.", true));
  const auto result = standin->next("llm_result", id_is("s1"));
  ASSERT_TRUE(result);
  std::string streamed;
  int deltas = 0;
  for (const auto& line : standin->lines()) {
    const auto event = Json::parse(line);
    if (event["event"] == "llm_result") break;
    if (event["event"] == "llm_delta" && event["id"] == "s1") {
      streamed += event["text"].get<std::string>();
      ++deltas;
    }
  }
  EXPECT_GT(deltas, 1);
  EXPECT_EQ((*result)["text"], streamed);
  EXPECT_TRUE(streamed.starts_with("## Scripted summary"));

  const struct {
    const char* id;
    const char* consumer;
    const char* user;
    const char* event;
    const char* text;
  } kCases[] = {
      {"f1", "translation", "please fail now", "llm_error", "Scripted model failure."},
      {"d1", "translation", "Translate this.", "llm_result", "A scripted reply from the capture stand-in."},
  };
  for (const auto& item : kCases) {
    standin->send_json(generate(item.id, item.consumer, item.user, false));
    const auto answer = standin->next(item.event, id_is(item.id));
    ASSERT_TRUE(answer) << item.id;
    EXPECT_EQ((*answer)["text"], item.text);
  }

  // A request the book leaves unanswered ends only by cancellation.
  standin->send_json(generate("c1", "chat", "Hello?", true));
  standin->send(R"({"command":"llm_cancel","id":"c1"})");
  const auto cancelled = standin->next("llm_error", id_is("c1"));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["text"], "The request was cancelled.");
}

// A reply may ask for several texts at once (a question and the passage it judges): it answers only a
// request holding every one of them; a list that is empty or holds anything but texts makes the book unusable.
TEST_F(CaptureStandInModels, AReplyWithSeveralUserTextsAnswersOnlyWhenAllOccur) {
  const Json book = Json::parse(
      R"({"llm":{"replies":[{"user_contains":["Question: Who presents the demo?","--- Launch budget"],"text":"YES"}]}})");
  const auto unanswered = dir_ / "unanswered.jsonl";
  auto standin = start({{"CORVALUNE_CAPTURE_REPLIES", write_book(book)}, {"CORVALUNE_CAPTURE_UNANSWERED", unanswered.string()}});
  ASSERT_TRUE(standin);
  const std::pair<const char*, const char*> kCases[] = {
      {"Question: Who presents the demo?\nPassage:\n--- Launch budget review", "llm_result"},
      {"Question: When is the budget review?\nPassage:\n--- Launch budget review", "llm_error"},
      {"Question: Who presents the demo?\nPassage:\n--- Scripted release checklist review", "llm_error"},
  };
  int id = 0;
  for (const auto& [user, event] : kCases) {
    const std::string request = "u" + std::to_string(++id);
    standin->send_json(generate(request, "discover", user, false));
    EXPECT_TRUE(standin->next(event, id_is(request))) << user;
  }
  std::ifstream logged(unanswered);
  std::string line;
  int lines = 0;
  while (std::getline(logged, line)) ++lines;
  EXPECT_EQ(lines, 2) << "both requests missing one of the texts are unanswered";

  for (const char* texts : {R"([])", R"(["a", 1])"}) {
    SCOPED_TRACE(texts);
    expect_refused(write_book(Json::parse(std::string(R"({"llm":{"replies":[{"user_contains":)") + texts +
                                          R"(,"text":"YES"}]}})")),
                   "user_contains");
  }
}

// A reply names a passage of the request by the words its first line holds, or failing that any of its
// lines (a recording read in full is one passage); streamed or not, the same filled text arrives. A reply
// whose placeholder names nothing in the request is no reply: the book's own words never reach the user,
// the unanswered file says which placeholder named nothing, and a limited reply is not used up by it.
TEST_F(CaptureStandInModels, ARepliesKeyPlaceholderNamesThePassageOpeningWithItsWords) {
  const Json book = Json::parse(
      R"({"llm":{"replies":[{"consumer":"discover","text":"Friday [{{key opening: screenshots by Friday}}], )"
      R"({{key opening: line 1}}, {{key opening: build is green}}, {{key opening: unclosed"},)"
      R"({"consumer":"summary","times":1,"text":"Green [{{key opening: build is green}}]."}]}})");
  const auto unanswered = dir_ / "unanswered.jsonl";
  auto standin =
      start({{"CORVALUNE_CAPTURE_REPLIES", write_book(book)}, {"CORVALUNE_CAPTURE_UNANSWERED", unanswered.string()}});
  ASSERT_TRUE(standin);
  // E2 holds line 5 too, but opens with line 1; E10 opens with it; "[E3x]" is no key; no passage opens
  // with the green build, E2 holds it further down.
  const std::string user =
      "Passages:\n[E3x] Me: screenshots by Friday\n[E2] Speaker 1: line 1 welcome\n"
      "[E10] Me [read from the recording]: I will take the screenshots by Friday.\n"
      "[E2] Me: I will take the screenshots by Friday.\n[E7] Me: screenshots by Friday again\n"
      "[E2] Speaker 2: the build is green";
  const std::string filled = "Friday [E10], E2, E2, {{key opening: unclosed";
  for (bool stream : {false, true}) {
    const std::string id = stream ? "k2" : "k1";
    standin->send_json(generate(id, "discover", user, stream));
    const auto answer = standin->next("llm_result", id_is(id));
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ((*answer)["text"], filled) << id;
  }
  const std::string no_build = "Passages:\n[E1] Me: screenshots by Friday";
  standin->send_json(generate("k3", "summary", no_build, false));
  const auto refused = standin->next("llm_error", id_is("k3"));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["text"], "The capture stand-in's reply book has no reply for this request.");
  standin->send_json(generate("k4", "summary", user, false));
  const auto answered = standin->next("llm_result", id_is("k4"));
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["text"], "Green [E2].");

  std::ifstream logged(unanswered);
  std::string line;
  ASSERT_TRUE(std::getline(logged, line));
  const Json entry = Json::parse(line);
  EXPECT_EQ(entry["user"], no_build);
  EXPECT_EQ(entry["unmatched_placeholder"], "{{key opening: build is green}}");
  EXPECT_FALSE(std::getline(logged, line));
}

// A reply names a source object of the request by the words of its text, whatever key the request gave
// it, and an existing item by its id the same way; words outside any object that has a key name nothing, and
// the reply is then no reply.
TEST_F(CaptureStandInModels, ASourceKeyPlaceholderNamesTheSourceHoldingItsWords) {
  const Json book = Json::parse(
      R"({"llm":{"replies":[{"user_contains":"demo line 5","text":"[{{source key: demo line 5}}] [{{source key: the build}}] [{{item id: the screenshots}}]"},)"
      R"({"text":"[{{source key: demo line 5}}] [{{source key: orphan words}}]"}]}})");
  auto standin = start({{"CORVALUNE_CAPTURE_REPLIES", write_book(book)}});
  ASSERT_TRUE(standin);
  // The request names demo line 5 before any source; the build's words sit in the second source.
  const std::string user =
      R"({"request":"demo line 5","sources":[{"key":"T11:0","kind":"transcript","text":"Scripted demo line 5: )"
      R"(I will"},{"key":"T12:0","kind":"transcript","text":"and the build is green"},{"text":"orphan words"}],)"
      R"("existing_followups":[{"editable":true,"id":"f-7","title":"Take the screenshots"}]})";
  standin->send_json(generate("s1", "followups", user, false));
  const auto answer = standin->next("llm_result", id_is("s1"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["text"], "[T11:0] [T12:0] [f-7]");
  const std::string orphan = R"({"sources":[{"key":"T11:0","text":"Scripted demo line 5"},{"text":"orphan words"}]})";
  standin->send_json(generate("s2", "followups", orphan, false));
  EXPECT_TRUE(standin->next("llm_error", id_is("s2")));
}

// A reply names a numbered item of the request by the words of its line, in each of the forms requests
// number them; and a roster screen copies the roster in its order, YES only for a passage with a line
// holding the words. A placeholder that names nothing (no such line, no roster) makes the reply no reply.
TEST_F(CaptureStandInModels, IdAndRosterPlaceholdersNameTheRequestsOwnItems) {
  const Json book = Json::parse(
      R"({"llm":{"replies":[)"
      R"({"user_contains":"roster","text":"{{screen roster: launch}} {{roster}}"},)"
      R"({"user_contains":"Spans:","text":"{{id of: budget}} {{id of: manual}} {{id of: contract}} {{id of: Thursday}} {{id of: printed}} {{turn id: print shop}} {{turn id: went up}} {{id of: laptops}}"},)"
      R"({"text":"{{id of: budget}} {{id of: nowhere}}"}]}})");
  auto standin = start({{"CORVALUNE_CAPTURE_REPLIES", write_book(book)}});
  ASSERT_TRUE(standin);
  const std::string spans =
      "Spans:\n[E5] Nadia: We raised the budget.\n[S12] E5: We raised the budget.\n- S3: \"We dropped the manual.\"\nC2: the contract is signed\n"
      "Tomas said Thursday, not Tuesday.\nT4 [Tomas]: Thursday it is\nSupplied host span: S7 = \"the printed manual\"\n"
      "- F2 (Launch sync): Nadia: the laptops are ordered\nT11 Priya Shah: the laptops are ordered\n"
      R"({"turns":[{"id":"T8","text":"the print shop signed"}]} [{"text":"the budget went up","turn_id":"T9"}])";
  standin->send_json(generate("i1", "discover", spans, false));
  const auto ids = standin->next("llm_result", id_is("i1"));
  ASSERT_TRUE(ids);
  EXPECT_EQ((*ids)["text"], "S12 S3 C2 T4 S7 T8 T9 T11");
  standin->send_json(generate("i2", "discover", "[S1] E1: the budget", false));
  EXPECT_TRUE(standin->next("llm_error", id_is("i2")));

  const std::string packet =
      "Question: q\nRequired reviewed roster: [\"E7\",\"E2\"]\n\nCandidate passages:\n[E2] Nadia: the launch budget\n"
      "[E7] Me: Scripted demo line 5\n[E7] Me: lunch is at noon";
  standin->send_json(generate("r1", "discover", packet, false));
  const auto screened = standin->next("llm_result", id_is("r1"));
  ASSERT_TRUE(screened);
  EXPECT_EQ((*screened)["text"],
            R"({"reviewed":["E7","E2"],"decisions":[{"id":"E7","decision":"NO"},{"id":"E2","decision":"YES"}]} ["E7","E2"])");

  standin->send_json(generate("r2", "discover", "no roster here", false));
  EXPECT_TRUE(standin->next("llm_error", id_is("r2")));
}

TEST_F(CaptureStandInModels, EmbeddingsComeFromTheBookOrAreDeterministic) {
  auto standin = start({{"CORVALUNE_CAPTURE_REPLIES", scenario_folder() + "/demo_replies.json"}});
  ASSERT_TRUE(standin);
  standin->send(
      R"({"command":"embed","id":"e1","model_dir":"/models/search","token_ids":[[101,2023,102],[7,8]]})");
  standin->send(R"({"command":"embed","id":"e2","model_dir":"/models/search","token_ids":[[7,8]]})");
  const auto first = standin->next("embed_result", id_is("e1"));
  const auto second = standin->next("embed_result", id_is("e2"));
  ASSERT_TRUE(first && second);

  const auto both = embedding_floats(*first);
  ASSERT_EQ(both.size(), 8u);
  EXPECT_EQ(std::vector<float>(both.begin(), both.begin() + 4),
            (std::vector<float>{0.5f, -1.0f, 2.0f, 0.25f}));
  const std::vector<float> computed(both.begin() + 4, both.end());
  EXPECT_EQ(embedding_floats(*second), computed);
  double norm = 0;
  for (const float component : computed) norm += component * component;
  EXPECT_NEAR(norm, 1.0, 1e-5);
}

TEST_F(CaptureStandInModels, DownloadMakesTheModelAvailable) {
  const auto book = write_book({{"llm", {{"download_required", true}, {"replies", Json::array()}}},
                                {"embed", {{"error", "Scripted embedding failure."}}}});
  auto standin = start({{"CORVALUNE_CAPTURE_REPLIES", book}});
  ASSERT_TRUE(standin);
  standin->send(R"({"command":"llm_status"})");
  const auto before = standin->next("llm_status");
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["download_required"], true);
  EXPECT_EQ((*before)["available"], false);

  standin->send(R"({"command":"llm_download"})");
  EXPECT_TRUE(standin->next("llm_status", [](const Json& e) { return e["loading"] == true; }));
  const auto downloaded = standin->next("model_download");
  ASSERT_TRUE(downloaded);
  EXPECT_EQ((*downloaded)["kind"], "local_ai");
  EXPECT_TRUE((*downloaded)["ms"].is_number());
  const auto after = standin->next("llm_status");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["available"], true);
  EXPECT_EQ((*after)["download_required"], false);

  // Installed, but the book holds no reply for anything.
  standin->send_json(generate("n1", "summary", "Anything.", false));
  const auto unanswered = standin->next("llm_error", id_is("n1"));
  ASSERT_TRUE(unanswered);

  standin->send(R"({"command":"embed","id":"e1","model_dir":"/m","token_ids":[[1]]})");
  const auto failed = standin->next("embed_error", id_is("e1"));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["text"], "Scripted embedding failure.");
}

TEST_F(CaptureStandInModels, AnUnusableBookMeansNoModel) {
  expect_refused(write_book({{"llm", {{"replies", Json::array({Json{{"consumer", "summary"}}})}}}}), "llm.replies[0]");
}

// A book includes others: its own replies answer first, the included ones after, in the order named; a
// request no book answers is written to the unanswered file for the book's author.
TEST_F(CaptureStandInModels, IncludedBooksAnswerAfterTheirIncluderAndUnansweredRequestsAreLogged) {
  std::ofstream(dir_ / "inner.json") << Json{{"llm", {{"replies", Json::array({
                                                            Json{{"consumer", "summary"}, {"text", "inner"}},
                                                            Json{{"consumer", "discover"}, {"text", "inner only"}},
                                                        })}}}}.dump();
  const auto book = write_book({{"include", Json::array({"inner.json"})},
                                {"llm", {{"replies", Json::array({Json{{"consumer", "summary"}, {"text", "outer"}}})}}}});
  const auto unanswered = dir_ / "unanswered.jsonl";
  auto standin = start({{"CORVALUNE_CAPTURE_REPLIES", book}, {"CORVALUNE_CAPTURE_UNANSWERED", unanswered.string()}});
  ASSERT_TRUE(standin);
  const std::pair<const char*, const char*> cases[] = {{"summary", "outer"}, {"discover", "inner only"}};
  int id = 0;
  for (const auto& [consumer, text] : cases) {
    const std::string request = "g" + std::to_string(++id);
    standin->send_json(generate(request, consumer, "Read this.", false));
    const auto result = standin->next("llm_result", id_is(request));
    ASSERT_TRUE(result) << consumer;
    EXPECT_EQ((*result)["text"], text) << consumer;
  }
  standin->send_json(generate("g9", "translation", "Nobody answers this.", false));
  ASSERT_TRUE(standin->next("llm_error", id_is("g9")));
  std::ifstream logged(unanswered);
  std::string line;
  ASSERT_TRUE(std::getline(logged, line));
  EXPECT_EQ(Json::parse(line), Json({{"consumer", "translation"}, {"system", "You write notes."}, {"user", "Nobody answers this."}}));
  EXPECT_FALSE(std::getline(logged, line)) << "only the unanswered request is written";
}

// A book that includes itself, or a missing one, is unusable as a whole.
TEST_F(CaptureStandInModels, AnIncludeLoopOrAMissingIncludeMeansNoModel) {
  for (const char* name : {"replies.json", "missing.json"}) {
    SCOPED_TRACE(name);
    expect_refused(write_book({{"include", Json::array({name})}, {"llm", {{"replies", Json::array()}}}}),
                   "cannot be used");
  }
}

}  // namespace
}  // namespace corvalune::testing
