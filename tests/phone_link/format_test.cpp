// The wire format's request reading and offer rules, the inbox records and folder tidying, the names
// and the pairing link's encoding: tables of the cases that matter.

#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "phone_link/inbox.h"
#include "phone_link/link.h"
#include "phone_link/pairing.h"
#include "phone_link/wire.h"
#include "support/temp_dir.h"

namespace corvalune::phone_link {
namespace {

// Checks the phone link's plain functions on literal inputs, with no link or listener running.
// Request lines go through parse_request and the offers through check_offer, each compared with an
// exact code, so the order of the checks is pinned as well as their result. The inbox test writes
// real files to a temporary folder, runs clean_inbox over it and reads the survivors back with
// sorted_inbox. The last test follows a device name from cleaning through percent-encoding into
// the finished pairing link.
TEST(PhoneWire, RequestLinesAreReadOrRefusedWithTheirCode) {
  // The version is judged before the shape: an array or an object without "v" is refused as
  // "version", while text that is not JSON at all is "invalid". Only the integer 1 passes, so 1.0
  // and "1" fail too. The last start time, 9223372036854775808, is one more than a signed 64-bit
  // integer holds and must be refused, not wrapped to a negative time.
  const struct {
    std::string line;
    std::string outcome;  // "hello", "pair", "send" or the error code
  } kCases[] = {
      {R"({"v":1,"op":"hello","token":"t"})", "hello"},
      {R"( {"v":1,"op":"hello","token":"x","token":"t"} )", "hello"},  // the last duplicate counts
      {R"({"v":1.0,"op":"hello","token":"t"})", "version"},
      {R"({"v":"1","op":"hello","token":"t"})", "version"},
      {R"([1,"hello"])", "version"},
      {R"({"op":"hello","token":"t"})", "version"},
      {R"(not json)", "invalid"},
      {R"({"v":1,"op":"Hello","token":"t"})", "invalid"},
      {R"({"v":1,"op":"hello"})", "invalid"},
      {R"({"v":1,"op":"pair","secret":"s","deviceName":"n"})", "pair"},
      {R"({"v":1,"op":"pair","secret":"s","deviceName":"n","platform":null})", "pair"},
      {R"({"v":1,"op":"pair","secret":"s","deviceName":"n","platform":"windows"})", "invalid"},
      {R"({"v":1,"op":"send","token":"t","recording":{"id":"a","startedAtMs":1,"durationMs":1,"bytes":1,"sha256":"s","format":"flac"}})",
       "send"},
      {R"({"v":1,"op":"send","token":"t","recording":{"id":"a","startedAtMs":1,"durationMs":1,"bytes":-1,"sha256":"s","format":"flac"}})",
       "invalid"},
      {R"({"v":1,"op":"send","token":"t","recording":{"id":"a","startedAtMs":1.5,"durationMs":1,"bytes":1,"sha256":"s","format":"flac"}})",
       "invalid"},
      {R"({"v":1,"op":"send","token":"t","recording":{"id":"a","startedAtMs":9223372036854775808,"durationMs":1,"bytes":1,"sha256":"s","format":"flac"}})",
       "invalid"},
  };
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.line);
    auto request = parse_request(item.line);
    if (!request) {
      EXPECT_EQ(request.error(), item.outcome);
    } else {
      // Indexed by the position of the alternative in the request variant, so this order must
      // follow the variant's own: pair is 0, hello 1, send 2.
      const char* kinds[] = {"pair", "hello", "send"};
      EXPECT_EQ(kinds[request->index()], item.outcome);
    }
  }
  // A phone that leaves out "platform" is taken to be an iOS one.
  auto pair = parse_request(R"({"v":1,"op":"pair","secret":"s","deviceName":"n"})");
  EXPECT_EQ(std::get<PairRequest>(*pair).platform, DevicePlatform::ios);
  // The reply is one line ended by a newline, with its keys in alphabetical order, as
  // nlohmann::json stores them.
  EXPECT_EQ(error_reply("busy"), "{\"error\":\"busy\",\"ok\":false}\n");
}

