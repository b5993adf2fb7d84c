// The connection commands through their installed handlers: the snapshot, saving a typed-in credential,
// forgetting, and the two cancel commands, with what each leaves in the keychain.

#include "integrations/commands.h"

#include <map>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "integrations/connection_keychain.h"
#include "integrations/providers/fields.h"
#include "platform/keychain.h"
#include "support/temp_dir.h"

namespace corvalune::integrations {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Stands in for the application's dispatcher: it keeps the handlers by name so a test can call
// them directly. A second handler under the same name is dropped by emplace, and the first one
// stays.
struct Handlers final : command::Registrar {
  std::map<std::string, command::CommandFn, std::less<>> handlers;
  Result<void> set_handler(std::string_view name, command::CommandFn handler) override {
    handlers.emplace(std::string(name), std::move(handler));
    return ok();
  }
};

struct CommandsFixture : ::testing::Test {
  testing::TempDir data;
  // Shared with the manager built in the constructor, so a test can read what was stored or make
  // the keychain fail in the middle of a test.
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  // The installed handlers work on this object itself, so an environment or endpoint that a test
  // sets after installation counts from the next call on.
  Services services;
  Handlers registrar;

  CommandsFixture() {
    services.manager.set(
        std::make_shared<IntegrationManager>(keychain, [this]() -> Result<fs::path> { return data.path(); }));
    services.validate_fields = &providers::validate_fields;
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and GoogleTest
    // does not allow that in a constructor.
    EXPECT_TRUE(install_integration_commands(registrar, services));
  }

  // The answer as the page gets it: the value, or the failure with its code.
  Result<std::string, command::CommandError> call(const std::string& name,
                                                  const Json& args = Json::object()) {
    // The arguments travel as JSON text, so each call also goes through the command's own parsing.
    // A name that was not installed makes at() throw, which fails the test.
    auto value = registrar.handlers.at(name)(command::CommandCall{name, "main", args.dump(), nullptr});
    if (!value) return fail(std::move(value).error());
    return value->json;
  }
  // The raw keychain item of this data folder, whose account name is derived from the path of
  // connections.json. A missing item reads as an empty string, which is how a test shows that
  // nothing was written.
  std::string keychain_document() {
    return keychain
        ->load(connection_keychain::kService,
               connection_keychain::account_for(data.path() / "integrations" / "connections.json"))
        .value()
        .value_or("");
  }
  // Read from the store in memory, under its lock. It starts at 0, and each successful save or
  // forget raises it by one.
  std::uint64_t revision() {
    return services.manager.get()
        ->state()
        .with_locked([](IntegrationStore& s) { return s.configuration.revision; });
  }
  // A valid request that tests spoil or change in one place. Without a secret the key is still
  // sent, as JSON null.
  Json hubspot(std::optional<std::string> secret = "pat-na1-secret") {
    Json input = {{"provider", "hubspot"}, {"label", "Sales CRM"}, {"fields", {{"portal_id", "12345"}}}};
    input["secret"] = secret ? Json(*secret) : Json(nullptr);
    return {{"input", input}};
  }
};

TEST_F(CommandsFixture, TheSnapshotListsSevenProvidersAndNeverASecret) {
  const Json empty = Json::parse(call("integration_state").value());
  ASSERT_EQ(empty["connections"].size(), 7u);
  std::vector<std::string> order;
  for (const auto& entry : empty["connections"]) {
    order.push_back(entry["provider"]);
    // Parsing and dumping the expected text sorts its keys as in the entry, so this compares the
    // exact set of fields and their values, not their order.
    EXPECT_EQ(entry.dump(),
              Json::parse(R"({"account":null,"enabled":false,"fields":{},"label":"","provider":")" +
                          entry["provider"].get<std::string>() + R"(","saved":false})")
                  .dump());
  }
  // The order is part of the contract: a reader may pick a provider by its position, such as jira
  // at index 1.
  EXPECT_EQ(order, (std::vector<std::string>{"slack", "jira", "whatsapp", "telegram", "teams", "hubspot",
                                             "salesforce"}));
  EXPECT_EQ(empty["history"], Json::array());

  const std::string saved = call("save_integration", hubspot()).value();
  EXPECT_EQ(saved.find("pat-na1-secret"), std::string::npos);
  // This searches the raw answer, so unlike the comparison above it also fixes the order of the
  // fields.
  EXPECT_NE(
      saved.find(
          R"({"provider":"hubspot","label":"Sales CRM","fields":{"portal_id":"12345"},"saved":true,"enabled":true,"account":null})"),
      std::string::npos);
  // The secret did reach the keychain, so its absence from the answer is not due to it being lost
  // on the way.
  EXPECT_NE(keychain_document().find("pat-na1-secret"), std::string::npos);
  // The path only serves to name the keychain account; no file is created there.
  EXPECT_TRUE(!fs::exists(data.path() / "integrations" / "connections.json"));
}

