// The template catalogue commands and a saved recording's summary commands through the dispatcher: the
// checks of a saved template (one case table), creating, updating and deleting custom templates with
// what points to them, the default and the automatic switch, choosing a recording's template, editing
// and undoing a saved summary against its revision, and regeneration with its refusals.

#include <thread>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "summary/component.h"
#include "summary/runs.h"
#include "summary/view.h"
#include "support/module_view.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using namespace std::chrono_literals;
using Reply = ScriptedModel::Reply;
using Json = nlohmann::json;

// Keeps the order given and lets blank or repeated headings through, since judging them is the
// command's work. Starting from Json::array() makes an empty list [] instead of null.
Json sections(std::initializer_list<std::pair<std::string, std::string>> list) {
  Json out = Json::array();
  for (const auto& [heading, rule] : list) out.push_back({{"heading", heading}, {"rule", rule}});
  return out;
}

// Two is the smallest number of sections a template may have, so an input built with this is
// refused only for whatever else the case changes.
Json two_sections() {
  return sections({{"Candidates", "Each candidate and where they stand."}, {"Offers", "Offers made or declined."}});
}

// Commands are called by name with JSON arguments. Results are checked in the reply, in the stored
// rows, or through read_view when no command should run in between.
class TemplateCommands : public SummaryCommandFixture {
 protected:
  // For inputs that should be accepted; tests of a refusal use call and compare the whole reply.
  Json save(const Json& input) { return ok_json("save_summary_template", {{"template", input}}); }
  // Builds the view straight from the store and the running service. The result is dereferenced
  // without a check, so id must name an existing recording.
  Json read_view(std::int64_t id) {
    return Json::parse(summary_templates::view_json(*summary_templates::saved_summary_view(
        *store_, view_of<summary::kSharedModule>(app_).summaries, id)));
  }
  // The pointer refers into catalogue, so it is valid only until that object is reassigned or
  // destroyed. Null means the id is not listed.
  const Json* find(const Json& catalogue, const std::string& id) {
    for (const auto& t : catalogue["templates"])
      if (t["id"] == id) return &t;
    return nullptr;
  }
  // A finished recording of `words` words.
  std::int64_t add_recording(std::size_t words, const std::string& calendar_title = "") {
    // The title is pasted into the statement, so it must not contain a single quote. An empty one
    // is stored as NULL, which later means that the recording belongs to no meeting series.
    run_sql(fmt::format("INSERT INTO sessions(started_at, ended_at, calendar_title) VALUES(1700000000, 1700000600, {})",
                        calendar_title.empty() ? "NULL" : "'" + calendar_title + "'"));
    // Ids grow, so the highest one is the row just inserted; this holds as long as nothing else
    // adds sessions at the same time.
    const auto id = int_of("SELECT max(id) FROM sessions");
    // 64 words make seven turns, the last with 4 words; 20 words make exactly two.
    for (std::size_t turn = 0; turn * 10 < words; ++turn) {
      std::string text;
      for (std::size_t w = 0; w < 10 && turn * 10 + w < words; ++w) text += w ? " budget" : "budget";
      run_sql(fmt::format("INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
                          "VALUES({}, {}, 'u{}', 'system', {}, {}, 0, 'Ann', '{}')",
                          id, turn, turn, turn * 5000, turn * 5000 + 4000, text));
    }
    return id;
  }
};

