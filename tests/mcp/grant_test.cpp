// The registry's grant rules, the rate limiter, the recording helpers and the tool list of recordings.

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "mcp/cursor.h"
#include "mcp/dispatch.h"
#include "mcp/execute.h"
#include "mcp/list_recordings.h"
#include "mcp/mcp_fixture.h"
#include "mcp/recording_access.h"
#include "mcp/texts.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;
using mcp::DataScopeKind;

// Runs with the local zone set to `zone` and puts the previous one back.
class ScopedZone {
 public:
  // Copies the old value before setenv, which may invalidate the pointer getenv returned. The C
  // library takes up the new zone at tzset.
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Unsets TZ when there was none before, so later tests see the machine's own zone again.
  ~ScopedZone() {
    if (previous_) ::setenv("TZ", previous_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor must tell apart from a value to put
  // back.
  std::optional<std::string> previous_;
};

// Flattens a validation into one string so that a table row can expect either a grant or a
// refusal. A grant reads name|scopes|from|to|ids with "-" for an absent bound; a refusal is its
// error text alone.
std::string grant_outcome(std::string_view name, std::vector<std::string> scopes, DataScopeKind kind,
                          std::optional<std::string> from, std::optional<std::string> to,
                          std::vector<std::string> ids = {}) {
  auto grant = mcp::validate_grant(name, scopes, kind, from, to, ids, true);
  if (!grant) return grant.error().text();
  return fmt::format("{}|{}|{}|{}|{}", grant->name, json(grant->scopes).dump(),
                     grant->from ? std::to_string(*grant->from) : "-", grant->to ? std::to_string(*grant->to) : "-",
                     json(grant->selected_ids).dump());
}

TEST(McpGrant, ValidationTable) {
  // Date-only bounds are read in the local zone, so the expected seconds below hold only with the
  // zone fixed.
  const ScopedZone zone("Europe/Berlin");
  std::string emoji80;
  // Each round adds one character of four bytes. The 80 characters take 320 bytes and are still
  // accepted, so the name limit counts characters and not bytes; one "x" more makes 81 and is
  // refused.
  for (int i = 0; i < 80; ++i) emoji80 += "\xF0\x9F\x98\x80";
  struct Case {
    std::string name;
    std::vector<std::string> scopes;
    DataScopeKind kind;
    std::optional<std::string> from, to;
    std::vector<std::string> ids;
    std::string expected;
  };
  // Names are trimmed and their inner blanks collapsed; scopes are trimmed, sorted and freed of
  // duplicates, but their case counts. A single day runs from 1740783600 to 1740869999, which is
  // 86399 seconds later, so the end date is included. A blank date counts as absent. Ids are
  // compared as numbers, so "12", "+12" and "12" give one 12, yet a leading blank or a zero is
  // refused.
  const std::vector<Case> cases = {
      {" \t Team \t  bot ", {" recordings:read", "recordings:read", "agenda:read"}, DataScopeKind::all_history,
       std::nullopt, std::nullopt, {}, "Team bot|[\"agenda:read\",\"recordings:read\"]|-|-|[]"},
      {emoji80, {}, DataScopeKind::all_history, std::nullopt, std::nullopt, {}, emoji80 + "|[]|-|-|[]"},
      {emoji80 + "x", {}, DataScopeKind::all_history, std::nullopt, std::nullopt, {},
       "An MCP client name cannot exceed 80 characters."},
      {" \t ", {}, DataScopeKind::all_history, std::nullopt, std::nullopt, {}, "An MCP client name is required."},
      {"a", {"Recordings:read"}, DataScopeKind::all_history, std::nullopt, std::nullopt, {},
       "Unknown MCP permission: Recordings:read."},
      // Local midnight and 23:59:59 in Berlin (winter: +01:00); an RFC 3339 instant whatever the zone.
      {"a", {}, DataScopeKind::date_range, "2025-03-01", "2025-03-01", {}, "a|[]|1740783600|1740869999|[]"},
      {"a", {}, DataScopeKind::all_history, "2025-03-01T10:00:00+01:00", std::nullopt, {}, "a|[]|1740819600|-|[]"},
      {"a", {}, DataScopeKind::date_range, "2025-03-02", "2025-03-01", {},
       "The MCP history start cannot be after its end."},
      {"a", {}, DataScopeKind::date_range, " ", std::nullopt, {}, "A date-range grant needs a start or end date."},
      {"a", {}, DataScopeKind::date_range, "03/01/2025", std::nullopt, {}, "Invalid date: 03/01/2025. Use YYYY-MM-DD."},
      {"a", {}, DataScopeKind::selected_recordings, std::nullopt, std::nullopt, {"12", "+12", "12"},
       "a|[]|-|-|[12]"},
      {"a", {}, DataScopeKind::selected_recordings, std::nullopt, std::nullopt, {" 12"},
       "A selected recording no longer exists."},
      {"a", {}, DataScopeKind::selected_recordings, std::nullopt, std::nullopt, {"0"},
       "A selected recording no longer exists."},
      {"a", {}, DataScopeKind::selected_recordings, std::nullopt, std::nullopt, {},
       "Select at least one recording for this MCP client."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grant_outcome(c.name, c.scopes, c.kind, c.from, c.to, c.ids), c.expected) << c.name;
  }
}

TEST(McpGrant, DaylightSavingBoundaries) {
  // Clocks jump from 00:00 to 01:00 in Santiago on 2024-09-08; 23:59:59 happens twice there on 2024-04-06.
  const ScopedZone zone("America/Santiago");
  // A start at a midnight that the clocks skip is refused, not moved to the next valid time.
  EXPECT_EQ(mcp::parse_history_boundary("2024-09-08", false).error().text(),
            "The local time-zone boundary for 2024-09-08 does not exist.");
  const auto end = mcp::parse_history_boundary("2024-04-06", true);
  // The outer value tells whether parsing succeeded, the inner one whether there is a bound at
  // all.
  ASSERT_TRUE(end && *end);
  // The two candidates are 3600 seconds apart. Taking the later one keeps the repeated hour inside
  // the granted day.
  EXPECT_EQ(**end, 1712462399);  // the later 23:59:59 (UTC-04:00), not 1712458799
}

TEST(McpGrant, RevisionChangesWithWhatDecidesAccess) {
  const mcp::RevisionInputs base{{1, 2, 3}, "[\"a\"]", "date_range", 0, std::nullopt, true, {3, 1}};
  const std::string reference = mcp::client_revision(base);
  EXPECT_EQ(reference.size(), 43u);
  mcp::RevisionInputs reordered = base;
  // The same ids as the base in another order: a selection is a set, so its order must not change
  // the revision.
  reordered.selected = {1, 3};
  EXPECT_EQ(mcp::client_revision(reordered), reference);
  // Six copies of the base, each altered in one respect, so a failure points at the input that no
  // longer counts.
  std::vector<mcp::RevisionInputs> changed(6, base);
  changed[0].scopes = "[\"a\",\"b\"]";
  changed[1].kind = "all_history";
  // Moves the value 0 from the start to the end. The revision must tell which bound is set, and an
  // absent bound from one at second 0.
  changed[2].from = std::nullopt;
  changed[2].to = 0;
  changed[3].expose_speaker_names = false;
  changed[4].selected = {1};
  changed[5].token_hash = {1, 2, 4};
  for (const auto& inputs : changed) EXPECT_NE(mcp::client_revision(inputs), reference);
}

TEST_F(McpServiceTest, IssuedCredentialsAndStoredHash) {
  const auto client = issue({"recordings:list"});
  EXPECT_EQ(client.access_token().size(), 72u);
  // A dot at index 28 leaves 72 - 28 - 1 = 43 characters after it.
  EXPECT_EQ(client.access_token().find('.'), 28u);
  EXPECT_EQ(client.client_id.substr(0, 4), "mcp_");
  auto db = store_->connection();
  ASSERT_TRUE(db);
  // instr gives 0 when the text is not found, so the second column shows that the stored bytes do
  // not contain the secret itself.
  auto row = (*db)->prepare("SELECT length(token_hash), instr(CAST(token_hash AS TEXT), ?1) FROM mcp_clients");
  // A failed step and a missing row both end the test here, before any column is read.
  ASSERT_TRUE(row && row->bind(1, client.secret) && row->step().value_or(false));
  EXPECT_EQ(row->column_int64(0), 32);
  EXPECT_EQ(row->column_int64(1), 0);
  const json config = mcp::client_server_config("/opt/corvalune-mcp", client.client_id, client.secret);
  // Compared as text, so an added member or a changed order fails too. The token travels in the
  // environment and not among the command's arguments.
  EXPECT_EQ(config.dump(), "{\"command\":\"/opt/corvalune-mcp\",\"env\":{\"CORVALUNE_MCP_ACCESS_TOKEN\":\"" +
                               client.access_token() + "\"}}");
}

TEST(McpRegistry, ServerProgramPath) {
  TempDir resources;
  // Nothing at the first candidates: this (debug) build finds the server in its own build tree.
  EXPECT_EQ(mcp::server_program_path(resources.path()), std::filesystem::path(CORVALUNE_MCP_BINARY));
  // A file written this way gets no execute permission: being there is enough for it to win over
  // the build tree.
  std::ofstream(resources / "corvalune-mcp") << "#!/bin/sh\n";
  EXPECT_EQ(mcp::server_program_path(resources.path()), resources / "corvalune-mcp");
}

TEST_F(McpServiceTest, RateLimits) {
  base::ManualClock clock(1'750'000'000'000);
  // The limiter reads the overridden clock, so time passes only through advance and the counts
  // below are exact.
  const base::ScopedClockOverride use(clock);
  // Dereferences retry_after_ms without a check: a refusal must carry it.
  const auto check = [&](const std::string& client, bool search) {
    auto outcome = mcp::RateLimiter::check(*service_, client, search);
    return outcome ? std::string("ok") : outcome.error().message + " " + std::to_string(*outcome.error().retry_after_ms);
  };
  // A new client may send 20 requests at one instant; the 21st is refused.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(check("a", false), "ok") << i;
  EXPECT_EQ(check("a", false), "This MCP client is making requests too quickly. 3000");
  EXPECT_EQ(check("b", false), "ok");  // a bucket of its own
  // One second gives back enough for one request but not for two.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(check("a", false), "ok");
  EXPECT_EQ(check("a", false), "This MCP client is making requests too quickly. 3000");

  // Twenty searches 2.5 s apart pass; a 21st within 60 s of the first does not, and spends a token.
  for (int i = 0; i < 20; ++i) {
    clock.advance(std::chrono::milliseconds(2500));
    ASSERT_EQ(check("s", true), "ok") << i;
  }
  // The clock stands 19 x 2.5 = 47.5 s after the first search, so all twenty still count.
  EXPECT_EQ(check("s", true), "This MCP client is searching too quickly. 3000");
  // The search limit does not hold back the same client's other requests.
  EXPECT_EQ(check("s", false), "ok");
  clock.advance(std::chrono::milliseconds(12'500));  // the first search is now 60 s old
  // 47.5 + 12.5 = 60 s, and a search exactly that old no longer counts. The refused one was not
  // counted either, or there would again be twenty.
  EXPECT_EQ(check("s", true), "ok");
}

TEST_F(McpServiceTest, RecordingHelpers) {
  const std::int64_t early = add_recording(1'600'000'000, "  ");
  const std::int64_t late = add_recording(1'700'000'000, "https://meet.example.com/abc");
  sql("INSERT INTO sessions(started_at, title, created_at, updated_at) VALUES(1700000500, 'running', 1, 1)");
  const std::string running = "3";
  mcp::AuthorizedGrant grant;
  grant.kind = DataScopeKind::selected_recordings;
  grant.selected_recordings = {late};
  // Holds the grant by reference, so the change of kind further down applies to later calls.
  // Absent error members show as "-".
  const auto outcome = [&](std::string_view id) {
    auto found = mcp::resolve_recording(*store_, grant, id);
    if (found) return "found " + std::to_string(found->id) + " [" + found->title + "]";
    return found.error().code + " " + found.error().message + " " + found.error().entity.value_or("-") + " " +
           found.error().id.value_or("-");
  };
  const std::string late_text = std::to_string(late);
  EXPECT_EQ(outcome(late_text), "found " + late_text + " []");  // a title made of a link is empty
  EXPECT_EQ(outcome("+" + late_text), "found " + late_text + " []");
  EXPECT_EQ(outcome("0" + late_text), "found " + late_text + " []");
  // Outside the grant answers exactly like a recording that does not exist.
  EXPECT_EQ(outcome(std::to_string(early)), "not_found Recording not found. recording " + std::to_string(early));
  // An id that parses is reported as its number, without the sign; the ones below that do not
  // parse or are out of range come back as they were sent.
  EXPECT_EQ(outcome("+999"), "not_found Recording not found. recording 999");
  EXPECT_EQ(outcome(running), "not_found Recording not found. recording 3");
  for (const std::string id : {"abc", "0", "-3", "99999999999999999999"}) {
    EXPECT_EQ(outcome(id), "not_found Recording not found. recording " + id);
  }
  grant.kind = DataScopeKind::all_history;
  // With this kind the list of selected recordings no longer restricts anything. The title of
  // blanks gets the placeholder, unlike the title made of a link.
  EXPECT_EQ(outcome(std::to_string(early)), "found " + std::to_string(early) + " [Untitled recording]");

  // Dates.
  const auto date = [](std::string text, bool end) {
    auto parsed = mcp::parse_date_argument(text, end);
    return parsed ? mcp::format_utc_seconds(**parsed) : parsed.error().message;
  };
  EXPECT_EQ(date("2025-03-04", false), "2025-03-04T00:00:00Z");
  EXPECT_EQ(date(" 2025-03-04 ", true), "2025-03-04T23:59:59Z");
  EXPECT_EQ(date("2025-03-04T10:00:00+02:00", true), "2025-03-04T08:00:00Z");
  EXPECT_EQ(date("2025-03-04T10:00:00.900Z", false), "2025-03-04T10:00:00Z");
  EXPECT_EQ(date("04/03/2025", false), "Invalid date: 04/03/2025. Use ISO 8601.");
  // A number of seconds too large for a calendar date falls back to the epoch.
  EXPECT_EQ(mcp::format_utc_seconds(std::int64_t{1} << 60), "1970-01-01T00:00:00Z");
  EXPECT_EQ(mcp::format_utc_timestamp(1'772'600'767'000, mcp::TimePrecision::milliseconds), "2026-03-04T05:06:07.000Z");

  // Generic speaker labels and links.
  EXPECT_EQ(mcp::generic_speaker_number(" SPEAKER +2 "), 2u);
  // The largest 64-bit unsigned number is still a label; one more is refused below and does not
  // wrap round to 0.
  EXPECT_EQ(mcp::generic_speaker_number("speaker 18446744073709551615"), 18446744073709551615u);
  for (const char* text : {"speaker 0", "speaker -1", "speaker +", "speaker", "speaker 18446744073709551616"}) {
    EXPECT_EQ(mcp::generic_speaker_number(text), std::nullopt) << text;
  }
  // Brackets, the href attribute and the comma after a bare link go with the link, and runs of
  // blanks become one. "Node.js" has a dot but no path and stays.
  EXPECT_EQ(mcp::strip_links("Join  <https://zoom.us/j/1>\n at href=\"www.x.org\" or zoom.us/j/2, about Node.js"),
            "Join at or about Node.js");
}

TEST_F(McpServiceTest, ListRecordingsPagesFiltersAndCursors) {
  mcp::AuthorizedGrant grant;
  grant.kind = DataScopeKind::all_history;
  grant.client_revision = "rev";
  grant.expose_speaker_names = false;
  // 45 recordings an hour apart make pages of 20, 20 and 5. Only the oldest has the other title
  // and any speakers, so a filter that finds it must look beyond the first page.
  for (int i = 0; i < 45; ++i) {
    add_recording(1'700'000'000 + i * 3600, i == 0 ? "Weekly sync" : "Meeting " + std::to_string(i),
                  i == 0 ? std::vector<std::pair<std::string, std::string>>{{"system", "Ana"}, {"system", "Bo"},
                                                                           {"microphone", "Me"}}
                         : std::vector<std::pair<std::string, std::string>>{});
  }
  // Holds the grant by reference: the revisions set further down take effect in the next call.
  const auto list = [&](json arguments) { return mcp::tool_list_recordings(*store_, *service_, grant, arguments); };
  auto first = list(json::object());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["recordings"].size(), 20u);
  EXPECT_EQ((*first)["recordings"][0]["title"], "Meeting 44");
  EXPECT_EQ((*first)["recordings"][0]["duration_ms"], 1'800'000);
  auto second = list({{"cursor", (*first)["next_cursor"]}});
  ASSERT_TRUE(second);
  auto third = list({{"cursor", (*second)["next_cursor"]}});
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["recordings"].size(), 5u);
  EXPECT_TRUE((*third)["next_cursor"].is_null());

  // Filters: title (case-folded), "me", a generic speaker without exposure, a name without exposure.
  EXPECT_EQ((*list({{"title_query", "SYNC"}}))["recordings"].size(), 1u);
  EXPECT_EQ((*list({{"speaker", "Me"}}))["recordings"].size(), 1u);
  // Generic numbers count the system speakers only: Ana and Bo are 1 and 2, and the microphone's
  // speaker does not become 3.
  EXPECT_EQ((*list({{"speaker", "Speaker 2"}}))["recordings"].size(), 1u);
  EXPECT_EQ((*list({{"speaker", "Speaker 3"}}))["recordings"].size(), 0u);
  // A real name is refused with an error, where an empty list would suggest that the name was
  // looked up.
  EXPECT_EQ(list({{"speaker", "Ana"}}).error().message, "This MCP client does not have speaker-name exposure permission.");
  EXPECT_EQ(list({{"date_from", "2023-11-14T23:00:01Z"}, {"date_to", "2023-11-14T23:00:00Z"}}).error().message,
            "date_from cannot be after date_to.");

  // A cursor is tied to its arguments (in any member order), the data and the client's grant.
  auto one = list({{"limit", 1}});
  const std::string cursor = (*one)["next_cursor"];
  EXPECT_TRUE(list({{"limit", 1}, {"cursor", cursor}}));
  // The cursor itself is genuine but was made for limit 1, so it is stale and not invalid.
  EXPECT_EQ(list({{"limit", 2}, {"cursor", cursor}}).error().message, mcp::texts::kStaleCursor);
  std::string altered = cursor;
  // Picks a character that is sure to differ from the last one.
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(list({{"limit", 1}, {"cursor", altered}}).error().message, mcp::texts::kInvalidCursor);
  EXPECT_EQ(list({{"limit", 1}, {"cursor", "nodot"}}).error().message, mcp::texts::kInvalidCursor);
  grant.client_revision = "other";
  EXPECT_EQ(list({{"limit", 1}, {"cursor", cursor}}).error().message, mcp::texts::kStaleCursor);
  // Puts the revision back so that the new recording is the only reason for the next refusal.
  grant.client_revision = "rev";
  add_recording(1'800'000'000, "New");
  EXPECT_EQ(list({{"limit", 1}, {"cursor", cursor}}).error().message, mcp::texts::kStaleCursor);
  // The cursor is left out of the fingerprint; otherwise the request that brings a cursor could
  // not match the one that produced it.
  EXPECT_EQ(mcp::request_fingerprint("list_recordings", json::parse(R"({"limit":2,"speaker":"me"})")),
            mcp::request_fingerprint("list_recordings", json::parse(R"({"speaker":"me","limit":2,"cursor":"x"})")));
  // A cursor from another service (another run) is invalid.
  auto other = mcp::McpService::create();
  ASSERT_TRUE(other);
  // Needs a new cursor, since the earlier one is already stale from the added recording and would
  // not show what the other service does.
  auto fresh = list({{"limit", 1}});
  EXPECT_EQ(mcp::tool_list_recordings(*store_, **other, grant, {{"limit", 1}, {"cursor", (*fresh)["next_cursor"]}})
                .error()
                .message,
            mcp::texts::kInvalidCursor);
}

}  // namespace
}  // namespace corvalune::testing
