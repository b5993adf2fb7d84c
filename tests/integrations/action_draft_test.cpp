// The draft reader and writer: members in any order, defaults, and the reader's messages for unknown,
// duplicate, missing and mistyped members.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/json.h"
#include "integrations/draft.h"

namespace corvalune::integrations {
namespace {

// Goes through the same two steps for each test text: parse with the members kept in order, then
// build the draft. A failure of either step comes back as the error of the Result, so a row of the
// table can expect both kinds in the same way.
Result<Draft> read(std::string_view text) {
  auto parsed =
      base::json::parse_ordered(text, {.duplicates = base::json::ReadOptions::Duplicates::last_wins});
  if (!parsed) return fail(parsed.error());
  return draft_from_json(*parsed);
}

TEST(ActionDraft, ReaderMessagesAndDefaults) {
  struct Case {
    std::string_view json;
    std::string_view error;  // empty: reads
  } cases[] = {
      {R"({"action":"slack_message","text":"hi"})", ""},
      {R"({"text":"hi","action":"telegram_message"})", ""},
      {R"({"action":"slack_message","text":"hi","destination":"C1"})",
       "unknown field `destination`, expected `text` or `channel`"},
      {R"({"action":"crm_activity","provider":"pipedrive","kind":"task","record_type":"deal","record_id":"1","title":"t","text":"x"})",
       "unknown variant `pipedrive`, expected `hubspot` or `salesforce`"},
      {R"({"action":"crm_activity","provider":"hubspot","record_type":"deal","record_id":"1","text":"x"})",
       "missing field `kind`"},
      {R"({"action":"calendar_create","title":"t","text":"x","start":"s","end":"e","attendees":[],"meet":"yes"})",
       "invalid type for `meet`, expected a boolean"},
      {R"({"action":"gmail_send","to":["a@b.c",1],"subject":"s","text":"x"})",
       "invalid type for `to`, expected a sequence of strings"},
      {R"({"text":"hi"})", "missing field `action`"},
      {R"({"action":"fax","text":"hi"})", "unknown variant `fax`"},
      {R"(["slack_message","hi"])", "invalid type: expected internally tagged enum Draft"},
  };
  // The expected text is compared as a prefix, so a message may go on after it, as with the
  // unknown action "fax". One wrong element is enough to refuse a whole list: the 1 in `to` fails
  // although the address before it is a string.
  for (const auto& c : cases) {
    const auto draft = read(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(draft) << c.json << ": " << draft.error();
    } else {
      // ASSERT and not EXPECT, because the next line reads the error, which only a failed result
      // has.
      ASSERT_FALSE(draft) << c.json;
      EXPECT_TRUE(draft.error().text().starts_with(c.error)) << draft.error();
    }
  }
  const Draft slack = read(R"({"action":"slack_message","text":"hi"})").value();
  // An optional member that was left out reads as empty text, not as an error.
  EXPECT_EQ(slack.text("channel"), "");
  // The draft names no provider here; it follows from the action, as does the label.
  EXPECT_EQ(draft_provider(slack), IntegrationProvider::slack);
  EXPECT_EQ(draft_action_label(slack), "message");
}

TEST(ActionDraft, WriterRoundTripsEveryKind) {
  const std::string_view drafts[] = {
      R"({"action":"crm_activity","provider":"salesforce","kind":"note","record_type":"lead","record_id":"00Q","title":"t","text":"x"})",
      R"({"action":"whatsapp_template","to":"4912345678","template":"t","language":"en","parameters":["a","b"]})",
      R"({"action":"calendar_create","title":"t","text":"x","start":"s","end":"e","attendees":["a@b.c"],"meet":true})",
      R"({"action":"jira_create","title":"t","text":"x"})",
  };
  for (auto text : drafts) {
    const Draft draft = read(text).value();
    const auto written = draft_to_json(draft);
    EXPECT_EQ(written.begin().key(), "action");
    // Compares drafts and not texts, because the writer may add members that the input left out.
    // The first draft has no "due", is written with a null one, and must still read back as equal.
    EXPECT_EQ(draft_from_json(written).value(), draft) << written.dump();
  }
  const auto note = draft_to_json(read(drafts[0]).value());
  EXPECT_TRUE(note["due"].is_null());
  // For a CRM activity the label comes from `kind` and the provider from the `provider` member,
  // since the action alone settles neither.
  EXPECT_EQ(draft_action_label(read(drafts[0]).value()), "note");
  EXPECT_EQ(draft_provider(read(drafts[0]).value()), IntegrationProvider::salesforce);
}

}  // namespace
}  // namespace corvalune::integrations
