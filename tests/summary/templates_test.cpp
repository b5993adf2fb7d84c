// Summary templates: the built-in set (its scrambled texts compared with the golden plain texts), the
// JSON form, custom templates from the store, and the choice of a recording's template in the order of
// precedence, with automatic detection asked of the scripted model.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "language_model/client.h"
#include "summary/template_store.h"
#include "summary/template_texts.h"
#include "summary/templates.h"
#include "summary_fixture.h"

namespace corvalune::testing {
namespace {

using Reply = ScriptedModel::Reply;
namespace tpl = summary_templates;

// Fixes the ids and their order as well as the texts, because stored recordings and settings refer
// to templates by id.
TEST(SummaryTemplates, BuiltInTemplatesAndTheirTexts) {
  const auto& all = tpl::builtin_templates();
  std::vector<std::string> ids;
  for (const auto& t : all) {
    ids.push_back(t.id);
    EXPECT_FALSE(t.custom);
    EXPECT_FALSE(t.purpose.empty()) << t.id;
    for (const auto& s : t.sections) EXPECT_FALSE(s.rule.empty()) << t.id << " " << s.heading;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"general", "standup", "one_on_one", "sales_call", "interview", "retro", "lecture"}));
  ASSERT_EQ(all.back().sections.size(), 2u);
  EXPECT_EQ(all.back().sections[0].cap, 8);
  // The lookup is case-sensitive: General finds nothing although general exists.
  EXPECT_EQ(tpl::lookup_in(all, "General"), std::nullopt);
  EXPECT_EQ(tpl::lookup_in(all, "retro")->name, "Retro or planning");
  // Every scrambled text unscrambles to its plain form in the golden file.
  std::ifstream file(std::string(CORVALUNE_SUMMARY_GOLDEN_DIR) + "/builtin_texts.json");
  const auto plain = nlohmann::json::parse(file);
  // The loop below walks the golden entries only, so without equal sizes a built-in text that has
  // no golden entry would go unnoticed.
  ASSERT_EQ(plain.size(), tpl::scrambled_texts().size());
  for (const auto& [name, text] : plain.items()) EXPECT_EQ(tpl::builtin_text(name), text.get<std::string>()) << name;
  EXPECT_EQ(tpl::unscramble_text(std::string("\xA5\x3C", 2)), "");  // not UTF-8 once unscrambled
}