TEST(PhoneWire, OfferRulesApplyInTheirOrder) {
  // A fixed time passed in by the caller, so the day-ahead limits can be tested to the millisecond
  // without a clock.
  const std::int64_t now = 1'800'000'000'000;
  const RecordingOffer good{
      "0F8FAD5B-D9CB-469F-A165-70867728950E", now, 1000, 10, std::string(64, 'A'), "flac"};
  // A case without a code is an accepted offer. Each limit is tested on both sides where it
  // matters: 1,073,741,824 bytes pass and one more is too large; a start 86,400,000 ms ahead
  // passes and one more millisecond is invalid.
  const struct {
    const char* name;
    std::function<void(RecordingOffer&)> change;
    std::optional<std::string> code;
  } kCases[] = {
      {"upper-case id and digest", [](RecordingOffer&) {}, std::nullopt},
      {"FLAC", [](RecordingOffer& o) { o.format = "FLAC"; }, "invalid"},
      {"short id", [](RecordingOffer& o) { o.id.pop_back(); }, "invalid"},
      {"digest not hex", [](RecordingOffer& o) { o.sha256[3] = 'g'; }, "invalid"},
      {"1 GiB", [](RecordingOffer& o) { o.bytes = 1'073'741'824; }, std::nullopt},
      {"1 GiB and a byte", [](RecordingOffer& o) { o.bytes = 1'073'741'825; }, "too_large"},
      {"over 12 h with no bytes",
       [](RecordingOffer& o) {
         // This offer breaks two rules at once. Twelve hours are 43,200,000 ms, so the duration is
         // one over, and zero bytes alone would give "invalid". The expected "too_large" shows
         // that the upper limits are checked before the empty values.
         o.bytes = 0;
         o.duration_ms = 43'200'001;
       },
       "too_large"},
      {"no bytes", [](RecordingOffer& o) { o.bytes = 0; }, "invalid"},
      {"no duration", [](RecordingOffer& o) { o.duration_ms = 0; }, "invalid"},
      {"a day ahead", [now](RecordingOffer& o) { o.started_at_ms = now + 86'400'000; }, std::nullopt},
      {"more than a day ahead", [now](RecordingOffer& o) { o.started_at_ms = now + 86'400'001; }, "invalid"},
  };
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.name);
    // Each case changes its own copy, because check_offer also writes to the offer it is given.
    RecordingOffer offer = good;
    item.change(offer);
    EXPECT_EQ(check_offer(offer, now), item.code);
  }
  // An accepted offer comes back with its id and digest in lower case, so later comparisons and
  // file names need only one spelling.
  RecordingOffer folded = good;
  ASSERT_FALSE(check_offer(folded, now));
  EXPECT_EQ(folded.id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(folded.sha256, std::string(64, 'a'));
}

TEST(PhoneInbox, StartUpTidiesAndListingsKeepQueueOrder) {
  testing::TempDir dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next step looks at the folder.
  auto write = [&](const std::string& name, const std::string& body) { std::ofstream(dir / name) << body; };
  auto record = [](std::string id, std::int64_t received, std::int64_t started) {
    InboxItem made;
    made.id = std::move(id);
    made.received_at = received;
    made.started_at_ms = started;
    made.sha256 = std::string(64, '0');
    return made;
  };
  const std::string a = "00000000-0000-4000-8000-00000000000a", b = "00000000-0000-4000-8000-00000000000b",
                    c = "00000000-0000-4000-8000-00000000000c";
  // The times are chosen to test both sort keys. Item c was received at 4 and comes first; a and b
  // were both received at 5, so the earlier recording start, 100 against 900, puts b before a.
  ASSERT_TRUE(write_inbox_item(dir.path(), record(a, 5, 900)));
  ASSERT_TRUE(write_inbox_item(dir.path(), record(b, 5, 100)));
  ASSERT_TRUE(write_inbox_item(dir.path(), record(c, 4, 999)));
  for (const auto& id : {a, b, c}) write(id + ".flac", "fLaC");
  // Clean-up removes a half-received file, audio without a record and the bare "{}" record.
  write("00000000-0000-4000-8000-0000000000dd.partial", "half");
  write("00000000-0000-4000-8000-0000000000ee.flac", "no record");
  write("00000000-0000-4000-8000-0000000000ff.json", "{}");
  // Clean-up leaves names it does not take for its own: a .json.tmp file and a pair with an
  // upper-case id both stay in the folder, though neither shows up in the listing.
  write("00000000-0000-4000-8000-000000000011.json.tmp", "being written");
  write("00000000-0000-4000-8000-0000000000AB.json", "upper-case id inside");
  write("00000000-0000-4000-8000-0000000000AB.flac", "x");
  // The record is indented by two spaces and ends at its closing brace, with no newline after it.
  std::ifstream written(dir / (a + ".json"));
  std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_EQ(text.back(), '}');

  clean_inbox(dir.path());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    left.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> kept = {"00000000-0000-4000-8000-000000000011.json.tmp",
                                   "00000000-0000-4000-8000-0000000000AB.flac",
                                   "00000000-0000-4000-8000-0000000000AB.json",
                                   a + ".flac",
                                   a + ".json",
                                   b + ".flac",
                                   b + ".json",
                                   c + ".flac",
                                   c + ".json"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  const auto listed = sorted_inbox(dir.path());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, c);
  EXPECT_EQ(listed[1].id, b);
  EXPECT_EQ(listed[2].id, a);

  // Records without "platform" or "error" still read; an unknown state does not.
  auto parsed = parse_inbox_record(
      R"({"id":"x","deviceId":"d","deviceName":"n","startedAtMs":1,"durationMs":1,"bytes":1,"sha256":"s","receivedAt":1,"state":"queued"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->platform, DevicePlatform::ios);
  EXPECT_FALSE(parsed->error);
  EXPECT_FALSE(parse_inbox_record(
      R"({"id":"x","deviceId":"d","deviceName":"n","startedAtMs":1,"durationMs":1,"bytes":1,"sha256":"s","receivedAt":1,"state":"importing"})"));
}

TEST(PhoneNames, NamesAreCleanedAndEncodedForThePairingLink) {
  EXPECT_EQ(clean_name(" \x01\t \x7f "), "");
  EXPECT_EQ(clean_name(std::string(100, 'x')), std::string(64, 'x'));
  std::string emoji;
  // Each emoji is four bytes in UTF-8, so 64 of them take 256 bytes and must still pass whole. The
  // limit of 64 therefore counts characters, not bytes, and the 65th is dropped without cutting
  // one in half.
  for (int i = 0; i < 64; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(clean_name(emoji + "\xF0\x9F\x98\x80"), emoji);
  EXPECT_EQ(percent_encode("Meeting Room 5/B"), "Meeting%20Room%205%2FB");
  // Encoding works on the UTF-8 bytes, so one accented letter becomes two escapes.
  EXPECT_EQ(percent_encode("Andr\xC3\xA9"), "Andr%C3%A9");
  // The 16 secret bytes take 22 Base64 characters without padding. The name and the address are
  // percent-encoded, so the space becomes %20 and the colon before the port %3A.
  EXPECT_EQ(pairing_url("m", "f", std::string(16, '\0'), "a b", "127.0.0.1:9"),
            "corvalune-pair://v1?m=m&f=f&s=AAAAAAAAAAAAAAAAAAAAAA&n=a%20b&a=127.0.0.1%3A9");
}

}  // namespace
}  // namespace corvalune::phone_link