// A build (or environment) without an app registration for a browser sign-in: the page is told so with
// the state, before anybody presses "Set up".
TEST_F(CommandsFixture, TheStateNamesTheSignInsThisBuildHasNot) {
  base::Environment environment;
  // Only a pointer is handed over, so the commands must not run once this local is gone.
  services.environment = &environment;
  // Asks the command afresh each time, so every check sees the settings made just before it.
  const auto missing = [&] { return Json::parse(call("integration_state").value())["sign_in_missing"]; };
  EXPECT_EQ(missing(), Json({"slack", "jira", "teams"}));
  environment.set("CORVALUNE_SLACK_CLIENT_ID", "slack-client");
  environment.set("CORVALUNE_ATLASSIAN_CLIENT_ID", "atlassian-client");
  environment.set("CORVALUNE_ATLASSIAN_CLIENT_SECRET", "atlassian-secret");
  environment.set("CORVALUNE_MICROSOFT_CLIENT_ID", "microsoft-client");
  // A client id without the relay its sign-in returns through is no sign-in either.
  EXPECT_EQ(missing(), Json({"slack", "jira"}));
  services.endpoints.slack_relay = "https://relay.example/slack";
  services.endpoints.jira_relay = "https://relay.example/jira";
  EXPECT_EQ(missing(), Json::array());
}

TEST_F(CommandsFixture, SavingChecksTheProviderTheSecretAndTheFields) {
  struct Case {
    const char* name;
    Json args;
    std::string error;
  };
  Json slack = hubspot();
  slack["input"]["provider"] = "slack";
  Json bad_portal = hubspot();
  bad_portal["input"]["fields"]["portal_id"] = "12a";
  Json extra_field = hubspot();
  extra_field["input"]["fields"]["site"] = "x";
  Json control = hubspot();
  control["input"]["label"] = "Sales\nCRM";
  // Unlike the cases in the table, this one already fails while the arguments are parsed, hence
  // its different code and longer message.
  Json unknown = hubspot();
  unknown["input"]["provider"] = "myspace";
  const Case cases[] = {
      {"a provider connected by sign-in", slack, "invalid_input"},
      {"no secret and none saved", hubspot(std::nullopt), "invalid_input"},
      {"a portal id that is not digits", bad_portal, "invalid_input"},
      {"a field the provider does not have", extra_field, "invalid_input"},
      {"a label with a line break", control, "invalid_input"},
  };
  for (const auto& c : cases) {
    // Compares code and message together; for these refusals both are the same word.
    EXPECT_EQ(call("save_integration", c.args).error(), command::CommandError(c.error, c.error)) << c.name;
  }
  // An argument error carries the code every argument refusal has, beside its message.
  EXPECT_EQ(call("save_integration", unknown).error().code, "invalid_argument");
  // Only the start is compared, which leaves the rest of the message free to change.
  EXPECT_TRUE(call("save_integration", unknown)
                  .error()
                  .message.starts_with(
                      "invalid args `input` for command `save_integration`: unknown variant `myspace`"));
  // Checked after all the refused calls: none of them raised the revision or wrote an item.
  EXPECT_EQ(revision(), 0u);
  EXPECT_EQ(keychain_document(), "");
}

