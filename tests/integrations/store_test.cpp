// The integration store through its keychain: the two documents' exact form, loading (with the older
// plain-file layout moved in), the size and version limits, and what a change of connections resets.

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "integrations/connection_keychain.h"
#include "integrations/manager.h"
#include "platform/keychain.h"
#include "support/temp_dir.h"

namespace corvalune::integrations {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Parent folders are made first because an ofstream does not create them and would fail without a
// word. The temporary stream closes at the end of its statement, so the bytes are on disk before
// the mode is set, and setting it explicitly keeps the process umask out of the result.
void write_file(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// Declaration order matters: the manager is built last because it takes the keychain, and its
// callback reads the temporary folder through the fixture. The fixture keeps a handle on the same
// keychain, so a test can look at the stored items or make the keychain unavailable underneath the
// manager.
struct StoreFixture : ::testing::Test {
  TempDir data;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  IntegrationManager manager{keychain, [this]() -> Result<fs::path> { return data.path(); }};

  fs::path connections_path() const { return data.path() / "integrations" / "connections.json"; }
  fs::path actions_path() const { return data.path() / "integrations" / "actions.json"; }
  // Goes past the store and asks the keychain directly, with the account derived from the path the
  // document would have as a plain file. An empty optional means there is no such item, which is
  // different from a failed load.
  std::optional<std::string> item(const fs::path& path) {
    return keychain->load(connection_keychain::kService, connection_keychain::account_for(path)).value();
  }
  // The store is reached through the manager's lock, which also supplies the context that load
  // needs. Tests that go on to write call this first.
  Result<void> load() {
    return manager.locked(
        [](IntegrationStore& store, const StoreContext& context) { return store.load(context); });
  }
  // A complete, small connection. A write that contains it is well within the size limit, so if it
  // fails the cause lies elsewhere.
  Connection hubspot() {
    return {.label = "CRM", .fields = {{"portal_id", "42"}}, .secret = "pat-secret", .enabled = true};
  }
};

TEST(IntegrationRecords, DocumentsAreWrittenCompactlyInTheirFixedOrder) {
  Configuration configuration;
  configuration.revision = 7;
  // Added in another order than the provider order; fields given in reverse byte order.
  configuration.connections[IntegrationProvider::salesforce] = {
      .label = "S", .fields = {}, .secret = "s3", .enabled = true};
  configuration.connections[IntegrationProvider::slack] = {
      .label = "W",
      .fields = {{"team_id", "T1"}, {"bot_user_id", "U1"}},
      .secret = "xoxb-1",
      .enabled = true};
  // Salesforce was inserted first, yet slack is written first, and bot_user_id comes before
  // team_id. An empty "google" is written as null rather than left out. Comparing the whole string
  // means that added spaces or a moved key fail here as well.
  EXPECT_EQ(
      configuration_to_json(configuration),
      R"({"version":1,"revision":7,"connections":{"slack":{"label":"W","fields":{"bot_user_id":"U1","team_id":"T1"},)"
      R"("secret":"xoxb-1","enabled":true},"salesforce":{"label":"S","fields":{},"secret":"s3","enabled":true}},"google":null})");
  EXPECT_EQ(configuration_from_json(configuration_to_json(configuration)).value(), configuration);

  // The first record has neither optional value and a negative time, which must survive as a
  // signed number; the second has both optional values.
  const std::vector<ActionRecord> history = {{.id = "a",
                                              .provider = IntegrationProvider::jira,
                                              .action = "Create",
                                              .time_ms = -5,
                                              .outcome = "unknown",
                                              .reference = std::nullopt,
                                              .origin = std::nullopt},
                                             {.id = "b",
                                              .provider = IntegrationProvider::teams,
                                              .action = "Post",
                                              .time_ms = 9,
                                              .outcome = "accepted",
                                              .reference = "https://x",
                                              .origin = ActionOrigin{"builder:1:n", 3}}};
  // The two missing values are treated differently: an absent reference is written as null, while
  // an absent origin leaves its key out altogether. Changing either alters the stored form.
  EXPECT_EQ(
      history_to_json(history),
      R"([{"id":"a","provider":"jira","action":"Create","time_ms":-5,"outcome":"unknown","reference":null},)"
      R"({"id":"b","provider":"teams","action":"Post","time_ms":9,"outcome":"accepted","reference":"https://x",)"
      R"("origin":{"suggestion":"builder:1:n","step":3}}])");
  EXPECT_EQ(history_from_json(history_to_json(history)).value(), history);
}

// Each text breaks one rule: an unknown provider, a repeated key, a negative revision, version
// 256, a field value that is a number, no "connections", and text after the closing brace. Version
// 2 is not in this list because the reader accepts it; it is load that turns it down, as a later
// test shows.
TEST(IntegrationRecords, ReadingRefusesWhatIsNotTheDocument) {
  const char* refused_configurations[] = {
      R"({"version":1,"revision":0,"connections":{"myspace":{"label":"x","fields":{},"secret":"s","enabled":true}}})",
      R"({"version":1,"revision":0,"connections":{},"connections":{}})",
      R"({"version":1,"revision":-1,"connections":{}})",
      R"({"version":256,"revision":0,"connections":{}})",
      R"({"version":1,"revision":0,"connections":{"slack":{"label":"x","fields":{"a":1},"secret":"s","enabled":true}}})",
      R"({"version":1,"revision":0})",
      R"({"version":1,"revision":0,"connections":{}} x)",
  };
  for (const char* text : refused_configurations) EXPECT_FALSE(configuration_from_json(text)) << text;
  // Unknown keys are skipped; an absent "google" reads as none.
  auto read = configuration_from_json(R"({"version":1,"revision":3,"connections":{},"extra":[1]})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->google);

  std::string hundred_and_one = "[";
  // The bound is inclusive, so i runs from 0 to 100 and makes 101 records, one more than the
  // history may hold. The comma goes before each record except the first, which keeps the array
  // valid JSON.
  for (int i = 0; i <= 100; ++i) {
    hundred_and_one +=
        (i ? "," : "") +
        std::string(R"({"id":"x","provider":"slack","action":"a","time_ms":1,"outcome":"unknown"})");
  }
  EXPECT_FALSE(history_from_json(hundred_and_one + "]"));
}

TEST_F(StoreFixture, AFirstStartLoadsTheDefaultsAndWritesNothing) {
  ASSERT_TRUE(load());
  // The lambda returns the configuration by value, so what is compared below is a copy taken under
  // the lock and not a reference used after its release.
  auto snapshot =
      manager.state().with_locked([](IntegrationStore& store) { return store.configuration; });
  EXPECT_EQ(snapshot, Configuration{});
  EXPECT_FALSE(item(connections_path()));
  EXPECT_FALSE(item(actions_path()));
  // Even the folder must be absent: looking for a legacy file may not create the place where it
  // would be.
  EXPECT_FALSE(fs::exists(data.path() / "integrations"));
}

TEST_F(StoreFixture, ALegacyFileMovesIntoTheKeychainOnce) {
  const std::string legacy = R"({"version":1,"revision":4,"connections":{},"google":null})";
  write_file(connections_path(), legacy);
  ASSERT_TRUE(load());
  // The legacy text is already in the form the writer produces, so the item equals it byte for
  // byte. Once the file is gone, later loads depend on this item alone.
  EXPECT_EQ(item(connections_path()), legacy);
  EXPECT_FALSE(fs::exists(connections_path()));
  EXPECT_EQ(manager.state().with_locked([](IntegrationStore& s) { return s.configuration.revision; }),
            4u);
}

// The two sources carry different revisions, so the number shows which one was used: 9 is the
// item, 1 the file. If the file won, an old leftover could replace newer connections.
TEST_F(StoreFixture, TheKeychainItemWinsOverALegacyFileWhichIsDeleted) {
  ASSERT_TRUE(keychain->save(connection_keychain::kService,
                             connection_keychain::account_for(connections_path()),
                             R"({"version":1,"revision":9,"connections":{}})"));
  write_file(connections_path(), R"({"version":1,"revision":1,"connections":{}})");
  ASSERT_TRUE(load());
  EXPECT_EQ(manager.state().with_locked([](IntegrationStore& s) { return s.configuration.revision; }),
            9u);
  EXPECT_FALSE(fs::exists(connections_path()));
}

TEST_F(StoreFixture, UnreadableDocumentsMakeEveryLoadFailAndStayWhereTheyAre) {
  struct Case {
    const char* name;
    std::string connections;
    std::string actions;
    bool file_stays;  // the reader refuses it, so it is never moved into the keychain
  };
  std::string hundred_and_one = "[";
  for (int i = 0; i <= 100; ++i) {
    hundred_and_one +=
        (i ? "," : "") +
        std::string(R"({"id":"x","provider":"slack","action":"a","time_ms":1,"outcome":"unknown"})");
  }
  hundred_and_one += "]";
  // Version 2 can be parsed, so its file is moved into the keychain before load rejects the
  // version, and file_stays is false. The other two cannot be parsed and remain as files. An empty
  // string means that the case writes no file for that document.
  const Case cases[] = {
      {"version 2", R"({"version":2,"revision":0,"connections":{}})", "", false},
      {"unknown provider",
       R"({"version":1,"revision":0,"connections":{"fax":{"label":"","fields":{},"secret":"","enabled":true}}})",
       "", true},
      {"101 actions", "", hundred_and_one, true},
  };
  for (const auto& c : cases) {
    // Each case has its own folder, keychain and manager, because an item moved by one case would
    // otherwise be found by the next. The folder is declared before the manager, whose callback
    // refers to it.
    TempDir folder;
    auto keys = std::make_shared<platform::MemoryKeychain>();
    IntegrationManager fresh{keys, [&]() -> Result<fs::path> { return folder.path(); }};
    if (!c.connections.empty())
      write_file(folder.path() / "integrations" / "connections.json", c.connections);
    if (!c.actions.empty()) write_file(folder.path() / "integrations" / "actions.json", c.actions);
    // The second attempt matters most for version 2: by then the document is in the keychain, and
    // load must fail from there too instead of falling back to the defaults.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto loaded =
          fresh.locked([](IntegrationStore& s, const StoreContext& context) { return s.load(context); });
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().code(), "storage_unavailable");
    }
    // Looks at the one document the case wrote: actions.json if it has actions text, otherwise
    // connections.json.
    EXPECT_EQ(fs::exists(folder.path() / "integrations" / (c.actions.empty() ? "connections.json" : "actions.json")),
              c.file_stays)
        << c.name;
  }
}

TEST_F(StoreFixture, ReplacingConnectionsRaisesTheRevisionAndResetsTransientState) {
  ASSERT_TRUE(load());
  // The whole sequence runs inside one locked call, so nothing else can change the store between a
  // step and its check. TRY leaves the lambda at the first error, which the assertion after the
  // call then prints.
  auto result = manager.locked([&](IntegrationStore& store, const StoreContext& context) -> Result<void> {
    store.reviews["r"] = PendingReview{};
    store.access_tokens[IntegrationProvider::jira] = {"token", {}};
    // The assignment's result is copied into sign_in, so the flag outlives the store's own
    // pointer. A running sign-in holds the flag in the same way, and this is how it can learn that
    // it was cancelled.
    auto sign_in = store.pending_authorization = std::make_shared<std::atomic<bool>>(false);
    Configuration next = store.configuration;
    next.revision = 1000;  // whatever it carries, the store's own revision + 1 is written
    next.connections[IntegrationProvider::hubspot] = hubspot();
    TRY(store.replace_connections(context, next));
    // The store was at revision 0, so 1 is written and not 1001.
    EXPECT_EQ(store.configuration.revision, 1u);
    EXPECT_TRUE(store.reviews.empty());
    EXPECT_TRUE(store.access_tokens.empty());
    EXPECT_FALSE(store.pending_authorization);
    // Dropping the pointer is not enough: the shared flag must also be set, or a holder of the old
    // pointer would carry on.
    EXPECT_TRUE(sign_in->load());
    EXPECT_EQ(store.generation, 1u);
    // A renewed secret keeps the revision and the transient state.
    store.reviews["kept"] = PendingReview{};
    TRY(store.update_secret(context, IntegrationProvider::hubspot, "renewed"));
    EXPECT_EQ(store.configuration.revision, 1u);
    EXPECT_EQ(store.reviews.count("kept"), 1u);
    // Slack has no connection here, so the new secret is refused rather than creating one.
    EXPECT_EQ(store.update_secret(context, IntegrationProvider::slack, "x").error().code(), "not_connected");
    return ok();
  });
  ASSERT_TRUE(result) << result.error().text();
  // Searching the stored text shows that the renewed secret reached the keychain and not just the
  // copy in memory.
  EXPECT_NE(item(connections_path())->find(R"("secret":"renewed")"), std::string::npos);
}

TEST_F(StoreFixture, AFailedWriteKeepsTheOldConfiguration) {
  ASSERT_TRUE(load());
  auto result = manager.locked([&](IntegrationStore& store, const StoreContext& context) -> Result<void> {
    Configuration next = store.configuration;
    // A document just over the limit.
    Connection big = hubspot();
    // The secret alone fills the limit, so the JSON around it takes the document over.
    big.secret.assign(kMaxDocumentBytes, 'x');
    next.connections[IntegrationProvider::hubspot] = big;
    EXPECT_EQ(store.replace_connections(context, next).error().code(), "storage_unavailable");
    // The second attempt uses the small connection, so here the failure can only come from the
    // keychain. Both causes give the same error code.
    keychain->set_unavailable(true);
    next.connections[IntegrationProvider::hubspot] = hubspot();
    EXPECT_EQ(store.replace_connections(context, next).error().code(), "storage_unavailable");
    keychain->set_unavailable(false);
    // The configuration in memory may change only after the write has succeeded. Otherwise the
    // running program would show a connection that is gone after a restart.
    EXPECT_TRUE(store.configuration.connections.empty());
    EXPECT_EQ(store.configuration.revision, 0u);
    return ok();
  });
  ASSERT_TRUE(result);
  EXPECT_FALSE(item(connections_path()));
  EXPECT_FALSE(fs::exists(connections_path()));  // nothing goes outside the keychain
}

TEST_F(StoreFixture, TheHistoryKeepsTheLastHundredRecords) {
  ASSERT_TRUE(load());
  auto result = manager.locked([&](IntegrationStore& store, const StoreContext& context) -> Result<void> {
    for (int i = 0; i < 105; ++i) {
      TRY(store.append_history(context, {.id = std::to_string(i),
                                         .provider = IntegrationProvider::slack,
                                         .action = "a",
                                         .time_ms = i,
                                         .outcome = "unknown",
                                         .reference = std::nullopt,
                                         .origin = std::nullopt}));
    }
    EXPECT_EQ(store.history.size(), 100u);
    // Ids 0 to 104 are appended and the five oldest, 0 to 4, are dropped, so "5" is now first.
    EXPECT_EQ(store.history.front().id, "5");
    return ok();
  });
  ASSERT_TRUE(result);
  // The trimmed list must be what is stored as well: a document with more than 100 records would
  // be refused at the next load.
  EXPECT_EQ(history_from_json(*item(actions_path()))->size(), 100u);
}

TEST(ConnectionKeychain, ItemsAndLegacyFiles) {
  TempDir dir;
  platform::MemoryKeychain keychain;
  const fs::path a = dir.path() / "a.json";
  const fs::path b = dir.path() / "moved" / "a.json";
  // Both files are called a.json, so the account has to depend on the whole path and not on the
  // file name.
  EXPECT_NE(connection_keychain::account_for(a), connection_keychain::account_for(b));
  EXPECT_EQ(connection_keychain::account_for(a).size(), 64u);
  // A missing item is a successful read without a value, not an error.
  EXPECT_FALSE(connection_keychain::read_secret(keychain, connection_keychain::account_for(a)).value());

  // Storing twice updates the one item; a legacy file goes only once the item reads back equal.
  write_file(a, "old", fs::perms(0644));
  ASSERT_TRUE(connection_keychain::store_secret(keychain, a, "first"));
  EXPECT_FALSE(fs::exists(a));
  ASSERT_TRUE(connection_keychain::store_secret(keychain, a, "second"));
  EXPECT_EQ(connection_keychain::read_secret(keychain, connection_keychain::account_for(a)).value(),
            "second");
  write_file(a, "old");
  keychain.set_unavailable(true);
  // The store fails before the secret is in the keychain, so the legacy file, possibly the last
  // copy, has to stay.
  EXPECT_FALSE(connection_keychain::store_secret(keychain, a, "third"));
  EXPECT_TRUE(fs::exists(a));
  keychain.set_unavailable(false);

  // Reading a legacy file narrows it to the owner; the size limit is exact.
  write_file(a, std::string(connection_keychain::kMaxBytes, 'x'), fs::perms(0644));
  auto read = connection_keychain::read_legacy_file(a);
  // Two checks: the read succeeded, and it found a file.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->size(), connection_keychain::kMaxBytes);
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms(0600));
  write_file(a, std::string(connection_keychain::kMaxBytes + 1, 'x'));
  // One byte over the limit is an error, while the missing file on the next line is a success
  // without a value, so a caller can tell "refused" from "nothing to move".
  EXPECT_FALSE(connection_keychain::read_legacy_file(a));
  EXPECT_FALSE(connection_keychain::read_legacy_file(dir.path() / "none.json").value());

  // A link or a folder at the path is neither read nor removed.
  const fs::path link = dir.path() / "link.json";
  fs::create_symlink(a, link);
  EXPECT_FALSE(connection_keychain::read_legacy_file(link));
  EXPECT_EQ(connection_keychain::remove_legacy_file(link).error().text(),
            connection_keychain::kLegacyNotRegular);
  // is_symlink looks at the link itself and not at its target, so this shows that the link is
  // still there.
  EXPECT_TRUE(fs::is_symlink(link));
  fs::create_directory(dir.path() / "folder.json");
  // The folder is empty, and a plain filesystem remove would delete it. The refusal has to come
  // from checking the file type first.
  EXPECT_EQ(connection_keychain::remove_legacy_file(dir.path() / "folder.json").error().text(),
            connection_keychain::kLegacyNotRegular);
}

}  // namespace
}  // namespace corvalune::integrations
