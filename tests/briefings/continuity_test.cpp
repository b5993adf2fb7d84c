// Earlier-meeting candidates and continuity matching on a real store file: address normalization,
// rosters, the overlap rule, the series groups, the candidate query's exclusions and the fingerprint.

#include <gtest/gtest.h>

#include "briefings/briefing_fixture.h"
#include "meeting_continuity/candidates.h"

namespace corvalune::testing {
namespace {

using namespace meeting_continuity;

TEST(BriefingAddresses, NormalizationCases) {
  // The suffix "@x.io" has 5 characters, so 316 letters make an address of 321, one too long.
  // Dropping one letter gives 320, the longest accepted.
  const std::string long_local(321 - std::string("@x.io").size(), 'a');
  // In the first case the address follows a middle dot (C2 B7 in UTF-8) after a display name; the
  // address alone is kept, in lower case. Spaces around an address are trimmed, but one inside it
  // spoils it, as do a domain without a dot, a second @, angle brackets or an empty local part.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Ann Lee \xC2\xB7 Ann.Lee@Example.COM", "ann.lee@example.com"},
      {"  bo@corp.test  ", "bo@corp.test"},
      {"bo@localhost", std::nullopt},
      {"a@b@c.de", std::nullopt},
      {"bo @corp.test", std::nullopt},
      {"<bo@corp.test>", std::nullopt},
      {"@corp.test", std::nullopt},
      {long_local + "@x.io", std::nullopt},
      {long_local.substr(1) + "@x.io", long_local.substr(1) + "@x.io"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_email(text), expected) << text;
}

TEST(BriefingAddresses, RostersDropTheOwnerAndRefuseTooMany) {
  // The owner's list skips an unusable entry and keeps the rest. A meeting's roster is stricter:
  // one unusable entry leaves no roster at all, as shown below.
  const Roster own = own_roster({"Me@Corp.test", "not an address"});
  EXPECT_EQ(own, Roster{"me@corp.test"});
  EXPECT_EQ(non_owner_roster({"me@corp.test"}, own), std::nullopt);  // owner-only: empty
  EXPECT_EQ(non_owner_roster({"a@x.io", "bad"}, own), std::nullopt);  // one failure spoils it
  std::vector<std::string> many;
  // Forty-nine others are accepted and the fiftieth turns the whole roster into none; the list is
  // not cut short.
  for (int i = 0; i < 49; ++i) many.push_back("p" + std::to_string(i) + "@x.io");
  EXPECT_TRUE(non_owner_roster(many, own));
  many.push_back("p49@x.io");
  EXPECT_FALSE(non_owner_roster(many, own));
  // One participant without an address: no roster for the meeting.
  EXPECT_FALSE(meeting_roster(upcoming("k", "T", 0, {"a@x.io", std::nullopt}), own));
}

TEST(BriefingAddresses, OverlapRule) {
  struct Case {
    Roster a, b;
    bool matches;
  };
  // Set against the larger roster, the shared parts are 1/1, 1/2, 2/3, 2/4 and 0/1. Only the first
  // and third match, so exactly half is not enough.
  const std::vector<Case> cases = {
      {{"a"}, {"a"}, true},
      {{"a", "b"}, {"a"}, false},
      {{"a", "b", "c"}, {"a", "b"}, true},
      {{"a", "b", "c", "d"}, {"a", "b"}, false},
      {{"a"}, {"b"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rosters_overlap(c.a, c.b), c.matches) << c.a.size() << "/" << c.b.size();
}

TEST(BriefingCandidates, QueryExcludesAndGroupsSeries) {
  BriefingStore history;
  const std::int64_t start_s = 1'000'000;
  const std::vector<std::string> team = {"a@x.io", "b@x.io", "me@corp.test"};
  // Series "s1": the newer recording's participants do not match, the older one's do.
  history.add({.id = 1, .key = "s1", .title = "Orchid Sync", .participants = team, .started_at = start_s - 9000});
  history.add({.id = 2, .key = "s1", .title = "Orchid Sync v2", .participants = {"z@x.io"}, .started_at = start_s - 5000});
  // Never candidates: still running, no utterances, same key as the meeting, ending at its start.
  history.add({.id = 3, .key = "s2", .title = "R", .participants = team, .started_at = start_s - 4000, .ended_at = std::nullopt});
  // Its default end is 1800 s after its start, which is start_s - 2200 and early enough. The empty
  // lines are therefore what excludes it.
  history.add({.id = 4, .key = "s3", .title = "N", .participants = team, .started_at = start_s - 4000, .lines = {}});
  history.add({.id = 5, .key = "up", .title = "U", .participants = team, .started_at = start_s - 4000});
  history.add({.id = 6, .key = "s4", .title = "E", .participants = team, .started_at = start_s - 100, .ended_at = start_s});
  // Bad participants column: one empty entry, never matching.
  history.add({.id = 7, .key = "s5", .title = "B", .participants = {}, .started_at = start_s - 3000});
  // The column normally holds a list, which add() writes from a vector, so a value of another
  // shape has to be set by SQL afterwards.
  execute_sql(history.store(), "UPDATE sessions SET calendar_participants='{}' WHERE id=7");

  // The extra 999 ms must be dropped when the start is turned into seconds. Compared in
  // milliseconds, recording 6, which ends at start_s, would end before the meeting and slip in.
  const auto meeting = upcoming("up", "Orchid Sync", start_s * 1000 + 999, {"a@x.io", "b@x.io", "me@corp.test"});
  auto candidates = load_candidates(history.store(), meeting);
  ASSERT_TRUE(candidates) << candidates.error();
  std::vector<std::int64_t> ids;
  for (const auto& candidate : *candidates) ids.push_back(candidate.id);
  // Newest start first: 7 at -3000, 2 at -5000, 1 at -9000, all relative to start_s.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 2, 1}));
  EXPECT_EQ(candidates->front().participants, std::vector<std::string>{""});

  const Roster own = own_roster(meeting.self_emails);
  const auto groups = continuity_groups(*meeting_roster(meeting, own), own, *candidates);
  ASSERT_EQ(groups.size(), 1u);
  // One matching recording is enough to bring in its whole series, so recording 2 is listed
  // although its own participants do not match.
  EXPECT_EQ(groups[0].session_ids, (std::vector<std::int64_t>{2, 1}));
  // The start comes from the newest member, while the title is not that member's "Orchid Sync v2".
  // The counts cover a and b of the matching recording, without the owner and without z from the
  // newer one.
  EXPECT_EQ(groups[0].started_at, start_s - 5000);
  EXPECT_EQ(groups[0].title, "Orchid Sync");
  EXPECT_EQ(groups[0].shared_participants, 2u);
  EXPECT_EQ(groups[0].previous_participants, 2u);
}

TEST(BriefingCandidates, SixSeriesKeepTheFourNewest) {
  std::vector<BriefingCandidate> candidates;
  // Each key is its own series, and a higher i means an older start, so the list is already newest
  // first. Of series 0 to 5 the groups keep 0 to 3.
  for (int i = 0; i < 6; ++i)
    candidates.push_back({.key = "k" + std::to_string(i), .participants = {"a@x.io"}, .id = i, .started_at = 100 - i});
  const auto groups = continuity_groups(Roster{"a@x.io"}, {}, candidates);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups.front().session_ids.front(), 0);
  EXPECT_EQ(groups.back().session_ids.front(), 3);
}

TEST(BriefingCandidates, FingerprintFollowsEveryInput) {
  const auto meeting = upcoming("up", "Orchid Sync", 5000, {"a@x.io"});
  const std::vector<BriefingCandidate> candidates = {{.key = "s", .title = "T", .id = 1}};
  const auto base = briefing_fingerprint(meeting, candidates, "built_in:m", "en", "Orchid Sync\n\n");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 64u);
  // Equal inputs must give an equal value before the inequalities below mean anything; each of
  // those changes a single input.
  EXPECT_EQ(briefing_fingerprint(meeting, candidates, "built_in:m", "en", "Orchid Sync\n\n"), base);
  EXPECT_NE(briefing_fingerprint(meeting, candidates, "built_in:m", "zh-CN", "Orchid Sync\n\n"), base);
  EXPECT_NE(briefing_fingerprint(meeting, candidates, "ollama:m", "en", "Orchid Sync\n\n"), base);
  auto edited = candidates;
  edited[0].summary = "new";
  EXPECT_NE(briefing_fingerprint(meeting, edited, "built_in:m", "en", "Orchid Sync\n\n"), base);
  // The stamp is compared as exact text, so the order of its parts matters. It is made from the
  // meeting alone, so a new candidate, model or language leaves it as it is.
  EXPECT_EQ(context_stamp(meeting), R"(["up","Orchid Sync",5000,"",["a@x.io"]])");
}

}  // namespace
}  // namespace corvalune::testing
