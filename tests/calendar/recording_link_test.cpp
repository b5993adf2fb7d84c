#include <gtest/gtest.h>

#include "store/meeting_link.h"
#include "store/store_handle.h"
#include "store/titles_labels.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::store {
namespace {

Result<bool> attach(StoreHandle& store, const std::string& key, const std::string& title,
                    const std::string& replaced) {
  const LinkedMeeting meeting{key, title, std::string("agenda ") + key, {"Ada", "Grace"}};
  return attach_meeting_to_recording(store, meeting, replaced);
}

TEST(RecordingMeetingLink, KeptForTheNextRecordingThenTitleFollowsMeetingsButNotTheUser) {
  testing::TempDir data;
  auto store = testing::open_store(data.path());
  auto db = testing::open_plain(store->database_path());
  auto titles = [&] {
    return testing::query_texts(db, "SELECT title || '|' || calendar_title FROM sessions");
  };

  // Nothing records yet: the meeting waits for the recording's row.
  EXPECT_EQ(attach(*store, "a", "Kickoff", ""), false);
  {
    auto gate = store->write_gate();
    ASSERT_TRUE(gate);
    ASSERT_TRUE(store->append_live_utterance(*gate, TranscriptRow{"u1", "microphone", "Hi", {}, 0, 0, 10}));
  }
  EXPECT_EQ(titles(), std::vector<std::string>{"Kickoff|Kickoff"});
  EXPECT_EQ(testing::query_texts(db, "SELECT calendar_participants FROM sessions"),
            std::vector<std::string>{R"(["Ada","Grace"])"});

  // A title taken from the meeting linked before follows the newly matched meeting.
  EXPECT_EQ(attach(*store, "b", "Design review", " Kickoff "), true);
  EXPECT_EQ(titles(), std::vector<std::string>{"Design review|Design review"});
  // A title the user typed stays.
  ASSERT_TRUE(rename_session(*store, *store->recording_in_progress(), "My notes"));
  EXPECT_EQ(attach(*store, "c", "Retro", "Design review"), false);
  EXPECT_EQ(titles(), std::vector<std::string>{"My notes|Retro"});

  // The recording reads back the meeting it was given; a blank title is kept as none and reads back empty.
  const std::int64_t recording = *store->recording_in_progress();
  EXPECT_EQ(store->session_meeting(recording).value(),
            (LinkedMeeting{"c", "Retro", "agenda c", {"Ada", "Grace"}}));
  EXPECT_EQ(attach(*store, "d", "  ", ""), false);
  EXPECT_EQ(testing::query_texts(db, "SELECT COALESCE(calendar_title, 'none') FROM sessions"),
            std::vector<std::string>{"none"});
  EXPECT_EQ(store->session_meeting(recording).value(),
            (LinkedMeeting{"d", "", "agenda d", {"Ada", "Grace"}}));
}

}  // namespace
}  // namespace corvalune::store
