// Metadata matching on the kit's history: title, summary and attendee matches and their order, the
// e-mail rule (an invited address matches by its local part's names, not its domain, and never by a
// prefix), generic invitation words, entity candidates that need every word (with the Latin spelling of
// a Cyrillic title), and the term check that keeps only words transcript search never heard.

#include "discover/retrieval/metadata_matching.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discover/retrieval_fixture.h"

namespace corvalune::discover {
namespace {

class MetadataMatching : public ::testing::Test, public fixture::RetrievalHistory {
 protected:
  MetadataMatching() {
    set_participants("supplier", R"(["Dana Whitfield", "omar.haddad@greenvalley.example"])");
    set_participants("hiring", R"(["Ana Lima", "support@kitchen.example", "team"])");
    set_participants("tasting", R"({"not": "a list"})");
  }

  std::vector<std::string> keys(const std::vector<std::int64_t>& ids) const {
    std::vector<std::string> out;
    for (auto recording : ids) out.push_back(key_of(recording));
    return out;
  }
};

TEST_F(MetadataMatching, TitlesSummariesAndAttendees) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {{"review"}, {"supplier", "finance"}},
      {{"Finance", "review", "finance"}, {"finance", "supplier"}},
      {{"menu"}, {"kickoff", "summer"}},
      {{"launch"}, {"launch-moved", "launch-retro", "kickoff"}},  // titles first, then summaries
      {{"omar"}, {"supplier"}},                                   // the address's local part
      {{"haddad"}, {"supplier"}},
      {{"greenvalley"}, {}},  // its domain is not a name
      {{"oma"}, {}},          // no prefix matching
      {{"ana"}, {"hiring"}},
      {{"support", "team"}, {}},  // generic invitation words
      {{"salads"}, {"summer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    auto matched = match_recording_titles(history().store(), c.words);
    ASSERT_TRUE(matched) << matched.error();
    EXPECT_EQ(keys(*matched), c.expected);
  }
}

TEST_F(MetadataMatching, QuestionMatchesUseOnlyUnspokenWords) {
  const std::vector<std::string> words{"budget", "review"};
  spoken({"budget"});
  auto matched = entity_matches_for_question(history().store(), words);
  ASSERT_TRUE(matched);
  EXPECT_EQ(keys(*matched), (std::vector<std::string>{"supplier", "finance"}));

  spoken({"review"});  // every word heard: no metadata word is left
  EXPECT_EQ(entity_matches_for_question(history().store(), words), Result<std::vector<std::int64_t>>{});

  worker().set_count("review", 0);
  worker().set_behaviour(testing::ScriptedWorker::Kind::count_words, testing::ScriptedWorker::Behaviour::refuse);
  EXPECT_EQ(entity_matches_for_question(history().store(), words), Result<std::vector<std::int64_t>>{});
}

TEST_F(MetadataMatching, EntityCandidatesNeedEveryWord) {
  struct Case {
    std::vector<std::string> words;
    bool fixation;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {{"green", "valley"}, true, {"supplier"}},
      {{"green", "salads"}, true, {}},
      {{"Malik"}, true, {"russian", "empty-title"}},  // a speaker name
      {{"dana"}, true, {"supplier"}},
      {{"planyorka"}, true, {"russian"}},  // the title Планёрка in Latin letters
      {{"planyorka"}, false, {}},
      {{"x"}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    auto found = entity_recordings(history().store(), c.words, c.fixation);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(keys(*found), c.expected);
  }
}

TEST(ParticipantTokens, AddressesAndUnreadableValues) {
  EXPECT_EQ(participant_name_tokens(R"(["Priya Shah", "tomas.garcia@x.example"])"),
            (TokenSet{"priya", "shah", "tomas", "garcia"}));
  EXPECT_TRUE(participant_name_tokens(R"(["ok", 3])").empty());
  EXPECT_TRUE(participant_name_tokens("not json").empty());
  EXPECT_EQ(name_terms(std::vector<std::string>{" Priya ", "Al", "Meeting", "noreply", "Zoë"}),
            (std::vector<std::string>{"priya", "zoë"}));
}

}  // namespace
}  // namespace corvalune::discover
