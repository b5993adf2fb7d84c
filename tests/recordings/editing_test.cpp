// Editing saved recordings through their commands: speaker rename, paragraph edit, find and replace,
// and deletion, with what they carry on to the full-text index, the search outbox and the summary.

#include <algorithm>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "recordings/recordings_fixture.h"
#include "store/recording_edits.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;
using nlohmann::json;
namespace edits_text = store::recording_edits_text;

// Calls the editing commands on recordings in a test database and then reads the tables to see
// what each command wrote. A summarised recording starts with summary version 3 and change time 5,
// so a version of 0 or a time of kNow shows which of the two a command touched, and "3:5" shows
// that it wrote neither. The outbox generation is read before a change and must be higher after
// it. Recordings made by start_live are still in progress, which the text edits must refuse but
// deletion accepts.
class Editing : public RecordingsFixture {
 protected:
  // A finished recording whose summary is current (summary_version 3) and was last changed long ago.
  std::int64_t add_summarised(const std::vector<Line>& lines) {
    const auto id = add_recording(1000, lines);
    // Runs after the recording is added, so it overrides whatever values adding it left behind.
    exec("UPDATE sessions SET summary_version = 3, updated_at = 5 WHERE id = " + std::to_string(id));
    return id;
  }
  // The recording being captured, holding one live utterance.
  std::int64_t start_live(const std::string& stable_id) {
    // Appending needs the write gate. It is held until the helper returns and is free again before
    // the test calls a command.
    auto gate = store_->write_gate();
    EXPECT_TRUE(gate);
    EXPECT_TRUE(store_->append_live_utterance(*gate, {stable_id, "system", "live words", "Ann", 0, 0, 10}));
    // Throws if the append opened no recording, so a test cannot go on with a meaningless id.
    return store_->recording_in_progress().value();
  }
  // The order of the identifiers matters: the first names the utterance that survives and takes
  // the text, and the others are merged into it.
  lib::testing::Answer edit(std::int64_t recording, const std::vector<std::string>& ids,
                            const std::string& body) {
    return call("edit_session_utterance",
                json{{"sessionId", recording}, {"stableIds", ids}, {"text", body}}.dump());
  }
  lib::testing::Answer replace(std::int64_t recording, const std::string& find, const std::string& with) {
    return call("replace_session_text",
                json{{"sessionId", recording}, {"find", find}, {"replace", with}}.dump());
  }
  // The speaker is taken as JSON so that a test can send null as well as a string.
  lib::testing::Answer rename_speaker(std::int64_t recording, const json& speaker, const std::string& name) {
    return call("rename_session_speaker",
                json{{"sessionId", recording}, {"speaker", speaker}, {"name", name}}.dump());
  }
  // Counts matching utterances and not occurrences: a text holding the word twice gives 1. The
  // word is pasted into the query, so pass plain words only.
  std::int64_t fts_hits(const std::string& word) {
    return int_of("SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH '" + word + "'");
  }
  // Returns the query and not its result. The query joins both fields into one text such as "3:5",
  // so one comparison checks them together.
  std::string row_of(std::int64_t recording) {
    return "SELECT summary_version || ':' || updated_at FROM sessions WHERE id = " +
           std::to_string(recording);
  }
};

TEST_F(Editing, ParagraphEditBecomesOneUtteranceWithTheLatestEnd) {
  // The last part ends at 14000, before the second part's 15500, so taking the end of the last
  // utterance would give the wrong time.
  const auto recording = add_summarised({{"p1", "we talk about cats", 10000, 12000},
                                         {"p2", "and dogs", 12100, 15500},
                                         {"p3", "and birds", 15600, 14000},
                                         {"q", "unrelated", 20000, 21000}});
  const auto generation = outbox_generation(recording);

  // The new text is trimmed and stored in p1, while p2 and p3 are deleted. The end becomes the
  // largest of 12000, 15500 and 14000.
  EXPECT_EQ(edit(recording, {"p1", "p2", "p3"}, "  We talk about giraffes.\n"), resolved("null"));
  EXPECT_EQ(texts_of("SELECT stable_id || '|' || text || '|' || end_ms FROM utterances ORDER BY start_ms"),
            (std::vector<std::string>{"p1|We talk about giraffes.|15500", "q|unrelated|21000"}));
  // Version 0 marks the summary as out of date, and the change time moves to the fixed current
  // time.
  EXPECT_EQ(texts_of(row_of(recording)), std::vector<std::string>{"0:" + std::to_string(kNow)});
  EXPECT_EQ(fts_hits("giraffes"), 1);
  // The word belonged to a deleted utterance and "cats" to the old text of the one that was kept.
  // Both kinds of entry must leave the full-text index.
  EXPECT_EQ(fts_hits("dogs"), 0);
  EXPECT_EQ(fts_hits("cats"), 0);
  EXPECT_GT(outbox_generation(recording), generation);

  // Naming the edited utterance again does not delete it; identifiers without an utterance add nothing.
  EXPECT_EQ(edit(recording, {"q", "missing", "q"}, "kept"), resolved("null"));
  EXPECT_EQ(
      texts_of("SELECT stable_id || '|' || text || '|' || end_ms FROM utterances WHERE stable_id = 'q'"),
      std::vector<std::string>{"q|kept|21000"});
}

