// WhatsApp Business, HubSpot and Salesforce against their fakes: what their destination and record
// lookups list, a previewed action posted through each with the reference the fake made, and the checks
// that stop an action before anything is sent.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "integrations/provider_fixture.h"
#include "integrations/providers/crm.h"
#include "integrations/providers/whatsapp.h"

namespace corvalune::integrations {
namespace {

using Json = nlohmann::json;
using provider_testing::ProviderServices;

// The BODY is always components[0] and `extra` follows it in order, which lets a test reach into a
// template by index. Status is APPROVED and the parameters are positional, so a test that needs
// another state overwrites that one key afterwards.
Json approved(std::string name, std::string language, std::string body, Json extra = Json::array()) {
  Json components = Json::array({Json{{"type", "BODY"}, {"text", body}}});
  for (auto& component : extra) components.push_back(component);
  return Json{{"name", name},
              {"language", language},
              {"status", "APPROVED"},
              {"parameter_format", "POSITIONAL"},
              {"components", components}};
}

// An error from the command is handed on unchanged, so `.value()` at the call site is where a
// refused command shows. Malformed JSON is not turned into an error: Json::parse throws and ends
// the test.
Result<Json> json_of(Result<std::string> text) {
  if (!text) return fail(text.error());
  return Json::parse(*text);
}

// `whatsapp` has to be declared before `app`: members are built in declaration order and `app`
// takes the fake's certificate file in its initializer. Destruction runs the other way round, so
// the fake outlives the services that point at it.
struct WhatsAppFixture : ::testing::Test {
  corvalune::testing::FakeWhatsApp whatsapp;
  ProviderServices app{whatsapp.ca_file()};