// Covers what the reader fills in, what it ignores and what it refuses, then checks that writing
// and reading agree.
TEST(SummaryTemplates, TheJsonForm) {
  const auto minimal = tpl::read_template(R"({"id":"x","name":"X","purpose":"p","sections":[{"heading":"H","rule":"r"}]})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->sections[0].cap, 6);
  EXPECT_TRUE(minimal->shape_rule.empty() && minimal->merge_rule.empty() && minimal->detect_hint.empty());
  // Identical to the minimal template except for the cap, so the cap of 300 alone is what gets it
  // refused.
  EXPECT_FALSE(tpl::read_template(R"({"id":"x","name":"X","purpose":"p","sections":[{"heading":"H","rule":"r","cap":300}]})"));
  EXPECT_EQ(tpl::read_template(R"({"id":"x","name":"X","purpose":"p"})").error().text(),
            "missing field `sections`");
  // Unknown keys are ignored and an empty section list is accepted. The minimum of two sections
  // belongs to the save command, not to this reader.
  EXPECT_TRUE(tpl::read_template(R"({"id":"x","name":"X","purpose":"p","sections":[],"extra":1})"));
  // A repeated key is an error; neither of the two ids silently wins.
  EXPECT_FALSE(tpl::read_template(R"({"id":"x","id":"y","name":"X","purpose":"p","sections":[]})"));
  // A round trip over the real templates: a field that is written but not read back, or the
  // reverse, makes the comparison fail.
  for (const auto& t : tpl::builtin_templates()) EXPECT_EQ(tpl::read_template(tpl::to_json_text(t)), t);
}

// Adds the model side of automatic detection to the fixture, so that the choice can be tested
// without the summaries service starting it.
class TemplateChoice : public SummaryFixture {
 protected:
  // The second member is the function that detection calls to ask the model. It forwards to the
  // normal generate over the fixture's bridge, so the scripted model both answers and records the
  // requests.
  tpl::DetectionModel detection() {
    return {language_model::ModelClient{bridge_, language_model::kConsumerSummaryClosing, false},
            [](const auto& client, const std::string& id, const auto& prompt) {
              return language_model::generate(client, id, prompt);
            }};
  }
};

TEST_F(TemplateChoice, CustomTemplatesFromTheStore) {
  // Row b disagrees with its own definition on purpose: the row's id replaces zz, and custom
  // becomes true whatever the JSON says. Rows a and b share a creation time, so the id decides
  // their order although b was inserted first. Row c lacks the required fields.
  run_sql(
      "INSERT INTO summary_templates(id, definition, created_at, updated_at) VALUES"
      "('b', '{\"id\":\"zz\",\"name\":\"B\",\"purpose\":\"\",\"custom\":false,\"sections\":[{\"heading\":\"H\",\"rule\":\"r\"}]}', 5, 5),"
      "('a', '{\"id\":\"a\",\"name\":\"A\",\"purpose\":\"\",\"sections\":[{\"heading\":\"H\",\"rule\":\"r\"}]}', 5, 5),"
      "('c', '{}', 1, 1);");
  ::testing::internal::CaptureStderr();
  const auto all = tpl::all_templates(*store_);
  // Fetched before an ASSERT can return from the test, since GoogleTest allows one stderr capture
  // at a time and one left open would break the next.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all);
  // Seven built-in templates plus a and b; the unreadable row costs only itself, not the whole
  // list.
  ASSERT_EQ(all->size(), 9u);
  EXPECT_EQ((*all)[7].id, "a");
  EXPECT_EQ((*all)[8].id, "b");
  EXPECT_TRUE((*all)[8].custom);
  EXPECT_NE(logged.find("[corvalune] skipping custom summary template c: "), std::string::npos) << logged;

  // Off is not the exact word off, so detection stays enabled, just as it is when nothing is
  // stored.
  run_sql("INSERT INTO settings(key, value) VALUES('summary.template', 'GENERAL'), ('summary.template.automatic', 'Off')");
  auto catalogue = tpl::catalogue(*store_);
  ASSERT_TRUE(catalogue);
  EXPECT_EQ(catalogue->default_template, "general");
  EXPECT_TRUE(catalogue->automatic);
  EXPECT_EQ(tpl::store_recording_template(*store_, 4242, "general", "chosen").error().text(),
            "Recording 4242 no longer exists.");
}

TEST_F(TemplateChoice, FollowsTheOrderOfPrecedence) {
  // The first quotation matches the transcript only after quotation marks, case and doubled spaces
  // are evened out; the second is not there at all. The detected case passes with this answer, so
  // one quotation that is found is enough.
  const std::string describe =
      R"({"relationship":"team_members","purpose":"Daily round.","format":"round_of_updates","evidence":["“BUDGET  budget”","not in it"]})";
  // A field left empty means that the row or setting is not written. The default of 60 words is
  // below the 120 from which detection is tried.
  struct Case {
    std::string name;
    std::size_t words = 60;
    std::optional<std::string> stored;     // summary_template on the recording
    std::optional<std::string> calendar;   // the recording's calendar title
    std::optional<std::string> series;     // a series row for "weekly sync"
    std::optional<std::string> setting;    // summary.template
    std::optional<std::string> automatic;  // summary.template.automatic
    std::vector<Reply> replies;
    std::string expected;
    std::string origin;
    std::optional<std::string> stored_after;  // "template/origin" on the row afterwards
    // Tells apart outcomes that look alike: general after a failed detection cost requests,
    // general on a short recording cost none.
    std::size_t requests = 0;
  };
  // A template stored on the recording comes first, then the series, then detection, then the
  // default. Detection runs even when a default is set, but an answer of general yields to that
  // default. A stored id that no longer exists leads to the default without asking the model, and
  // the row is left as it was. Unusable evidence causes one more request, a model error none.
  const std::vector<Case> cases = {
      {"nothing set, 119 words", 119, {}, {}, {}, {}, {}, {}, "general", "default", "general/default", 0},
      {"120 words, detection off", 120, {}, {}, {}, {}, "off", {}, "general", "default", "general/default", 0},
      {"stored on the recording", 200, "standup", {}, {}, {}, {}, {}, "standup", "chosen", "standup/", 0},
      {"stored one deleted, default set", 200, "gone", {}, {}, "retro", {}, {}, "retro", "default", "gone/", 0},
      {"the meeting series", 200, {}, "  Weekly   SYNC ", "lecture", "retro", {}, {}, "lecture", "series",
       "lecture/series", 0},
      {"the default setting", 60, {}, {}, {}, "interview", {}, {}, "interview", "default", "interview/default", 0},
      {"detected",
       200, {}, {}, {}, {}, {},
       {Reply{.stage = "summary-describe", .text = describe}, Reply{.stage = "summary-choose", .text = R"({"template":" Standup "})"}},
       "standup", "detected", "standup/detected", 2},
      {"detection answers general",
       200, {}, {}, {}, "retro", {},
       {Reply{.stage = "summary-describe", .text = "Sure: " + describe + " done"},
        Reply{.stage = "summary-choose", .text = R"({"template":"general"})"}},
       "retro", "default", "retro/default", 2},
      {"evidence found nowhere, twice",
       200, {}, {}, {}, {}, {},
       {Reply{.stage = "summary-describe",
              .text = R"({"relationship":"team_members","purpose":"x","format":"other","evidence":["quarterly revenue"]})"}},
       "general", "default", "general/default", 2},
      {"model failure", 200, {}, {}, {}, {}, {}, {Reply{.stage = "summary-describe", .error = "Busy."}}, "general",
       "default", "general/default", 1},
  };
  for (const auto& c : cases) {
    // Settings and series rows would carry over into the next case. Old sessions may stay, because
    // each case adds its own and addresses it by id.
    run_sql("DELETE FROM settings; DELETE FROM summary_template_meetings;");
    model_.reset();  // its destructor unlinks the bridge, so it goes before the next one links
    model_ = std::make_unique<ScriptedModel>(bridge_);
    for (const auto& reply : c.replies) model_->add(reply);
    const auto id = add_recording(c.words, std::nullopt, c.calendar);
    // Only the template is set and the origin stays NULL, which is why these cases expect standup/
    // and gone/ afterwards.
    if (c.stored) run_sql(fmt::format("UPDATE sessions SET summary_template = '{}' WHERE id = {}", *c.stored, id));
    if (c.series) {
      // The key is built from weekly sync while the recording is titled "  Weekly   SYNC ", so the
      // case passes only if both normalise to the same key.
      ASSERT_TRUE(tpl::remember_for_series(*store_, tpl::series_key("weekly sync"), *c.series));
    }
    if (c.setting) run_sql(fmt::format("INSERT INTO settings(key, value) VALUES('summary.template', '{}')", *c.setting));
    if (c.automatic)
      run_sql(fmt::format("INSERT INTO settings(key, value) VALUES('summary.template.automatic', '{}')", *c.automatic));
    auto lines = summary::read_transcript_lines(*store_, id);
    ASSERT_TRUE(lines);
    const auto choice = tpl::choose_for_recording(*store_, id, std::nullopt, *lines, detection());
    ASSERT_TRUE(choice) << c.name << ": " << choice.error();
    EXPECT_EQ(choice->chosen.id, c.expected) << c.name;
    EXPECT_EQ(choice->origin, c.origin) << c.name;
    // COALESCE shows NULL as empty text, so a row on which nothing was stored reads as a lone
    // slash.
    EXPECT_EQ(text_of(fmt::format("SELECT COALESCE(summary_template, '') || '/' || COALESCE(summary_template_origin, '') "
                                  "FROM sessions WHERE id = {}", id)),
              c.stored_after.value_or("/"))
        << c.name;
    EXPECT_EQ(model_->requests().size(), c.requests) << c.name;
  }
}

TEST_F(TemplateChoice, DetectionPromptsAndExcerpts) {
  model_->add(Reply{.stage = "summary-describe",
                    .text = R"({"relationship":"team_members","purpose":"Daily round.","format":"round_of_updates","evidence":["budget budget"]})"});
  model_->add(Reply{.stage = "summary-choose", .text = R"({"template":"standup"})"});
  // 130 words are enough for detection, and the calendar title matches no stored series, so the
  // choice does reach the model.
  const auto id = add_recording(130, std::nullopt, "Daily standup");
  run_sql(fmt::format("UPDATE sessions SET calendar_agenda = 'Round of updates' WHERE id = {}", id));
  auto lines = summary::read_transcript_lines(*store_, id);
  ASSERT_TRUE(lines);
  const auto choice = tpl::choose_for_recording(*store_, id, std::nullopt, *lines, detection());
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->origin, "detected");
  // Describe and choose are compared together, so a change in either prompt, in their order or in
  // their settings shows up as a difference.
  expect_golden("detection.txt", transcript_of_requests());

  // Transcripts over 12,000 characters go as head, middle and tail.
  std::vector<std::string> exact(1, std::string(12000, 'a'));
  // Exactly 12,000 characters is still within the limit and comes back unchanged, with no line end
  // added.
  EXPECT_EQ(tpl::excerpt_of(exact), exact[0]);
  // 30 lines of 499 characters plus a line end each make 15,000, which is over the limit.
  std::vector<std::string> many(30, std::string(499, 'b'));
  const auto excerpt = tpl::excerpt_of(many);
  EXPECT_EQ(excerpt.substr(0, 500), std::string(499, 'b') + "\n");
  EXPECT_NE(excerpt.find("[…]\n"), std::string::npos);
  // The first line, 4,000 characters long, is left out whole instead of being cut, so the head is
  // empty and the excerpt opens with the omission mark.
  EXPECT_TRUE(tpl::excerpt_of({std::string(4000, 'c'), std::string(9000, 'd')}).starts_with("[…]\n"));
}

}  // namespace
}  // namespace corvalune::testing
