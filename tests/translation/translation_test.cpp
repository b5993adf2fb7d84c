// Live translation through its real doors: the two commands through the command guard and the
// dispatcher, capture-service events through the event dispatcher (which stores the rows and offers
// them to translation), and a scripted built-in model behind the language model bridge.

#include "translation/translation.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "language_model/bridge.h"
#include "language_model/component.h"
#include "language_model/texts.h"
#include "lib/component.h"
#include "sidecar/component.h"
#include "sidecar/dispatch.h"
#include "sidecar/state.h"
#include "sidecar/translation_feed.h"
#include "store/settings.h"
#include "support/failure_text.h"
#include "support/module_view.h"
#include "support/scripted_model.h"
#include "support/wait.h"
#include "translation/component.h"
#include "translation/run.h"
#include "translation/texts.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;
using translation::TranslationState;

// The reply the model gives for one row: its id and a translation.
std::string reply_for(const std::vector<std::pair<std::string, std::string>>& items) {
  Json listed = Json::array();
  for (const auto& [id, text] : items) listed.push_back({{"id", id}, {"text", text}});
  return Json{{"translations", listed}}.dump();
}

// The user message that starts with the row `id`.
std::string batch_of(const std::string& id) {
  return R"({"items":[{"id":")" + id + R"(")";
}

class TranslationTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    bridge_ = std::make_shared<language_model::LanguageModelBridge>(language_model::OllamaProvider{});
    app_.language_model.set(bridge_);
    model_ = std::make_unique<ScriptedModel>(bridge_);
    // The built-in model answers its status: ready.
    (void)bridge_->handle_event(Json{{"event", "llm_status"}, {"available", true}, {"text", "Ready."}});
    // Its view as the application builds it (after the language model's, whose preparation hooks it
    // fills) and created by its component: live translation starts over with each recording. The
    // capture service feeds it as it does once it is created.
    ASSERT_TRUE(lib::ModuleLine<language_model::kModule>::view(app_));
    ASSERT_TRUE(lib::ModuleLine<translation::kModule>::component().create(app_));
    live_ = &(*lib::ModuleLine<translation::kModule>::view(app_))->services;
    translation_ = live_->translation.get();
    sidecar::feed_translation(view_of<sidecar::kServicesModule>(app_).capture, *live_);
    app_.capture_state.set(state_);
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    ASSERT_TRUE(lib::install_shell_commands(*dispatcher, app_));
    ASSERT_TRUE(lib::ModuleLine<translation::kModule>::install(*dispatcher, app_));
    app_.dispatcher = dispatcher;
  }
  void TearDown() override {
    translation_->stop([this](const std::string& id) { bridge_->cancel_request(id); });
    model_.reset();
    bridge_->stop();
    AppFixture::TearDown();
  }

  void event(const Json& line) {
    (void)sidecar::dispatch_event(*state_, view_of<sidecar::kServicesModule>(app_).capture, line);
  }
  void start_recording() { event({{"event", "state"}, {"state", "listening"}}); }
  void row(const std::string& id, const std::string& text, std::int64_t start_ms = 0) {
    event({{"event", "utterance"}, {"id", id}, {"index", index_++}, {"text", text}, {"source", "system"},
           {"start_ms", start_ms}, {"end_ms", start_ms + 1000}});
  }
  Json state() { return Json::parse(call("translation_state").text); }
  Json choose(const Json& language) {
    const auto answer = call("set_translation_language", Json{{"language", language}}.dump());
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? Json::parse(answer.text) : Json();
  }
  // Waits until the state satisfies `done`; the last state seen otherwise.
  bool settles(const std::function<bool(const Json&)>& done) {
    return eventually([&] { return done(state()); }, std::chrono::seconds(10));
  }
  static bool idle(const Json& s) { return s["running"] == false; }
  // The translation of row `id`, or "" without one.
  static std::string translated(const Json& s, const std::string& id) {
    const Json& all = s["translations"];
    return all.contains(id) ? all[id].value("text", "") : "";
  }
  // The translation requests: a recording that ends is also summarised through the same model.
  std::vector<ScriptedModel::Request> generations() {
    auto requests = model_->requests();
    std::erase_if(requests, [](const ScriptedModel::Request& r) { return r.consumer != "translation"; });
    return requests;
  }
  std::vector<Json> sent_events() {
    std::vector<Json> out;
    for (const auto& emitted : shell_.emitted()) {
      if (emitted.event == translation::kTranslationEvent) out.push_back(Json::parse(emitted.payload));
    }
    return out;
  }

  std::shared_ptr<language_model::LanguageModelBridge> bridge_;
  std::unique_ptr<ScriptedModel> model_;
  std::shared_ptr<translation::Translation> translation_;
  translation::Services* live_ = nullptr;
  std::shared_ptr<sidecar::CaptureState> state_ = std::make_shared<sidecar::CaptureState>();
  std::uint64_t index_ = 0;
};