TEST_F(Editing, ParagraphEditRefusalsChangeNothing) {
  const auto recording = add_summarised({{"p1", "first", 0, 1000}, {"p2", "second", 1000, 2000}});
  const auto live = start_live("live-1");
  struct Case {
    const char* name;
    std::int64_t recording;
    std::vector<std::string> ids;
    std::string body;
    std::string_view refusal;
  };
  // Most rows differ from an acceptable call in one respect. A missing first identifier is refused
  // although p2 exists, because there is no utterance to hold the text. In the test above, a
  // missing identifier further back was simply ignored.
  const std::vector<Case> cases = {
      {"blank text", recording, {"p1"}, " \n\t ", edits_text::kEditedTextEmpty},
      {"4,001 characters", recording, {"p1"}, repeat("ü", 4001), edits_text::kEditedTextTooLong},
      {"no identifiers", recording, {}, "text", edits_text::kParagraphNotFound},
      {"first identifier missing", recording, {"nope", "p2"}, "text", edits_text::kParagraphNotFound},
      {"unknown recording", recording + 100, {"p1"}, "text", edits_text::kRecordingNotFound},
      {"still recording", live, {"live-1"}, "text", edits_text::kStillRecording},
  };
  // The refusals run one after another on the same data, so the checks after the loop cover all of
  // them at once.
  for (const auto& c : cases) EXPECT_EQ(edit(c.recording, c.ids, c.body), rejected(c.refusal)) << c.name;
  EXPECT_EQ(texts_of("SELECT text FROM utterances ORDER BY id"),
            (std::vector<std::string>{"first", "second", "live words"}));
  EXPECT_EQ(texts_of(row_of(recording)), std::vector<std::string>{"3:5"});

  // Exactly 4,000 characters (8,000 bytes) is accepted.
  EXPECT_EQ(edit(recording, {"p1"}, repeat("ü", 4000)), resolved("null"));
}

TEST_F(Editing, ReplaceIsExactAndMarksTheSummaryStale) {
  // The first text holds the word twice and the second holds it only in lower case, to tell
  // occurrences from utterances and an exact match from a loose one.
  const auto recording = add_summarised({{"a", "Budget talk: the Budget grows", 0, 10},
                                         {"b", "only budget here", 10, 20},
                                         {"c", "nothing", 20, 30}});
  // Holds the same word in another recording, which must keep its text, its summary version and
  // its change time.
  const auto other = add_summarised({{"z", "Budget elsewhere", 0, 10}});
  const auto generation = outbox_generation(recording);

  // A line feed before the word is dropped; the replacement is used as given.
  EXPECT_EQ(replace(recording, "\nBudget\r\n", "Forecast"), resolved("1"));
  EXPECT_EQ(texts_of("SELECT text FROM utterances ORDER BY id"),
            (std::vector<std::string>{"Forecast talk: the Forecast grows", "only budget here", "nothing",
                                      "Budget elsewhere"}));
  EXPECT_EQ(texts_of(row_of(recording)), std::vector<std::string>{"0:" + std::to_string(kNow)});
  EXPECT_EQ(texts_of(row_of(other)), std::vector<std::string>{"3:5"});
  EXPECT_EQ(fts_hits("forecast"), 1);
  EXPECT_GT(outbox_generation(recording), generation);

  // All three texts contain an "o", so the answer is 3. The replacement contains the searched
  // letter itself, so inserted text must not be searched again, and its outer spaces are kept.
  EXPECT_EQ(replace(recording, "o", " o "), resolved("3"));
  // Each side has 200 characters in 400 bytes and passes the length check. The refusal therefore
  // comes from finding nothing.
  EXPECT_EQ(replace(recording, repeat("ö", 200), repeat("ä", 200)), rejected(edits_text::kNothingReplaced));
}