TEST_F(TemplateCommands, ASavedTemplateIsCheckedBeforeAnythingIsStored) {
  // Exactly at the limit, so the case that appends one letter is 41 characters long and tests the
  // first length refused. The cases with 61, 31 and 241 characters do the same for purpose,
  // heading and rule.
  const std::string forty(40, 'n');
  struct Case {
    Json input;
    std::string error;
  };
  // The heading comparison ignores case, as Risks and risks collide. A section with both fields
  // blank is dropped before counting, so three entries of which two are blank fail as fewer than
  // two sections, whereas a blank heading beside a real rule is an error of its own. The clash on
  // the name general comes from the built-in set, because no custom template has been stored.
  const std::vector<Case> cases = {
      {{{"name", "   "}, {"sections", two_sections()}}, "A template needs a name."},
      {{{"sections", two_sections()}}, "A template needs a name."},
      {{{"name", forty + "x"}, {"sections", two_sections()}}, "A template name is at most 40 characters."},
      {{{"name", "Hiring"}, {"purpose", std::string(61, 'p')}, {"sections", two_sections()}},
       "A template purpose is at most 60 characters."},
      {{{"name", "general"}, {"sections", two_sections()}}, "A template with that name already exists."},
      {{{"id", "nope"}, {"name", "Hiring"}, {"sections", two_sections()}}, "That summary template does not exist."},
      {{{"id", "standup"}, {"name", "My standup"}, {"sections", two_sections()}},
       "A built-in template cannot be edited; duplicate it instead."},
      {{{"name", "Hiring"}, {"sections", sections({{"", "rule only"}, {"B", "b"}})}}, "Every section needs a heading."},
      {{{"name", "Hiring"}, {"sections", sections({{std::string(31, 'h'), "r"}, {"B", "b"}})}},
       "A section heading is at most 30 characters."},
      {{{"name", "Hiring"}, {"sections", sections({{"Risks [1]", "r"}, {"B", "b"}})}},
       "A section heading cannot contain #, [ or ]."},
      {{{"name", "Hiring"}, {"sections", sections({{"Risks", "  "}, {"B", "b"}})}}, "Say what belongs under Risks."},
      {{{"name", "Hiring"}, {"sections", sections({{"Risks", std::string(241, 'r')}, {"B", "b"}})}},
       "A section rule is at most 240 characters."},
      {{{"name", "Hiring"}, {"sections", sections({{"Risks", "r"}, {"risks", "again"}})}},
       "The heading risks is used twice."},
      {{{"name", "Hiring"}, {"sections", sections({{"Risks", "r"}, {"", ""}, {" ", " "}})}},
       "A template needs at least 2 sections."},
      {{{"name", "Hiring"},
        {"sections", sections({{"A", "a"}, {"B", "b"}, {"C", "c"}, {"D", "d"}, {"E", "e"}, {"F", "f"}, {"G", "g"}})}},
       "A template has at most 6 sections."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("save_summary_template", {{"template", c.input}}), lib::testing::rejected(c.error)) << c.input.dump();
  }
  // Counted once after the whole table, so a single refused case that still left a row behind
  // would show here.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM summary_templates"), 0);
  // The command layer refuses values of the wrong type.
  const auto typed = call("save_summary_template", {{"template", {{"name", 7}}}});
  // A number as the name fails while the arguments are being read, before the template checks run,
  // which is why the message has another form. Only its beginning is compared.
  EXPECT_FALSE(typed.ok);
  EXPECT_TRUE(typed.text.starts_with("invalid args `template` for command `save_summary_template`")) << typed.text;
}