TEST_F(TranslationTest, StateStartsOffAndTheLanguageIsCheckedBeforeAnythingIsWritten) {
  EXPECT_EQ(call("translation_state").text,
            R"({"target":null,"target_label":null,"status":"off","detail":null,"running":false,"pending":0,)"
            R"("revision":0,"state_revision":0,"translations":{}})");
  for (const char* refused : {R"({"language":"Chinese"})", R"({"language":"ENGLISH"})", R"({"language":7})"}) {
    const auto answer = call("set_translation_language", refused);
    EXPECT_FALSE(answer.ok) << refused;
    EXPECT_TRUE(answer.text.starts_with("invalid args `language` for command `set_translation_language`"))
        << answer.text;
  }
  EXPECT_EQ(*store::load_setting(*store_, translation::kLanguageSetting), std::nullopt);

  const Json chosen = choose("chinese-simplified");
  EXPECT_EQ(chosen["target"], "chinese-simplified");
  EXPECT_EQ(chosen["target_label"], "Chinese (Simplified)");
  // No live rows yet: the loop that was started finds nothing and the state settles at waiting.
  ASSERT_TRUE(settles([](const Json& s) { return s["status"] == "waiting"; })) << state();
  EXPECT_EQ(*store::load_setting(*store_, translation::kLanguageSetting), "chinese-simplified");

  const Json off = choose(nullptr);
  EXPECT_EQ(off["status"], "off");
  EXPECT_EQ(*store::load_setting(*store_, translation::kLanguageSetting), "off");
  EXPECT_EQ(sent_events().back()["status"], "off");
}

TEST_F(TranslationTest, StartUpRestoresOnlyAnExactCode) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"chinese-simplified", "chinese-simplified"}, {"Chinese", nullptr}, {"off", nullptr}, {"german", "german"}};
  for (const auto& [stored, expected] : cases) {
    ASSERT_TRUE(store::save_setting(*store_, translation::kLanguageSetting, stored));
    auto fresh = std::make_shared<translation::Translation>();
    base::Slot<translation::Translation> slot;
    slot.set(fresh);
    translation::Services services{app_.shell, app_.language_model, app_.store, slot};
    translation::restore_language(services);
    EXPECT_EQ(fresh->manager().snapshot().to_json()["target"], expected) << stored;
  }
}

TEST_F(TranslationTest, LiveRowsAreTranslatedAndARevisedRowAgain) {
  model_->add({.consumer = "translation", .user_prefix = batch_of("r1"),
               .text = reply_for({{"r1", "  Guten Morgen.  "}})});
  model_->add({.consumer = "translation", .user_prefix = R"({"items":[{"id":"r2","text":"The build is green.")",
               .text = reply_for({{"r2", "Der Build ist grün."}})});
  model_->add({.consumer = "translation", .user_prefix = R"({"items":[{"id":"r2","text":"The build is green, and)",
               .text = "```json\n" + reply_for({{"r2", "Der Build ist grün, und signiert."}}) + "\n```"});
  choose("german");
  start_recording();

  row("r1", "Good morning.");
  ASSERT_TRUE(settles([](const Json& s) { return s["status"] == "ready"; })) << state();
  row("r2", "The build is green.", 1000);
  ASSERT_TRUE(settles([](const Json& s) { return !translated(s, "r2").empty() && idle(s); })) << state();
  row("r2", "The build is green, and the installer is signed.", 1000);  // a revision of r2
  ASSERT_TRUE(settles([](const Json& s) {
    return translated(s, "r2") == "Der Build ist grün, und signiert." && s["status"] == "ready";
  })) << state();

  const Json s = state();
  EXPECT_EQ(s["translations"]["r1"], (Json{{"source_text", "Good morning."}, {"text", "Guten Morgen."}}));
  EXPECT_EQ(s["translations"]["r2"]["source_text"], "The build is green, and the installer is signed.");
  EXPECT_EQ(s["pending"], 0);

  const auto requests = generations();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].user, R"({"items":[{"id":"r1","text":"Good morning."}]})");
  EXPECT_EQ(requests[0].system, translation::system_text("German"));
  EXPECT_TRUE(requests[0].system.starts_with("Translate each meeting-transcript item into German. The JSON"));
  EXPECT_EQ(requests[0].priority, "background");
  EXPECT_EQ(requests[0].max_tokens, 768u);
  EXPECT_EQ(requests[0].temperature, 0.0);
  EXPECT_TRUE(requests[0].output_schema.is_null());
  EXPECT_TRUE(requests[0].id.starts_with("translation-"));
  // Every publication sends the workload before the page hears it.
  const auto commands = model_->commands();
  EXPECT_TRUE(std::ranges::any_of(commands, [](const Json& c) {
    return c.value("command", "") == "llm_workload" && c.value("consumer", "") == "translation";
  }));
  // The page hears the last publication too; its event follows the state, so it may come a moment later.
  EXPECT_TRUE(eventually([&] { return sent_events().back()["revision"] == s["revision"]; },
                         std::chrono::seconds(10)))
      << sent_events().back() << " after " << s;
}

