// Deleting a recording removes every reference to it from the workflow bookkeeping in the same
// transaction, through the recording list's delete command.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "recordings/recordings_fixture.h"
#include "store/recording_edits.h"
#include "workflows/forget_recording.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;
using nlohmann::json;

// Stores a hand-made bookkeeping value in the settings table, deletes a recording through its
// command and reads the value back. A reference to the recording can be a session_id field, the
// part of a string before a colon, or a whole object key. When the delete is refused, the test
// expects the stored text to be exactly what it was. Each test must store its value before calling
// remove.
class WorkflowBookkeeping : public RecordingsFixture {
 protected:
  void store_bookkeeping(const std::string& text) {
    auto db = store_->connection();
    ASSERT_TRUE(db);
    auto insert = (*db)->prepare("INSERT INTO settings(key, value) VALUES('workflows.v1', ?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, text));
    ASSERT_TRUE(insert->execute());
  }
  // Throws when the row is missing, so a lost setting fails the test instead of reading as empty
  // text.
  std::string bookkeeping() {
    return texts_of("SELECT value FROM settings WHERE key = 'workflows.v1'").at(0);
  }
  lib::testing::Answer remove(std::int64_t recording) {
    return call("delete_session", json{{"sessionId", recording}}.dump());
  }
};

TEST_F(WorkflowBookkeeping, DeletingRecordingFourLeavesFortyTwoAndFourteenAlone) {
  // Make recording 4 exist, with 14 and 42 among the others.
  for (int i = 1; i <= 4; ++i) add_recording(1000 + i, {{"s" + std::to_string(i), "words", 0, 10}});
  // The numbers 14, 42 and 44 all contain a 4, so matching on part of a number would remove their
  // entries as well.
  store_bookkeeping(json{
      {"version", 1},
      {"suggestions",
       {{{"id", "a"}, {"session_id", 4}},
        {{"id", "b"}, {"session_id", 42}},
        {{"id", "c"}, {"session_id", 4}}}},
      {"seen", {{"4:x", true}, {"42:x", true}, {"14:y", true}}},
      {"handled", {"4:one", "42:one", "14:one", "4"}},
      {"drafted", {"4:d", "44:d"}},
      {"followups_seen", {{"4", "fp"}, {"42", "fp2"}}},
      {"last_detection", {{"session_id", 4}, {"title", "t"}, {"created", 1}, {"unchecked", 0}}},
      {"set_aside", 3}}.dump());

  EXPECT_EQ(remove(4), resolved("null"));

  const json after = json::parse(bookkeeping());
  EXPECT_EQ(after["suggestions"], json::parse(R"([{"id":"b","session_id":42}])"));
  EXPECT_EQ(after["seen"], json::parse(R"({"14:y":true,"42:x":true})"));
  // The bare "4" stays, because an entry of this list refers to a recording only through the
  // number before a colon. In followups_seen the bare number is the key itself, so that one goes.
  EXPECT_EQ(after["handled"], json::parse(R"(["42:one","14:one","4"])"));
  EXPECT_EQ(after["drafted"], json::parse(R"(["44:d"])"));
  EXPECT_EQ(after["followups_seen"], json::parse(R"({"42":"fp2"})"));
  EXPECT_TRUE(after["last_detection"].is_null());
  EXPECT_EQ(after["set_aside"], 3);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE id = 4"), 0);
}

TEST_F(WorkflowBookkeeping, UnreadableBookkeepingRefusesTheDelete) {
  const auto id = add_recording(1000, {{"s1", "words", 0, 10}});
  // Three ways to be unreadable: JSON that breaks off, a list where an object is needed, and an
  // object whose seen field has the wrong type.
  for (const std::string text : {"{\"settings\":", "[1,2]", R"({"seen":[]})"}) {
    SCOPED_TRACE(text);
    // store_bookkeeping does a plain insert, so the value from the previous round has to be
    // removed first.
    exec("DELETE FROM settings WHERE key = 'workflows.v1'");
    store_bookkeeping(text);
    EXPECT_EQ(remove(id), rejected(workflows::kStorageUnavailable));
    // Compared as text, so even rewriting the same content in another format would fail.
    EXPECT_EQ(bookkeeping(), text);
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE id = " + std::to_string(id)), 1);
  }
}

TEST_F(WorkflowBookkeeping, MissingRecordingLeavesBookkeepingUnchanged) {
  // Both entries refer to recording 9, which does not exist. The refused delete must not tidy them
  // away.
  const std::string text = R"({"handled":["9:a"],"followups_seen":{"9":"x"}})";
  store_bookkeeping(text);
  EXPECT_EQ(remove(9), rejected(store::recording_edits_text::kSessionNotFound));
  EXPECT_EQ(bookkeeping(), text);
}

}  // namespace
}  // namespace corvalune::testing