TEST_F(TemplateCommands, CustomTemplatesAreCreatedUpdatedAndDeletedWithWhatPointsToThem) {
  // Exactly 40 and 60 characters, outside ASCII, with white space to normalise.
  const std::string name = "  Ünïcödé   " + std::string(32, 'n') + "  ";
  // This is 60 characters in 61 bytes. The name above shrinks to 7 letters, one space and 32 more
  // letters, which is 40 characters in 44 bytes, from 46 characters as typed. Both pass, so limits
  // count characters instead of bytes, and the name is measured after white space is normalised.
  const std::string purpose = std::string(59, 'p') + "é";
  // A null id is treated like a missing one and creates a template.
  auto catalogue = save({{"id", nullptr}, {"name", name}, {"purpose", purpose}, {"sections", two_sections()}});
  // The id is made from the clock's milliseconds, so it can be predicted as long as the test clock
  // has not been advanced.
  const std::string id = fmt::format("custom-{}", kNowMillis);
  const Json* saved = find(catalogue, id);
  ASSERT_NE(saved, nullptr) << catalogue.dump();
  EXPECT_EQ((*saved)["name"], "Ünïcödé " + std::string(32, 'n'));
  EXPECT_EQ((*saved)["custom"], true);
  // The input gave neither a cap nor a merge rule; both are filled in on saving.
  EXPECT_EQ((*saved)["sections"][0]["cap"], 6);
  EXPECT_EQ((*saved)["merge_rule"], "Each fact appears once in the whole summary, under the one heading that fits it best.");
  // Built-in templates come first and custom ones after them, so the new one is last.
  EXPECT_EQ(catalogue["templates"][0]["id"], "general");
  EXPECT_EQ(catalogue["templates"].back()["id"], id);

  // A second one in the same millisecond gets the next free id; an id of spaces creates a new one.
  catalogue = save({{"id", "   "}, {"name", "Second"}, {"sections", two_sections()}});
  EXPECT_NE(find(catalogue, id + "-1"), nullptr);

  // An update keeps its id and creation time; its own name is free to keep.
  const auto created = int_of(fmt::format("SELECT created_at FROM summary_templates WHERE id = '{}'", id));
  // Without moving the clock, updated_at would equal created_at and the comparison below could not
  // tell an update from the first save.
  clock_.advance(5000ms);
  // Spaces around the id are trimmed here, so this updates the existing row. The uniqueness check
  // has to leave out the template being saved, or keeping the name would be refused.
  catalogue = save({{"id", " " + id + " "}, {"name", name}, {"sections", sections({{"Only", "x"}, {"Two", "y"}})}});
  EXPECT_EQ((*find(catalogue, id))["sections"][0]["heading"], "Only");
  EXPECT_EQ(int_of(fmt::format("SELECT created_at FROM summary_templates WHERE id = '{}'", id)), created);
  EXPECT_GT(int_of(fmt::format("SELECT updated_at FROM summary_templates WHERE id = '{}'", id)), created);

  // Default, automatic switch, and a recording and a meeting series that chose it.
  catalogue = ok_json("set_default_summary_template", {{"template", id}});
  EXPECT_EQ(catalogue["default_template"], id);
  // Unlike saving, choosing a default does not trim the id, so one leading space makes it unknown.
  EXPECT_EQ(call("set_default_summary_template", {{"template", " general"}}),
            lib::testing::rejected("That summary template does not exist."));
  EXPECT_EQ(ok_json("set_summary_template_automatic", {{"enabled", true}})["automatic"], true);
  EXPECT_EQ(text_of("SELECT value FROM settings WHERE key = 'summary.template.automatic'"), "on");
  // The odd spacing and the capitals are deliberate: the series is stored under a normalised key,
  // so this title must end up as weekly hiring.
  const auto recording = add_recording(10, "  Weekly   Hiring ");
  const auto view = ok_json("set_saved_summary_template", {{"sessionId", recording}, {"template", id}});
  EXPECT_EQ(view["template"], id);
  EXPECT_EQ(view["origin"], "chosen");
  EXPECT_EQ(text_of("SELECT template FROM summary_template_meetings WHERE title_key = 'weekly hiring'"), id);

  // Deleting it lets go of all of that in one step.
  EXPECT_EQ(call("delete_summary_template", {{"template", "general"}}),
            lib::testing::rejected("A built-in template cannot be deleted."));
  EXPECT_EQ(call("delete_summary_template", {{"template", "custom-0"}}),
            lib::testing::rejected("That summary template does not exist."));
  catalogue = ok_json("delete_summary_template", {{"template", id}});
  EXPECT_EQ(find(catalogue, id), nullptr);
  EXPECT_EQ(catalogue["default_template"], "general");
  // Both columns are tested in one expression, which gives 1 only if the template and its origin
  // were cleared together.
  EXPECT_EQ(int_of(fmt::format("SELECT summary_template IS NULL AND summary_template_origin IS NULL FROM sessions "
                               "WHERE id = {}",
                               recording)),
            1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM summary_template_meetings"), 0);
  // The setting row is removed, not rewritten; general in the catalogue above is the fallback when
  // no default is stored.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM settings WHERE key = 'summary.template'"), 0);
}

TEST_F(TemplateCommands, TheSavedSummaryScreenChoosesTemplatesAndKeepsTheUsersEdits) {
  const auto id = add_recording(10);
  // Version 4 gives the summary a revision that generated:0 cannot match, and the recorded written
  // template is what later makes a different choice count as stale.
  run_sql(fmt::format("UPDATE sessions SET summary = '## Decisions\n- Ann keeps it [#0]', summary_version = 4, "
                      "summary_written_template = 'general' WHERE id = {}",
                      id));
  EXPECT_EQ(call("set_saved_summary_template", {{"sessionId", id}, {"template", "standup "}}),
            lib::testing::rejected("That summary template does not exist."));
  EXPECT_EQ(call("set_saved_summary_template", {{"sessionId", 9999}, {"template", "standup"}}),
            lib::testing::rejected("Recording 9999 no longer exists."));
  auto view = ok_json("set_saved_summary_template", {{"sessionId", id}, {"template", "standup"}});
  // Choosing a template does not rewrite the text. The summary still says it was written with
  // general, and stale reports that this differs from the choice.
  EXPECT_EQ(view["stale"], true);
  EXPECT_EQ(view["written_template"], "general");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM summary_template_meetings"), 0);  // no calendar title, no series

  // The two revisions do different jobs. This one identifies the current text and must be sent
  // back as expectedRevision; state_revision is a number that orders views, so a newer view can be
  // told from an older one.
  const std::string generated = view["revision"];
  const auto chosen = view["state_revision"];
  EXPECT_EQ(call("save_meeting_summary", {{"sessionId", id}, {"expectedRevision", "generated:0"}, {"text", "x"}}),
            lib::testing::rejected("The summary changed. Reopen it before applying your edit; your draft has been kept."));
  // Text of only white space is refused with the same message as text that is too long.
  EXPECT_EQ(call("save_meeting_summary", {{"sessionId", id}, {"expectedRevision", generated}, {"text", " \n "}}),
            lib::testing::rejected("Enter a summary shorter than 128 KB."));
  // 128 KB is 131072 bytes, so this is one byte over.
  EXPECT_EQ(call("save_meeting_summary", {{"sessionId", id}, {"expectedRevision", generated}, {"text", std::string(131073, 'a')}}),
            lib::testing::rejected("Enter a summary shorter than 128 KB."));
  view = ok_json("save_meeting_summary", {{"sessionId", id}, {"expectedRevision", generated}, {"text", "My words [#0]"}, {"draftId", nullptr}});
  EXPECT_EQ(view["text"], "My words [#0]");
  EXPECT_EQ(view["edited"], true);
  EXPECT_EQ(view["can_undo"], true);
  EXPECT_GT(view["state_revision"].get<std::uint64_t>(), chosen.get<std::uint64_t>());
  const std::string edit = view["revision"];
  EXPECT_TRUE(edit.starts_with("edit:")) << edit;

  // An edit is never regenerated; undoing it brings the generated summary back.
  EXPECT_EQ(call("regenerate_saved_summary", {{"sessionId", id}}),
            lib::testing::rejected("Your edited summary is preserved. Undo your edits before regenerating."));
  // The generated revision was right before the edit was saved, but the current text is now the
  // edit, so undo must name the edit's own revision.
  EXPECT_EQ(call("undo_meeting_summary", {{"sessionId", id}, {"expectedRevision", generated}}),
            lib::testing::rejected("The summary changed. Reopen it before applying your edit; your draft has been kept."));
  // A chat draft that is not there is refused before anything is written.
  EXPECT_EQ(call("save_meeting_summary", {{"sessionId", id}, {"expectedRevision", edit}, {"text", "y"}, {"draftId", 4}}),
            lib::testing::rejected("This draft is no longer available."));
  // Read again just before the undo, so that the comparison below is made against the latest
  // number.
  const auto edited = read_view(id)["state_revision"];
  view = ok_json("undo_meeting_summary", {{"sessionId", id}, {"expectedRevision", edit}});
  // The revision returns to the very value it had before, since the edit was kept apart from the
  // generated text, while state_revision still goes up. Ordering views by revision would therefore
  // not work.
  EXPECT_EQ(view["revision"], generated);
  EXPECT_GT(view["state_revision"].get<std::uint64_t>(), edited.get<std::uint64_t>());
  EXPECT_EQ(view["edited"], false);
  EXPECT_EQ(call("regenerate_saved_summary", {{"sessionId", 9999}}),
            lib::testing::rejected("This meeting is no longer available."));
}

TEST_F(TemplateCommands, AnEditWithUnreadableSourcesStillSavesOverIt) {
  const auto id = add_recording(10);
  // fmt turns the doubled braces into single ones, so the stored value is [{"key": 1} without its
  // closing bracket, which does not parse as JSON.
  run_sql(fmt::format("INSERT INTO meeting_summary_edits(session_id, text, sources) VALUES({}, 'Old edit', '[{{\"key\": 1}}')", id));
  // The template is chosen only to get a view, and with it the revision of the seeded edit that
  // the save must name.
  const auto revision = ok_json("set_saved_summary_template", {{"sessionId", id}, {"template", "general"}})["revision"];
  const auto view = ok_json("save_meeting_summary", {{"sessionId", id}, {"expectedRevision", revision}, {"text", "New edit"}});
  EXPECT_EQ(view["text"], "New edit");
  EXPECT_EQ(view["edit_sources"], Json::array());
  // A recording can have several edit rows, so the newest is asked for instead of the seeded one.
  EXPECT_EQ(text_of(fmt::format("SELECT sources FROM meeting_summary_edits WHERE session_id = {} ORDER BY id DESC", id)), "[]");
}

// Another connection (the index worker, live writes) committing between the edit's revision check and
// its write must make the edit wait for the lock, not fail with "database is locked".
TEST_F(TemplateCommands, AnEditWaitsForAnotherWritersCommit) {
  const auto id = add_recording(10);
  run_sql(fmt::format("UPDATE sessions SET summary = '## Decisions', summary_version = 1 WHERE id = {}", id));
  const std::string generated =
      ok_json("set_saved_summary_template", {{"sessionId", id}, {"template", "standup"}})["revision"];
  // With create off, a wrong path fails here instead of opening a new, empty database whose lock
  // would hold up nobody.
  auto other = store::Connection::open((temp_.path() / "corvalune.db").string(), {.create = false});
  ASSERT_TRUE(other) << other.error();
  // BEGIN IMMEDIATE takes the write lock at once, so it is certainly held before the command
  // starts.
  ASSERT_TRUE(
      other->execute_batch("BEGIN IMMEDIATE; INSERT INTO settings(key, value) VALUES('other.writer', 'x')"));
  std::thread committer([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(other->execute_batch("COMMIT"));
  });
  // The result is only stored here. A fatal assertion before the join would return with the thread
  // still joinable, and destroying such a std::thread ends the process.
  const auto saved =
      call("save_meeting_summary", {{"sessionId", id}, {"expectedRevision", generated}, {"text", "Mine"}});
  committer.join();
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(text_of(fmt::format("SELECT text FROM meeting_summary_edits WHERE session_id = {}", id)), "Mine");
}

TEST_F(TemplateCommands, RegenerationRunsOncePerRecordingAndReportsItsFailure) {
  // The delay keeps the first run open long enough for the second request to arrive during it.
  model_->add(Reply{.stage = "summary-fill", .text = "## Key points\n- Ann sets the budget [T1]", .delay = 300ms});
  model_->add(Reply{.stage = "summary-title", .text = "Budget"});
  // 64 words are enough to summarize, while the 20 words used further down are too few.
  const auto id = add_recording(64);
  ASSERT_TRUE(ok_json("set_saved_summary_template", {{"sessionId", id}, {"template", "lecture"}}).is_object());
  auto view = ok_json("regenerate_saved_summary", {{"sessionId", id}});
  EXPECT_EQ(view["regenerating"], true);
  const std::uint64_t while_running = view["state_revision"];
  // A second request while the first runs starts nothing more.
  EXPECT_EQ(ok_json("regenerate_saved_summary", {{"sessionId", id}})["regenerating"], true);
  // The command answers before the worker is done, so the result can be read only once the service
  // is idle.
  ASSERT_TRUE(view_of<summary::kSharedModule>(app_).summaries.wait_idle(20s));
  view = read_view(id);
  EXPECT_EQ(view["regenerating"], false);
  // The view the page reads on the event outnumbers the command's answer, whichever comes back first; a
  // read with nothing changed since keeps its number.
  EXPECT_GT(view["state_revision"].get<std::uint64_t>(), while_running);
  EXPECT_EQ(read_view(id)["state_revision"], view["state_revision"]);
  EXPECT_EQ(view["error"], nullptr);
  // The model cites turns as [T1]; in the saved text this has become [#0], the reference to the
  // first utterance.
  EXPECT_EQ(view["text"], "## Key points\n- Ann sets the budget [#0]");
  EXPECT_EQ(view["written_template"], "lecture");
  EXPECT_EQ(view["stale"], false);
  // The proof that the second request started nothing: one run makes one fill request.
  EXPECT_EQ(requests_of("summary-fill"), 1u);
  EXPECT_GE(shell_.emitted().size(), 1u);
  EXPECT_EQ(shell_.emitted().back().event, "corvalune://recording-summary");

  // Too short: the command succeeds, the worker fails, and the view says why.
  const auto short_one = add_recording(20);
  // (The worker may fail before the answer is built, so the answer's own state is not asserted.)
  EXPECT_TRUE(call("regenerate_saved_summary", {{"sessionId", short_one}}).ok);
  ASSERT_TRUE(view_of<summary::kSharedModule>(app_).summaries.wait_idle(20s));
  view = read_view(short_one);
  // The failure is found in the view and not in the command's reply, because it happens in the
  // worker.
  EXPECT_EQ(view["error"], "This recording is too short to summarize.");
  EXPECT_EQ(view["error_lasts"], true);
  EXPECT_EQ(view["regenerating"], false);
  EXPECT_EQ(view["scheduled"], false);
}

}  // namespace
}  // namespace corvalune::testing
