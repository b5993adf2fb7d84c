// The people of the saved meetings, collected from a real store file: calendar participants and named
// speakers, how each entry becomes a person, and the order of people and meetings.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "meeting_people/people.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

using meeting_people::Person;

class PeopleTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open_store(dir_.path()); }

  // A recording with its participants (JSON text or none) and utterances of (speaker, source).
  void recording(std::int64_t id, std::int64_t started_at, const char* participants,
                 std::vector<std::pair<const char*, const char*>> speakers) {
    std::string sql = "INSERT INTO sessions(id,started_at,ended_at,title,calendar_participants) VALUES(" +
                      std::to_string(id) + "," + std::to_string(started_at) + "," +
                      std::to_string(started_at + 60) + ",'Meeting " + std::to_string(id) + "'," +
                      (participants ? "'" + std::string(participants) + "'" : std::string("NULL")) + ");";
    int n = 0;
    for (const auto& [speaker, source] : speakers) {
      sql += "INSERT INTO utterances(session_id,idx,stable_id,source,start_ms,end_ms,ts,speaker,text) VALUES(" +
             std::to_string(id) + "," + std::to_string(n) + ",'u" + std::to_string(id) + "-" + std::to_string(n) +
             "','" + source + "'," + std::to_string(n * 1000) + "," + std::to_string(n * 1000 + 900) + ",0," +
             (speaker ? "'" + std::string(speaker) + "'" : std::string("NULL")) + ",'words');";
      ++n;
    }
    execute_sql(*store_, sql);
  }

  std::vector<Person> people() {
    auto db = store_->connection();
    EXPECT_TRUE(db) << db.error();
    auto collected = meeting_people::collect_people(**db);
    EXPECT_TRUE(collected) << collected.error();
    return collected.value_or(std::vector<Person>{});
  }

  const Person* find(const std::vector<Person>& list, const std::string& id) {
    for (const Person& person : list)
      if (person.id == id) return &person;
    return nullptr;
  }

  TempDir dir_;
  std::unique_ptr<store::StoreHandle> store_;
};

TEST_F(PeopleTest, EntriesBecomePeopleByAddressOrByName) {
  recording(1, 100,
            R"(["Ann Lee <Ann.Lee@Example.COM>","bo@example.com","Cara · Team Blue","x@@y.z","@a.b","a.b@"," sp ace@x.y ",""])",
            {{"Speaker 2", "system"}, {"S3", "system"}, {"Speaker B", "system"}, {"Me", "microphone"},
             {"Me", "system"}, {"  ", "system"}});
  const auto list = people();

  const Person* ann = find(list, "email:ann.lee@example.com");
  ASSERT_NE(ann, nullptr);
  EXPECT_EQ(ann->name, "Ann Lee");
  EXPECT_EQ(ann->email, "ann.lee@example.com");
  const Person* bo = find(list, "email:bo@example.com");
  ASSERT_NE(bo, nullptr);
  EXPECT_EQ(bo->name, "bo@example.com");
  // A name, the dot and a team name is a name, separator included.
  EXPECT_NE(find(list, "name:Cara · Team Blue"), nullptr);
  // Two at signs, an at sign first or last, a space inside: not addresses.
  EXPECT_NE(find(list, "name:x@@y.z"), nullptr);
  EXPECT_NE(find(list, "name:@a.b"), nullptr);
  EXPECT_NE(find(list, "name:a.b@"), nullptr);
  EXPECT_NE(find(list, "name:sp ace@x.y"), nullptr);
  // Unnamed speakers and the microphone's "Me" are nobody; "Speaker B" and the far side's "Me" are.
  EXPECT_EQ(find(list, "name:Speaker 2"), nullptr);
  EXPECT_EQ(find(list, "name:S3"), nullptr);
  const Person* far_me = find(list, "name:Me");
  ASSERT_NE(far_me, nullptr);
  EXPECT_TRUE(far_me->meetings.at(0).spoken);
  EXPECT_FALSE(far_me->meetings.at(0).invited);
  EXPECT_NE(find(list, "name:Speaker B"), nullptr);
  // Every "email:" key sorts before every "name:" key.
  EXPECT_EQ(list.front().id.rfind("email:", 0), 0u);
  EXPECT_EQ(list.back().id.rfind("name:", 0), 0u);
}

