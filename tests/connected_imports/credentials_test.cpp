// Import-source sign-ins in the connection keychain: the record's form, the envelope, and a legacy plain
// file moved into the keychain (tightened, copied, read back and deleted) or refused when it is a link,
// too large or of another version. Nothing is ever written outside the keychain.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "connected_import/credentials.h"
#include "connected_import/sources.h"
#include "connected_import/state.h"
#include "integrations/connection_keychain.h"
#include "integrations/credential_storage.h"
#include "platform/keychain.h"
#include "support/temp_dir.h"

namespace corvalune::connected_import {
namespace {

namespace fs = std::filesystem;
namespace keychain_store = integrations::connection_keychain;

// home keeps a pointer to keychain and a lambda that reads data, so it is declared last and
// destroyed first.
struct CredentialFixture : ::testing::Test {
  testing::TempDir data;
  platform::MemoryKeychain keychain;
  keychain_store::CredentialHome home{&keychain, [this]() -> Result<fs::path> { return data.path(); }};

  void write_legacy(const std::string& name, const std::string& bytes, fs::perms mode) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the mode is set and before a test loads the file.
    std::ofstream(data.path() / name, std::ios::binary) << bytes;
    fs::permissions(data.path() / name, mode);
  }
};

TEST_F(CredentialFixture, ALegacyFileIsTightenedMovedIntoTheKeychainAndDeleted) {
  // The inner record, as it should come back. The unknown member extra is there to show that
  // moving the record does not rewrite it.
  const std::string record = R"({"version":1,"source":"otter","client_id":"c","token_endpoint":"https://t","resource":"https://r","access_token":"a","extra":1})";
  // The legacy envelope holds the record as an escaped JSON string in its refresh_token member.
  // The file is readable by group and others, which does not stop it from being loaded.
  write_legacy("otter-import-authorization.json", std::string(R"({"version":1,"refresh_token":)") + "\"" +
                   std::string(R"({\"version\":1,\"source\":\"otter\",\"client_id\":\"c\",\"token_endpoint\":\"https://t\",\"resource\":\"https://r\",\"access_token\":\"a\",\"extra\":1})") + "\"}",
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto loaded = keychain_store::load_credential(home, storage_of(ImportSource::otter));
  ASSERT_TRUE(loaded) << loaded.error();
  // The keychain account is derived from the full path of the legacy file, so the same source in
  // another data folder has its own entry.
  EXPECT_TRUE(keychain.load(keychain_store::kService,
                            keychain_store::account_for(data.path() / "otter-import-authorization.json")).value());
  // Two layers: the outer result tells of failure, the inner optional of a missing sign-in. Both
  // are tested before the text is read.
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, record);
  EXPECT_FALSE(fs::exists(data.path() / "otter-import-authorization.json"));
  auto credentials = parse_credentials(**loaded);
  ASSERT_TRUE(credentials) << credentials.error();
  EXPECT_EQ(credentials->source, ImportSource::otter);
  // The record has no account member, and that reads as no value instead of an error.
  EXPECT_EQ(credentials->account, std::nullopt);
  // Loaded again, it comes from the keychain.
  EXPECT_EQ(keychain_store::load_credential(home, storage_of(ImportSource::otter)).value(), record);
}

TEST_F(CredentialFixture, LegacyFilesThatAreRefused) {
  // One byte more than 64 KiB, all spaces. It is not JSON either, yet the answer is about size, so
  // the length is judged before the content.
  write_legacy("otter-import-authorization.json", std::string(65'537, ' '), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(keychain_store::load_credential(home, storage_of(ImportSource::otter)).error().text(),
            "Saved Otter.ai authorization is unexpectedly large.");
  // The link's target does not exist. The answer is still that it is not a regular file, so the
  // link itself is examined and not followed.
  fs::create_symlink(data.path() / "elsewhere", data.path() / "granola-import-authorization.json");
  EXPECT_EQ(keychain_store::load_credential(home, storage_of(ImportSource::granola)).error().text(),
            "Saved Granola authorization is not a regular file.");
  // The version tested here is the envelope's; refresh_token does not even hold a record.
  write_legacy("fireflies-import-authorization.json", R"({"version":2,"refresh_token":"x"})",
               fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(keychain_store::load_credential(home, storage_of(ImportSource::fireflies)).error().text(),
            "Saved Fireflies.ai authorization has an unsupported version.");
}

TEST_F(CredentialFixture, SavingRemovingAndTheRecordsForm) {
  // No source is set, so the default applies; the texts below show that it is Granola.
  Credentials credentials;
  credentials.client_id = "c";
  credentials.token_endpoint = "https://t";
  credentials.resource = "https://r";
  // The same record is saved without trouble once this token is one letter long, so its length is
  // what gets it refused.
  credentials.access_token = std::string(40'000, 'a');
  EXPECT_EQ(save_credentials(home, credentials).error().text(),
            "Granola returned a malformed Granola sign-in.");
  credentials.access_token = "a";
  ASSERT_TRUE(save_credentials(home, credentials));
  // Unset fields are written out as null and the members keep a fixed order, since the text is
  // compared whole.
  EXPECT_EQ(credentials_json(credentials),
            R"({"version":1,"source":"granola","client_id":"c","client_secret":null,"token_endpoint":"https://t","resource":"https://r","access_token":"a","refresh_token":null,"expires_at":null,"account":null})");
  EXPECT_EQ(parse_credentials(credentials_json(credentials)).value(), credentials);
  // This record lacks resource. The one in the first test left out client_secret, refresh_token,
  // expires_at and account and was still accepted.
  EXPECT_FALSE(parse_credentials(R"({"version":1,"source":"granola","client_id":"c","token_endpoint":"t","access_token":"a"})"));
  // Here version appears twice with the same value; the repetition alone is not excused by the
  // values agreeing.
  EXPECT_FALSE(parse_credentials(R"({"version":1,"version":1,"source":"granola","client_id":"c","token_endpoint":"t","resource":"r","access_token":"a"})"));
  ASSERT_TRUE(keychain_store::remove_credential(home, storage_of(ImportSource::granola)));
  // An absent sign-in is a success with no value, so callers can tell it from a keychain that
  // failed.
  EXPECT_EQ(keychain_store::load_credential(home, storage_of(ImportSource::granola)).value(), std::nullopt);
  // Removing what was never stored succeeds.
  EXPECT_TRUE(keychain_store::remove_credential(home, storage_of(ImportSource::otter)));
}

}  // namespace
}  // namespace corvalune::connected_import