TEST_F(TranslationTest, AFailedReplyShowsTheErrorAndTheNextRowTriesAgain) {
  model_->add({.consumer = "translation", .error = "The model is busy.", .times = 1});
  model_->add({.consumer = "translation", .user_prefix = R"({"items":[{"id":"r1","text":"One."},{"id":"r2")",
               .text = reply_for({{"r1", "Eins."}, {"r2", "Zwei."}})});
  choose("german");
  start_recording();
  row("r1", "One.");
  ASSERT_TRUE(settles([](const Json& s) { return s["status"] == "error" && idle(s); })) << state();
  EXPECT_EQ(state()["detail"], "Local translation paused: The model is busy.");
  EXPECT_EQ(state()["pending"], 1);

  row("r2", "Two.", 1000);  // the next row clears the error and both go in one batch
  ASSERT_TRUE(settles([](const Json& s) { return s["status"] == "ready"; })) << state();
  EXPECT_EQ(state()["translations"]["r1"]["text"], "Eins.");
  EXPECT_EQ(state()["translations"]["r2"]["text"], "Zwei.");
  EXPECT_EQ(state()["detail"], nullptr);
}

TEST_F(TranslationTest, RepliesAreCheckedStrictly) {
  const std::string source = std::string(100, 'x');  // 100 characters: translations up to 800
  struct Case {
    std::string reply;
    std::optional<std::string_view> error;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"```json\n" + reply_for({{"r", "ok"}}) + "\n```", std::nullopt},
      {"```\n" + reply_for({{"r", "ok"}}) + "```", std::nullopt},
      {R"({"translations":[{"id":"r","text":"ok","note":1}],"model":"x"})", std::nullopt},
      {R"([[["r","ok"]]])", std::nullopt},  // the array form of both records
      {reply_for({{"r", std::string(800, 'y')}}), std::nullopt},
      {"```json\n" + reply_for({{"r", "ok"}}), translation::kIncompleteJsonText},
      {"Sure! " + reply_for({{"r", "ok"}}), translation::kInvalidJsonText},
      {R"({"translations":[{"id":"r","text":"ok","text":"again"}]})", translation::kInvalidJsonText},
      {R"({"translations":[{"id":"r"}]})", translation::kInvalidJsonText},
      {reply_for({}), translation::kItemCountText},
      {reply_for({{"r", "a"}, {"r", "b"}}), translation::kItemCountText},
      {reply_for({{"other", "ok"}}), translation::kChangedIdText},
      {reply_for({{"r", " \n "}}), translation::kUnusableText},
      {reply_for({{"r", std::string(801, 'y')}}), translation::kUnusableText},
  };
  const std::vector<translation::Segment> one = {{"r", source, true}};
  for (const auto& c : cases) {
    auto checked = translation::check_reply(c.reply, one);
    if (c.error) {
      EXPECT_EQ(testing::failure_text(checked), std::string(*c.error)) << c.reply;
    } else {
      EXPECT_TRUE(checked) << c.reply << ": " << checked.error();
    }
  }
  // A repeated id fails as a changed one even when the count matches; a short source still allows 512.
  const std::vector<translation::Segment> two = {{"a", "Hi.", true}, {"b", "Yo.", true}};
  EXPECT_EQ(testing::failure_text(translation::check_reply(reply_for({{"a", "x"}, {"a", "y"}}), two)),
            std::string(translation::kChangedIdText));
  EXPECT_TRUE(translation::check_reply(reply_for({{"a", std::string(512, 'z')}, {"b", "y"}}), two));

  // Through the loop, a bad reply is the state's detail and nothing of the batch is stored.
  model_->add({.consumer = "translation", .text = reply_for({{"r1", "fine"}, {"r2", ""}})});
  choose("german");
  start_recording();
  event({{"event", "transcript"},
         {"source", "system"},
         {"utterances", Json::array({{{"id", "r1"}, {"index", 0}, {"text", "First."}, {"source", "system"}},
                                     {{"id", "r2"}, {"index", 1}, {"text", "Second."}, {"source", "system"}}})}});
  ASSERT_TRUE(settles([](const Json& s) { return s["status"] == "error" && idle(s); })) << state();
  EXPECT_EQ(state()["detail"], translation::kUnusableText);
  EXPECT_TRUE(state()["translations"].empty());
}