TEST_F(CommandsFixture, SavingAgainWithoutASecretKeepsTheSavedOneAndDropsOlderReviews) {
  ASSERT_TRUE(call("save_integration", hubspot()));
  services.manager.get()->state().with_locked(
      [](IntegrationStore& s) { s.reviews["old"] = PendingReview{}; });
  // The null secret means "keep the saved one" here, while the same null is refused when nothing
  // is saved yet.
  Json relabelled = hubspot(std::nullopt);
  relabelled["input"]["label"] = "Renamed";
  ASSERT_TRUE(call("save_integration", relabelled));
  EXPECT_EQ(revision(), 2u);
  const auto state =
      services.manager.get()
          ->state()
          .with_locked([](IntegrationStore& s) {
            // The pair holds copies, so the checks below can run after the lock is released.
            return std::pair{s.configuration.connections.at(IntegrationProvider::hubspot), s.reviews.size()};
          });
  EXPECT_EQ(state.first.secret, "pat-na1-secret");
  EXPECT_EQ(state.first.label, "Renamed");
  EXPECT_TRUE(state.first.enabled);
  EXPECT_EQ(state.second, 0u);
}

TEST_F(CommandsFixture, ForgettingRemovesTheConnectionOrTheWholeGoogleGrant) {
  ASSERT_TRUE(call("save_integration", hubspot()));
  ASSERT_TRUE(call("forget_integration", {{"provider", "hubspot"}}));
  EXPECT_EQ(keychain_document().find("pat-na1-secret"), std::string::npos);
  // One for the save and one for the forget.
  EXPECT_EQ(revision(), 2u);
  // Nothing to remove still raises the revision and drops reviews.
  services.manager.get()->state().with_locked([](IntegrationStore& s) {
    s.reviews["r"] = PendingReview{};
    // Planted in memory only; the one grant stands for the Google providers together, so
    // forgetting gmail has to clear it whole.
    s.configuration.google = GoogleGrant{"g-refresh", "me@example.com", {"gmail"}};
  });
  ASSERT_TRUE(call("forget_integration", {{"provider", "gmail"}}));
  EXPECT_EQ(revision(), 3u);
  const auto after = services.manager.get()
                         ->state()
                         .with_locked([](IntegrationStore& s) {
                           return std::pair{s.configuration.google.has_value(), s.reviews.size()};
                         });
  EXPECT_FALSE(after.first);
  EXPECT_EQ(after.second, 0u);
}

TEST_F(CommandsFixture, TheCancelCommandsAnswerNullWhateverTheyFind) {
  ASSERT_TRUE(call("integration_state"));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  services.manager.get()->state().with_locked([&](IntegrationStore& s) {
    s.reviews["keep"] = PendingReview{};
    s.reviews["drop"] = PendingReview{};
    s.pending_authorization = flag;
    s.access_tokens[IntegrationProvider::teams] = {"t", {}};
  });
  // An unknown id is answered like a known one and removes nothing.
  EXPECT_EQ(call("cancel_integration_review", {{"id", "none"}}).value(), "null");
  EXPECT_EQ(call("cancel_integration_review", {{"id", "drop"}}).value(), "null");
  // Only "drop" went; "keep" is still there for the next command to clear.
  EXPECT_EQ(services.manager.get()
                ->state()
                .with_locked([](IntegrationStore& s) { return s.reviews.size(); }),
            1u);
  EXPECT_EQ(call("cancel_integration_authorization").value(), "null");
  // The test holds its own reference to the flag, so it can still be read after the store has let
  // go of it. True is what tells a waiting sign-in to stop.
  EXPECT_TRUE(flag->load());
  const auto after =
      services.manager.get()
          ->state()
          .with_locked([](IntegrationStore& s) {
            // No term can be negative, so a sum of 0 proves all three are empty. Before the cancel
            // it was 1 + 1 + 1 = 3.
            return s.reviews.size() + s.access_tokens.size() + (s.pending_authorization ? 1 : 0);
          });
  EXPECT_EQ(after, 0u);
}

TEST_F(CommandsFixture, AnUnavailableKeychainIsStorageUnavailable) {
  keychain->set_unavailable(true);
  EXPECT_EQ(call("integration_state").error().code, "storage_unavailable");
  EXPECT_EQ(call("save_integration", hubspot()).error().code, "storage_unavailable");
  // The first failures came before the store was ever read. Now one good read comes first, so the
  // next save fails with a loaded store.
  keychain->set_unavailable(false);
  ASSERT_TRUE(call("integration_state"));
  keychain->set_unavailable(true);
  EXPECT_EQ(call("save_integration", hubspot()).error().code, "storage_unavailable");
  // A save that could not be written must not leave a raised revision in memory.
  EXPECT_EQ(revision(), 0u);
}

}  // namespace
}  // namespace corvalune::integrations