  WhatsAppFixture() {
    app.services.endpoints.whatsapp_api = whatsapp.api_url();
    // The second number has no verified_name and is listed with an empty name. The third displays
    // only spaces, and the listing leaves it out.
    whatsapp.numbers = Json::array({
        Json{{"id", "1098765"}, {"display_phone_number", "+49 30 1234"}, {"verified_name", "Acme"}},
        Json{{"id", "1098766"}, {"display_phone_number", "+49 30 9999"}},
        Json{{"id", "1098767"}, {"display_phone_number", "   "}},
    });
    // b_note stands before a_note, and fr before de, so that a listing in order has to sort. `gap`
    // jumps from {{1}} to {{3}} and `buttons` carries a BUTTONS component; neither is listed. Keep
    // follow_up last, because a later test edits it through templates.back().
    whatsapp.templates = Json::array({
        approved("b_note", "en", "Hi {{1}}"),
        approved("a_note", "fr", "Bonjour {{1}}, {{2}}"),
        approved("a_note", "de", "Hallo"),
        approved("gap", "en", "{{1}} and {{3}}"),
        approved("buttons", "en", "Hi", Json::array({Json{{"type", "BUTTONS"}}})),
        approved("follow_up", "en", "Hello {{1}}, the notes of {{+2}} are ready.",
                 Json::array({Json{{"type", "FOOTER"}, {"text", "Acme GmbH"}}})),
    });
    // phone_id picks the first number above, which is why a preview shows +49 30 1234 as the
    // sender.
    app.replace([&](Configuration& configuration) {
      configuration.connections[IntegrationProvider::whatsapp] =
          Connection{.label = "Acme WhatsApp",
                     .fields = {{"business_id", whatsapp.business_id}, {"phone_id", "1098765"}},
                     .secret = whatsapp.token,
                     .enabled = true};
    });
  }
};

TEST_F(WhatsAppFixture, DestinationsListNumbersAndOnlySendableTemplatesInOrder) {
  const Json listed = json_of(app.call("whatsapp_destinations")).value();
  EXPECT_EQ(listed["numbers"], Json::parse(R"([{"id":"1098765","display":"+49 30 1234","name":"Acme"},
                                                {"id":"1098766","display":"+49 30 9999","name":""}])"));
  // Reduced to name/language pairs, the list shows both sort keys at once: a_note/de comes before
  // a_note/fr, and both before b_note/en.
  std::vector<std::string> templates;
  for (const auto& entry : listed["templates"])
    templates.push_back(entry["name"].get<std::string>() + "/" + entry["language"].get<std::string>());
  EXPECT_EQ(templates, (std::vector<std::string>{"a_note/de", "a_note/fr", "b_note/en", "follow_up/en"}));
  // Index 3 is follow_up in the sorted list. Its {{1}} and {{+2}} count as two parameters, so the
  // plus sign does not hide a placeholder.
  EXPECT_EQ(listed["templates"][3]["parameters"], 2);
}

TEST_F(WhatsAppFixture, SendsTheRenderedTemplateAndRefusesOneThatChangedSincePreview) {
  const Json draft = {{"action", "whatsapp_template"},
                      {"to", "4915112345678"},
                      {"template", "follow_up"},
                      {"language", "en"},
                      {"parameters", Json::array({"Ana", "Monday"})}};
  // The preview returns the id under which the action is later executed; the draft itself is not
  // passed a second time.
  const Json shown = json_of(app.call("preview_integration_action", Json{{"draft", draft}})).value();
  EXPECT_EQ(shown["destination"], "+4915112345678 \u00b7 Acme WhatsApp");
  // The rows are compared as an array, so their order counts too. Ana fills {{1}}, Monday fills
  // {{+2}}, and the footer follows the body after one blank line.
  EXPECT_EQ(shown["fields"],
            Json::parse(R"([["Send from","+49 30 1234"],["Template","follow_up"],["Language","en"],
      ["Message","Hello Ana, the notes of Monday are ready.\n\nAcme GmbH"]])"));
  const Json record = json_of(app.call("execute_integration_action", Json{{"id", shown["id"]}})).value();
  // This is an ASSERT because the lines below index posted()[0], which does not exist if nothing
  // was sent.
  ASSERT_EQ(whatsapp.posted().size(), 1u);
  EXPECT_EQ(record["outcome"], "accepted");
  EXPECT_EQ(record["reference"], whatsapp.posted()[0].reference);
  // The values travel as typed parameters in the order of the draft, with the first one meant for
  // {{1}}.
  EXPECT_EQ(whatsapp.posted()[0].body["template"]["components"][0]["parameters"],
            Json::parse(R"([{"text":"Ana","type":"text"},{"text":"Monday","type":"text"}])"));

  // The second preview is taken while the template still has its old text; the edit comes between
  // preview and execution.
  const Json again = json_of(app.call("preview_integration_action", Json{{"draft", draft}})).value();
  // The new text still takes two parameters, so a check of the count alone would let it through.
  // Only comparing the wording, or what is rendered from it, can notice the change.
  whatsapp.templates.back()["components"][0]["text"] = "Hello {{1}}, see you {{2}}.";
  const Json stale = json_of(app.call("execute_integration_action", Json{{"id", again["id"]}})).value();
  // The command itself succeeds and the refusal is found in the record's outcome. The post count
  // stays at 1, which is the message sent earlier in this test.
  EXPECT_EQ(stale["outcome"], "not_sent");
  EXPECT_EQ(whatsapp.posted().size(), 1u);
}

// Placeholders are filled by their number and not by where they stand: "A {{+2}} {{1}}" with x and
// y gives "A y x". Too few or too many values give template_parameters, while {{0}}, inner spaces
// or a missing end make the template itself unsupported. The row with 21 values yields
// invalid_input although "A" has no placeholder, so that limit is checked before the count is
// matched.
TEST(WhatsAppTemplates, RenderingRules) {
  struct Case {
    std::string body;
    std::vector<std::string> values;
    std::string expected;  // the text, or the error code
  } cases[] = {
      {"A {{1}} B {{2}}", {"x", "y"}, "A x B y"},
      {"A {{1}} B {{2}}", {"x"}, "template_parameters"},
      {"A {{1}} B {{2}}", {"x", "y", "z"}, "template_parameters"},
      {"A {{+2}} {{1}}", {"x", "y"}, "A y x"},
      {"A {{0}}", {"x"}, "template_unsupported"},
      {"A {{ 1 }}", {"x"}, "template_unsupported"},
      {"A {{1", {"x"}, "template_unsupported"},
      {"A", std::vector<std::string>(21, "x"), "invalid_input"},
  };
  for (const auto& c : cases) {
    const auto rendered = whatsapp::render_template(approved("t", "en", c.body), c.values);
    // Text and error code are folded into one string, so a row that should fail but renders is
    // caught by the same comparison.
    EXPECT_EQ(rendered ? *rendered : rendered.error().code(), c.expected) << c.body;
  }
  // The header goes in front of the body and the footer behind it, and the three texts are joined
  // with blank lines. An empty value list is right here because none of them has a placeholder.
  Json header = approved("t", "en", "Body");
  header["components"].insert(header["components"].begin(),
                              Json{{"type", "HEADER"}, {"format", "TEXT"}, {"text", "Head"}});
  header["components"].push_back(Json{{"type", "FOOTER"}, {"text", "Foot"}});
  EXPECT_EQ(whatsapp::render_template(header, {}), std::string("Head\n\nBody\n\nFoot"));
  // Only the status differs from a template that would render, so the refusal can come from
  // nothing else.
  Json draft_status = approved("t", "en", "Body");
  draft_status["status"] = "PENDING";
  EXPECT_EQ(whatsapp::render_template(draft_status, {}), errors::failed("template_unsupported"));
}

// As with the other fakes, `hubspot` precedes `app` so that its certificate file exists when the
// services are built.
struct HubSpotFixture : ::testing::Test {
  corvalune::testing::FakeHubSpot hubspot;
  ProviderServices app{hubspot.ca_file()};