TEST_F(TranslationTest, BatchesFollowTheCharacterBudgetAndSkipRevisableRows) {
  model_->add({.consumer = "translation", .hang = true});
  choose("german");
  start_recording();
  const std::string four(400, 'a');
  const std::string five(500, 'b');
  const std::string nine(900, 'c');
  // Rows of the system source ending after 3000 ms may still change: they are not sent.
  event({{"event", "transcript"},
         {"source", "system"},
         {"translation_revisable_from_ms", 3000},
         {"utterances", Json::array({
                            {{"id", "p"}, {"index", 0}, {"text", "Preview"}, {"source", "system"}, {"start_ms", 0}, {"end_ms", 4000}},
                            {{"id", "m"}, {"index", 1}, {"text", four}, {"source", "microphone"}, {"start_ms", 0}, {"end_ms", 4000}},
                            {{"id", "s"}, {"index", 2}, {"text", four}, {"source", "system"}, {"start_ms", 0}, {"end_ms", 2000}},
                        })}});
  ASSERT_TRUE(eventually([&] { return generations().size() == 1; }));
  EXPECT_EQ(generations()[0].user, Json({{"items", {{{"id", "m"}, {"text", four}}, {{"id", "s"}, {"text", four}}}}}).dump());
  EXPECT_EQ(generations()[0].max_tokens, 768u);
  EXPECT_EQ(state()["pending"], 3);  // the revisable row counts, too
  EXPECT_EQ(state()["status"], "translating");

  // A new recording voids the hanging batch; a long row then goes alone with the larger token limit.
  event({{"event", "state"}, {"state", "ready"}});
  start_recording();
  event({{"event", "transcript"},
         {"source", "system"},
         {"utterances", Json::array({{{"id", "long"}, {"index", 0}, {"text", nine}, {"source", "system"}},
                                     {{"id", "short"}, {"index", 1}, {"text", "Short."}, {"source", "system"}}})}});
  ASSERT_TRUE(eventually([&] { return generations().size() == 2; }));
  EXPECT_EQ(generations()[1].user, Json({{"items", {{{"id", "long"}, {"text", nine}}}}}).dump());
  EXPECT_EQ(generations()[1].max_tokens, 1536u);

  // Five hundred and five hundred characters are two passes.
  auto& manager = translation_->manager();
  translation::cancel_model_requests(
      *live_, manager.enqueue_transcript({{"x", "system", five, 0}, {"y", "system", five, 0}}, "system",
                                         std::nullopt));
  const auto batch = manager.next_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->items.size(), 1u);
}

TEST_F(TranslationTest, ANewTargetCancelsTheBatchInFlightAndTheNextPassUsesIt) {
  model_->add({.consumer = "translation", .system_prefix = "Translate each meeting-transcript item into German",
               .hang = true});
  model_->add({.consumer = "translation", .text = reply_for({{"r1", "Bonjour."}})});
  choose("german");
  start_recording();
  row("r1", "Hello.");
  ASSERT_TRUE(eventually([&] { return generations().size() == 1; }));
  const std::string first = generations()[0].id;

  choose("french");
  ASSERT_TRUE(settles([](const Json& s) { return s["status"] == "ready"; })) << state();
  EXPECT_EQ(state()["translations"]["r1"]["text"], "Bonjour.");
  const auto commands = model_->commands();
  EXPECT_TRUE(std::ranges::any_of(commands, [&](const Json& c) {
    return c.value("command", "") == "llm_cancel" && c.value("id", "") == first;
  }));
  EXPECT_TRUE(generations().back().system.starts_with("Translate each meeting-transcript item into French."));
}

TEST_F(TranslationTest, AModelThatIsNotReadyPutsTranslationIntoSetUp) {
  (void)bridge_->handle_event(
      Json{{"event", "llm_status"}, {"available", false}, {"download_required", true}, {"text", "Download the model."}});
  start_recording();
  row("r1", "Hello.");
  const Json chosen = choose("german");
  EXPECT_EQ(chosen["status"], "setup");
  EXPECT_EQ(chosen["detail"], "Download the model.");
  EXPECT_EQ(chosen["pending"], 1);  // the recording's rows were picked up
  EXPECT_TRUE(generations().empty());

  // Once the model is ready, preparation hands over and the row is translated.
  model_->add({.consumer = "translation", .text = reply_for({{"r1", "Hallo."}})});
  (void)bridge_->handle_event(
      Json{{"event", "llm_status"}, {"available", true}, {"download_required", false}, {"text", "Ready."}});
  translation::resume_when_model_ready(*live_);
  ASSERT_TRUE(settles([](const Json& s) { return s["status"] == "ready"; })) << state();

  // A new recording starts from nothing but keeps the target.
  event({{"event", "state"}, {"state", "ready"}});
  start_recording();
  EXPECT_EQ(state()["translations"], Json::object());
  EXPECT_EQ(state()["target"], "german");
}

}  // namespace
}  // namespace corvalune::testing