TEST_F(Editing, ReplaceRefusals) {
  const auto recording = add_summarised({{"a", "budget", 0, 10}});
  const auto live = start_live("live-1");
  struct Case {
    const char* name;
    std::int64_t recording;
    std::string find;
    std::string with;
    std::string_view refusal;
  };
  // A search of line breaks alone is empty once they are dropped. "Budget" is not found because
  // the stored word starts with a small letter, and a replacement of one space counts as empty
  // even though spaces around other text are kept. The last search would match the live text, so
  // only the recording's state refuses it.
  const std::vector<Case> cases = {
      {"find of spaces", recording, "   ", "x", edits_text::kFindEmpty},
      {"find of line breaks", recording, "\r\n", "x", edits_text::kFindEmpty},
      {"replacement of one space", recording, "budget", " ", edits_text::kReplacementEmpty},
      {"find of 201 characters", recording, repeat("ö", 201), "x", edits_text::kFindReplaceTooLong},
      {"replacement of 201 characters", recording, "budget", repeat("ä", 201), edits_text::kFindReplaceTooLong},
      {"text not found", recording, "Budget", "x", edits_text::kNothingReplaced},
      {"unknown recording", recording + 100, "budget", "x", edits_text::kRecordingNotFound},
      {"still recording", live, "live", "x", edits_text::kStillRecording},
  };
  for (const auto& c : cases) EXPECT_EQ(replace(c.recording, c.find, c.with), rejected(c.refusal)) << c.name;
  // The live utterance is checked as well, since its text contains the word searched for in the
  // last case.
  EXPECT_EQ(texts_of("SELECT text FROM utterances ORDER BY id"),
            (std::vector<std::string>{"budget", "live words"}));
  EXPECT_EQ(texts_of(row_of(recording)), std::vector<std::string>{"3:5"});
}