  HubSpotFixture() {
    app.services.endpoints.hubspot_api = hubspot.base_url();
    // The contacts step through the naming fallbacks: 501 has a blank first name and is left with
    // its last name, 502 has only an email, and 503 has nothing to show. 504 is archived. Only the
    // first two appear in the search result.
    hubspot.records["contacts"] = Json::array({
        Json{{"id", "501"},
             {"properties", {{"firstname", "  "}, {"lastname", "Lima"}, {"email", "ana@x.io"}}}},
        Json{{"id", "502"}, {"properties", {{"email", "only@x.io"}}}},
        Json{{"id", "503"}, {"properties", Json::object()}},
        Json{{"id", "504"}, {"archived", true}, {"properties", {{"firstname", "Gone"}}}},
    });
    // Deal 77 is live and 78 archived, so the same draft can be pointed at a usable record and at
    // one that must be refused.
    hubspot.records["deals"] =
        Json::array({Json{{"id", "77"}, {"properties", {{"dealname", "Renewal 2027"}}}},
                     Json{{"id", "78"}, {"archived", true}, {"properties", {{"dealname", "Old"}}}}});
    // portal_id is stored as a string copied from the fake at this moment. Changing hubspot.portal
    // later does not reach it, which is how a test makes the connected account and the stored one
    // disagree.
    app.replace([&](Configuration& configuration) {
      configuration.connections[IntegrationProvider::hubspot] =
          Connection{.label = "Acme CRM",
                     .fields = {{"portal_id", std::to_string(hubspot.portal)}},
                     .secret = hubspot.token,
                     .enabled = true};
    });
  }
};

TEST_F(HubSpotFixture, SearchNamesContactsAndChecksTheAccount) {
  const Json found =
      json_of(app.call("crm_search",
                       Json{{"provider", "hubspot"}, {"recordType", "contact"}, {"query", "  li  "}}))
          .value();
  // "Lima" has no leading space, so the blank first name is dropped before the parts are joined.
  // For 502 the email serves as both name and detail.
  EXPECT_EQ(found, Json::parse(R"([{"id":"501","name":"Lima","detail":"ana@x.io"},
                                   {"id":"502","name":"only@x.io","detail":"only@x.io"}])"));
  // The body is compared as raw text, so the key order matters as well as the values. The query "
  // li  " is sent trimmed, as "li".
  EXPECT_EQ(hubspot.server().requests_to("/crm/v3/objects/contacts/search").at(0).body,
            R"({"limit":10,"properties":["firstname","lastname","email"],"query":"li"})");
  // " l " is trimmed to a single character and refused, while the two letters of "li" were
  // accepted above. jira is a known provider but not one that crm_search takes.
  const std::pair<Json, std::string> refused[] = {
      {{{"provider", "hubspot"}, {"recordType", "lead"}, {"query", "li"}}, "invalid_input"},
      {{{"provider", "hubspot"}, {"recordType", "contact"}, {"query", " l "}}, "invalid_input"},
      {{{"provider", "jira"}, {"recordType", "contact"}, {"query", "li"}}, "invalid_input"},
  };
  for (const auto& [args, error] : refused)
    EXPECT_EQ(app.call("crm_search", args), errors::failed(error)) << args.dump();
  // The arguments of this call are valid; the only thing wrong is that the fake's account no
  // longer matches the stored portal_id.
  hubspot.portal = 1;
  EXPECT_EQ(app.call("crm_search", Json{{"provider", "hubspot"}, {"recordType", "deal"}, {"query", "re"}}),
            errors::failed("crm_account_changed"));
}

TEST_F(HubSpotFixture, PostsATaskToTheRecordAndKeepsItsId) {
  const Json draft = {{"action", "crm_activity"},
                      {"provider", "hubspot"},
                      {"kind", "task"},
                      {"record_type", "deal"},
                      {"record_id", "77"},
                      {"title", "Send <quote>"},
                      {"text", "Line 1\nLine 2 & more"},
                      {"due", "2027-01-15 09:30:00+01:00"}};
  const Json shown = json_of(app.call("preview_integration_action", Json{{"draft", draft}})).value();
  EXPECT_EQ(shown["action"], "task");
  // The label joins the stored portal id with the deal's name and record id, so the name has to be
  // looked up during the preview.
  EXPECT_EQ(shown["destination"], "HubSpot 4455667 \u00b7 Renewal 2027 (77)");
  EXPECT_EQ(shown["fields"][2], Json::parse(R"(["Due","2027-01-15 09:30:00+01:00"])"));
  const Json record = json_of(app.call("execute_integration_action", Json{{"id", shown["id"]}})).value();
  ASSERT_EQ(hubspot.posted().size(), 1u);
  EXPECT_EQ(record["reference"], hubspot.posted()[0].reference);
  // The text is escaped for HTML and its newline becomes <br>, so "&" arrives as &amp;. The due
  // time keeps its +01:00 offset and is not converted to UTC.
  const Json sent = hubspot.posted()[0].body;
  EXPECT_EQ(sent["properties"]["hs_task_body"], "Line 1<br>Line 2 &amp; more");
  EXPECT_EQ(sent["properties"]["hs_timestamp"], "2027-01-15 09:30:00+01:00");
  EXPECT_EQ(sent["associations"][0]["types"][0]["associationTypeId"], 202);

  // Each entry patches the valid draft. A HubSpot task needs a time and not just a date, and a
  // note takes no due value, however well formed. Record 78 exists but is archived and gets a code
  // of its own; 79 is unknown to the fake, so HubSpot's message follows the code.
  const std::pair<std::string, Json> refused[] = {
      {"invalid_input", {{"kind", "task"}, {"due", "2027-01-15"}}},
      {"invalid_input", {{"kind", "note"}, {"due", "2027-01-15T09:30:00Z"}}},
      {"crm_record_unavailable", {{"record_id", "78"}}},  // archived
      {"connection_rejected: Object not found.", {{"record_id", "79"}}},
  };
  for (const auto& [error, change] : refused) {
    // Each round starts from a fresh copy; otherwise an earlier bad value would remain and hide
    // the reason for the next refusal.
    Json changed = draft;
    changed.update(change);
    EXPECT_EQ(app.call("preview_integration_action", Json{{"draft", changed}}).error().text(), error)
        << change.dump();
  }
}

struct SalesforceFixture : ::testing::Test {
  corvalune::testing::FakeSalesforce salesforce;
  ProviderServices app{salesforce.ca_file()};
  // The id is the 18-character form. Its first 15 characters are the short form of the same
  // Salesforce id, which the note test uses as its input.
  static constexpr const char* kContact = "003Ak00000Xyz12AAB";