TEST_F(PeopleTest, FirstRealNameWinsOverABareAddress) {
  recording(1, 100, R"(["dan@example.com"])", {{"Someone", "system"}});
  recording(2, 200, R"(["Dan · dan@example.com"])", {{"Someone", "system"}});
  recording(3, 300, R"(["Daniel <DAN@example.com>"])", {{"Someone", "system"}});
  const auto list = people();
  const Person* dan = find(list, "email:dan@example.com");
  ASSERT_NE(dan, nullptr);
  EXPECT_EQ(dan->name, "Dan");
  ASSERT_EQ(dan->meetings.size(), 3u);
  EXPECT_EQ(dan->meetings[0].id, 3);  // newest first
}

// A speaker named like the one invitee of that name with an address is that invitee; two invitees of
// the name, or a speaker of another recording, stay apart.
TEST_F(PeopleTest, ASpeakerNamedLikeAnInviteeIsThatInvitee) {
  recording(1, 100, R"(["Dana <dana@example.com>","Bo · bo@example.com"])", {{"Dana", "system"}, {"dana", "system"}});
  recording(2, 200, R"(["Sam · sam@a.example","Sam · sam@b.example"])", {{"Sam", "system"}});
  recording(3, 300, R"(["tom@example.com"])", {{"Dana", "system"}, {"tom@example.com", "system"}});
  const auto list = people();
  const Person* dana = find(list, "email:dana@example.com");
  ASSERT_NE(dana, nullptr);
  ASSERT_EQ(dana->meetings.size(), 1u);
  EXPECT_TRUE(dana->meetings[0].spoken && dana->meetings[0].invited);
  // Recording 3 invited no Dana: its speaker is the name alone.
  const Person* named = find(list, "name:Dana");
  ASSERT_NE(named, nullptr);
  ASSERT_EQ(named->meetings.size(), 1u);
  EXPECT_EQ(named->meetings[0].id, 3);
  EXPECT_EQ(find(list, "name:dana"), nullptr);
  EXPECT_NE(find(list, "name:Sam"), nullptr);
  EXPECT_TRUE(find(list, "email:tom@example.com")->meetings[0].spoken);
}

TEST_F(PeopleTest, MeetingFlagsOrderAndRecordingsWithoutSpeech) {
  // Spoke and was invited in recording 1; recordings 2 and 3 start together; 4 has no utterances.
  recording(1, 100, R"(["Eve"])", {{"Eve", "system"}});
  recording(2, 500, R"(["Eve"])", {{"Other", "system"}});
  recording(3, 500, R"(["Eve"])", {{"Other", "system"}});
  execute_sql(*store_, "INSERT INTO sessions(id,started_at,calendar_participants) VALUES(4,900,'[\"Eve\",\"Zed\"]')");
  recording(5, 50, "not json", {{"Other", "system"}});
  const auto list = people();
  const Person* eve = find(list, "name:Eve");
  ASSERT_NE(eve, nullptr);
  ASSERT_EQ(eve->meetings.size(), 3u);
  EXPECT_EQ(eve->meetings[0].id, 3);
  EXPECT_EQ(eve->meetings[1].id, 2);
  EXPECT_EQ(eve->meetings[2].id, 1);
  EXPECT_TRUE(eve->meetings[2].spoken && eve->meetings[2].invited);
  EXPECT_TRUE(!eve->meetings[0].spoken && eve->meetings[0].invited);
  EXPECT_EQ(find(list, "name:Zed"), nullptr);

  const auto people = nlohmann::json::parse(meeting_people::people_json(list));
  EXPECT_EQ(people[0]["email"], nullptr);
  EXPECT_EQ(people[0]["meetings"][0]["title"], "Meeting 3");
}

}  // namespace
}  // namespace corvalune::testing