TEST_F(Editing, SpeakerRenameTouchesOnlyTheMeetingsSide) {
  // The label S1 appears on both sides, so a rename that ignored the source would also change the
  // microphone's row.
  const auto recording = add_summarised({{"a", "hi", 0, 10, "S1", "system"},
                                         {"b", "hello", 10, 20, "S1", "microphone"},
                                         {"c", "yes", 20, 30, "Speaker 2", "system"},
                                         {"d", "me", 30, 40, "Me", "microphone"},
                                         {"e", "local", 40, 50, "S012", "system"}});
  // Both the label and the new name are trimmed: " S1 " finds S1, and the name is stored without
  // its spaces.
  EXPECT_EQ(rename_speaker(recording, " S1 ", "  Dana "), resolved("null"));
  EXPECT_EQ(rename_speaker(recording, "Speaker 2", "Eli"), resolved("null"));
  EXPECT_EQ(texts_of("SELECT speaker FROM utterances ORDER BY id"),
            (std::vector<std::string>{"Dana", "S1", "Eli", "Me", "S012"}));
  // The summary stays current; only the change time moves.
  EXPECT_EQ(texts_of(row_of(recording)), std::vector<std::string>{"3:" + std::to_string(kNow)});

  const std::string no_speaker =
      "This passage has no identified speaker. Only a real speaker label can be renamed.";
  struct Case {
    const char* name;
    json speaker;
    std::string name_given;
    std::string refusal;
  };
  // These run after the renames above, so "Eli" is an existing speaker and only the new name can
  // be at fault. S012 exists too and is refused for the form of its label, while "Me" exists only
  // on the microphone's side and so counts as not found.
  const std::vector<Case> cases = {
      {"null speaker", nullptr, "X", no_speaker},
      {"blank speaker", " \t", "X", no_speaker},
      {"paragraph-local label", "S012", "X", std::string(edits_text::kParagraphLocalLabel)},
      {"blank name", "Eli", "   ", std::string(edits_text::kSpeakerNameEmpty)},
      {"61 characters", "Eli", repeat("ñ", 61), std::string(edits_text::kSpeakerNameTooLong)},
      {"label of the microphone side only", "Me", "X", std::string(edits_text::kSpeakerNotFound)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rename_speaker(recording, c.speaker, c.name_given), rejected(c.refusal)) << c.name;
  // Sixty characters take 120 bytes here, so this limit counts characters too.
  EXPECT_EQ(rename_speaker(recording, "Eli", repeat("ñ", 60)), resolved("null"));
}

// A speaker name stored with bytes that are not UTF-8 reaches the page repaired; the page renames it by what
// it was shown, which mends every row of it and queues the recording for the search index again.
TEST_F(Editing, ASpeakerShownRepairedIsRenamedByWhatThePageWasShown) {
  const auto recording = add_summarised({{"a", "hi", 0, 10, "Tomas", "system"},
                                         {"b", "hello", 10, 20, "Tomas", "system"},
                                         {"c", "yes", 20, 30, "Ines", "system"}});
  // The cast turns the bytes into text without checking them, which leaves an invalid byte at the
  // end of the name in both rows.
  exec("UPDATE utterances SET speaker = CAST(X'546F6D6173FF' AS TEXT) WHERE speaker = 'Tomas'");
  // Read after the direct update, so the growth checked below comes from the rename.
  const auto generation = outbox_generation(recording);
  const auto page = call("session_transcript", json{{"sessionId", recording}}.dump());
  ASSERT_TRUE(page.ok) << page.text;
  const std::string shown = json::parse(page.text).at(0).at("speaker").get<std::string>();
  // The page gets U+FFFD in place of the invalid byte, so what it shows is not equal to what is
  // stored.
  ASSERT_EQ(shown, "Tomas\uFFFD");

  ::testing::internal::CaptureStderr();
  // Comparing the shown name with the stored bytes would find nothing. The rename has to match on
  // the repaired form of the stored name.
  EXPECT_EQ(rename_speaker(recording, shown, "Tomas"), resolved("null"));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(texts_of("SELECT speaker FROM utterances ORDER BY id"), (std::vector<std::string>{"Tomas", "Tomas", "Ines"}));
  EXPECT_GT(outbox_generation(recording), generation);
  // One line is logged for the whole rename and not one for each row. The number of rows is given
  // inside it.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("held bytes that were not valid UTF-8 on 2 transcript lines"), std::string::npos) << said;
  // Mended, the name shown before is no speaker of the recording any more.
  EXPECT_EQ(rename_speaker(recording, shown, "Tom"), rejected(std::string(edits_text::kSpeakerNotFound)));
}

TEST_F(Editing, DeleteRemovesTheRecordingAndWhatDependsOnIt) {
  // Both recordings have an utterance with the identifier "a", so deleting by that identifier
  // without the recording would also remove the other one's text.
  const auto recording = add_summarised({{"a", "zebra crossing", 0, 10}});
  const auto kept = add_summarised({{"a", "kept", 0, 10}});
  // Gives the recording a label row. No other recording has one, so the whole label table must be
  // empty after the delete.
  ASSERT_TRUE(call("set_session_labels", json{{"sessionId", recording}, {"labels", {"Work"}}}.dump()).ok);
  // Read after the labels are set, so that a change they may cause in the outbox is not mistaken
  // for the effect of the delete.
  const auto generation = outbox_generation(recording);

  EXPECT_EQ(call("delete_session", json{{"sessionId", recording}}.dump()), resolved("null"));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM utterances WHERE session_id = " + std::to_string(recording)), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM session_labels"), 0);
  EXPECT_EQ(fts_hits("zebra"), 0);
  // The deleted recording stays queued, so the search index drops it too.
  EXPECT_GT(outbox_generation(recording), generation);

  // Deleting again is refused and does not fall on the remaining recording.
  EXPECT_EQ(call("delete_session", json{{"sessionId", recording}}.dump()), rejected(edits_text::kSessionNotFound));
  EXPECT_EQ(int_of("SELECT id FROM sessions"), kept);
}

TEST_F(Editing, DeletingTheRecordingInProgressKeepsItsSpeechOut) {
  const auto live = start_live("live-1");
  EXPECT_EQ(call("delete_session", json{{"sessionId", live}}.dump()), resolved("null"));
  // Deleting also ends the capture's hold on the recording, so nothing is in progress until new
  // speech opens another one.
  EXPECT_EQ(store_->recording_in_progress(), std::nullopt);

  // The deleted speech does not come back; new speech opens a new recording.
  auto gate = store_->write_gate();
  ASSERT_TRUE(gate);
  // The identifier belongs to the deleted speech. The append succeeds but stores nothing, so a
  // late repeat of it is not an error for the caller.
  ASSERT_TRUE(store_->append_live_utterance(*gate, {"live-1", "system", "again", std::nullopt, 0, 0, 10}));
  EXPECT_EQ(store_->recording_in_progress(), std::nullopt);
  // An identifier not seen before opens a new recording, so only deleted speech is kept out and
  // the capture can go on.
  ASSERT_TRUE(store_->append_live_utterance(*gate, {"live-2", "system", "fresh", std::nullopt, 1, 20, 30}));
  EXPECT_TRUE(store_->recording_in_progress());
  // The one recording left is the new one, and its only utterance is the fresh text.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(texts_of("SELECT text FROM utterances"), std::vector<std::string>{"fresh"});
}

}  // namespace
}  // namespace corvalune::testing