  SalesforceFixture() {
    // The override sends requests to the fake while the connection keeps an ordinary site address,
    // so previews can still be checked against that address.
    app.services.endpoints.salesforce_override = salesforce.base_url();
    // attributes.type states which object an id belongs to. The contact and the account differ in
    // it, which the record type check in the task test relies on.
    salesforce.records[kContact] =
        Json{{"Id", kContact}, {"Name", "Ana Lima"}, {"attributes", {{"type", "Contact"}}}};
    salesforce.records["001Ak00000Acc01AAA"] =
        Json{{"Id", "001Ak00000Acc01AAA"}, {"Name", "Acme"}, {"attributes", {{"type", "Account"}}}};
    app.replace([&](Configuration& configuration) {
      configuration.connections[IntegrationProvider::salesforce] = Connection{
          .label = "Acme org",
          .fields = {{"client_id", salesforce.client_id}, {"site", "https://Acme.my.salesforce.com/"}},
          .secret = salesforce.client_secret,
          .enabled = true};
    });
  }
};

TEST_F(SalesforceFixture, SearchesAndLinksANoteToTheRecordsFullId) {
  const Json found =
      json_of(app.call("crm_search",
                       Json{{"provider", "salesforce"}, {"recordType", "contact"}, {"query", "Ana"}}))
          .value();
  EXPECT_EQ(found, Json::parse(R"([{"id":"003Ak00000Xyz12AAB","name":"Ana Lima","detail":""}])"));

  // The record is named by its 15-character id, yet the preview and the link below carry all 18,
  // so the full id must come from the record that was looked up.
  const Json draft = {{"action", "crm_activity"},
                      {"provider", "salesforce"},
                      {"kind", "note"},
                      {"record_type", "contact"},
                      {"record_id", std::string(kContact).substr(0, 15)},
                      {"title", "Call notes"},
                      {"text", "Agreed.\nNext <step>"}};
  const Json shown = json_of(app.call("preview_integration_action", Json{{"draft", draft}})).value();
  EXPECT_EQ(shown["destination"],
            std::string("https://acme.my.salesforce.com \u00b7 Ana Lima (") + kContact + ")");
  const Json record = json_of(app.call("execute_integration_action", Json{{"id", shown["id"]}})).value();
  ASSERT_EQ(salesforce.posted().size(), 1u);
  EXPECT_EQ(record["outcome"], "accepted");
  EXPECT_EQ(record["reference"], salesforce.posted()[0].reference);
  // The composite request holds two steps: [0] carries the note's content and [1] links it to the
  // contact. The content is escaped first, then newlines become <br>, and the result is base64
  // encoded; another order would give different bytes.
  const Json sent = salesforce.posted()[0].body;
  EXPECT_EQ(sent["compositeRequest"][1]["body"]["LinkedEntityId"], kContact);
  EXPECT_EQ(sent["compositeRequest"][0]["body"]["Content"],
            base::base64_encode("Agreed.<br>Next &lt;step&gt;"));
}

TEST_F(SalesforceFixture, TaskNeedsAPlainDateAndARecordOfItsType) {
  Json draft = {{"action", "crm_activity"},
                {"provider", "salesforce"},
                {"kind", "task"},
                {"record_type", "account"},
                {"record_id", "001Ak00000Acc01AAA"},
                {"title", "Renew"},
                {"text", "Call them"},
                {"due", "2027-02-01"}};
  const Json shown = json_of(app.call("preview_integration_action", Json{{"draft", draft}})).value();
  const Json record = json_of(app.call("execute_integration_action", Json{{"id", shown["id"]}})).value();
  EXPECT_EQ(record["outcome"], "accepted");
  // An account is linked through WhatId, and the due date is passed on as the plain date that was
  // typed.
  EXPECT_EQ(salesforce.posted().at(0).body["WhatId"], "001Ak00000Acc01AAA");
  EXPECT_EQ(salesforce.posted().at(0).body["ActivityDate"], "2027-02-01");
  // 30 February has the right form but is no date, 2027-2-1 lacks the zero padding, and a time is
  // refused here although a HubSpot task requires one. The last row is a real id, but of a
  // contact, while the draft still says account.
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"due", "2027-02-30"},
                                                        {"due", "2027-2-1"},
                                                        {"due", "2027-02-01T10:00:00Z"},
                                                        {"record_id", kContact}}) {
    Json changed = draft;
    changed[key] = value;
    EXPECT_EQ(app.call("preview_integration_action", Json{{"draft", changed}}),
              errors::failed("invalid_input"))
        << key << "=" << value;
  }
}

TEST(CrmText, HtmlTextAndTimestamps) {
  // Only \n becomes <br>; the \r at the end passes through unchanged. Both kinds of quotes are
  // escaped.
  EXPECT_EQ(providers::crm::html_text("a&b<c>\"d'\ne\r"), "a&amp;b&lt;c&gt;&quot;d&#39;<br>e\r");
  // The argument is in milliseconds: 1,700,000,000,000 is 1,700,000,000 seconds after the epoch.
  // The fraction is written only when it is not zero, so 250 ms more adds ".250".
  EXPECT_EQ(providers::crm::note_timestamp(1'700'000'000'000), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(providers::crm::note_timestamp(1'700'000'000'250), "2023-11-14T22:13:20.250+00:00");
}

}  // namespace
}  // namespace corvalune::integrations
