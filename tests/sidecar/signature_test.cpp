// The check a capture component must pass before every launch: its digest against the manifest the
// build wrote beside it, the manifest's identity, and files only their owner can change.

#include "sidecar/signature.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sidecar/component.h"
#include "sidecar/diagnostics.h"
#include "sidecar_fixture.h"
#include "support/module_view.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;

// Checks which component files are accepted for launch by writing a small script and a manifest
// into a temporary directory, then spoiling one thing at a time. The digest computed here goes
// into the manifest, so an untouched pair passes and each refusal can be traced to the one change
// made. Other tests cover the parsing of manifest values, running out of descriptors, and a launch
// that must stop at the check. Most need no application or running service, hence the plain test
// base.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte keep leading zeros: byte 10 becomes "0a", so a 32-byte digest always gives
  // 64 characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the permissions are set and anything is verified.
    std::ofstream(component_, std::ios::binary) << content_;
    fs::permissions(component_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    write_manifest(fmt::format("Identifier=audio.pelmar.corvalune.sidecar\nTeamIdentifier={}\nSHA256={}\n",
                               sidecar::configured_team_identifier(), sha256_hex(content_)));
  }

  // Replaces the whole manifest and resets its mode to 0640, so neither text nor permissions carry
  // over from an earlier write.
  void write_manifest(const std::string& text) {
    const auto manifest = sidecar::manifest_path(component_);
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(manifest, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }

  Result<void> verify() { return sidecar::verify_signature(component_); }

  // temp_ must stay ahead of component_, whose initializer uses it; members are initialized in
  // declaration order.
  TempDir temp_;
  std::string content_ = "#!/bin/sh\nexit 0\n";
  fs::path component_ = temp_ / "corvalune-sidecar";
};

TEST_F(SignatureTest, TheBuildsOwnComponentIsAccepted) {
  EXPECT_TRUE(verify());
  // And the stand-in that the build produced, with the manifest the build wrote.
  EXPECT_TRUE(sidecar::verify_signature(kStandIn));
}

TEST_F(SignatureTest, RefusalsNameWhatIsWrong) {
  const std::string modified = "Corvalune refused a modified capture component.";
  const std::string foreign = "Corvalune refused a capture component signed for another application.";
  const std::string unsigned_text = "Corvalune refused an unsigned component: " + component_.string();
  const std::string team(sidecar::configured_team_identifier());
  // The digest of the real content, so the cases that use it can be refused only for their
  // identity lines.
  const std::string digest = sha256_hex(content_);
  struct Case {
    std::string name;
    std::string manifest;  // empty: no manifest at all
    std::string refusal;
  };
  // The case with two Identifier lines shows that the first one decides, even when empty. A
  // manifest without a digest is refused with the same text as no manifest at all.
  const std::vector<Case> cases = {
      {"changed after the build",
       "Identifier=audio.pelmar.corvalune.sidecar\nTeamIdentifier=" + team +
           "\nSHA256=" + sha256_hex("something else") + "\n",
       modified},
      {"identifier one character off",
       "Identifier=audio.pelmar.corvalune.sidecaR\nTeamIdentifier=" + team + "\nSHA256=" + digest + "\n",
       foreign},
      {"another team",
       "Identifier=audio.pelmar.corvalune.sidecar\nTeamIdentifier=XXXXXXXXXX\nSHA256=" + digest + "\n",
       foreign},
      {"empty identifier, a later line has one",
       "Identifier=\nIdentifier=audio.pelmar.corvalune.sidecar\nTeamIdentifier=" + team +
           "\nSHA256=" + digest + "\n",
       "signed code has no identifier"},
      {"only a team", "TeamIdentifier=" + team + "\nSHA256=" + digest + "\n",
       "signed code has no identifier"},
      {"no team", "Identifier=audio.pelmar.corvalune.sidecar\r\nSHA256=" + digest + "\r\n",
       "signed code has no team identifier"},
      {"no digest", "Identifier=audio.pelmar.corvalune.sidecar\nTeamIdentifier=" + team + "\n",
       unsigned_text},
      {"no manifest", "", unsigned_text},
  };
  for (const auto& c : cases) {
    // Removing the previous case's manifest first is what makes the "no manifest" case real;
    // remove() does not fail if the file is already gone.
    fs::remove(sidecar::manifest_path(component_));
    if (!c.manifest.empty()) write_manifest(c.manifest);
    EXPECT_EQ(verify(), Result<void>(fail(uncoded, c.refusal))) << c.name;
  }
}

TEST_F(SignatureTest, FilesOthersCouldChangeAreRefused) {
  // The bytes stay the same and the digest still matches, so the refusal comes from the mode
  // alone: 0744 becomes 0764.
  fs::permissions(component_, fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(verify(), Result<void>(fail(uncoded, "Corvalune refused a modified capture component.")));
  // Undone before the next step, so that the second refusal can come only from the manifest's
  // mode, and its different text shows which file was at fault.
  fs::permissions(component_, fs::perms::group_write, fs::perm_options::remove);
  fs::permissions(sidecar::manifest_path(component_), fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(verify(), Result<void>(fail(uncoded, "Corvalune refused an unsigned component: " + component_.string())));
}

TEST_F(SignatureTest, SigningValueMatchesWholeKeysAtLineStarts) {
  // "TeamIdentifier=" contains "Identifier=" and the second line is indented, so neither counts as
  // a match for the shorter key. The third line does, and "  app.id  " with its carriage return is
  // trimmed to "app.id" before the fourth line is reached.
  const std::string text =
      "TeamIdentifier=ABC\r\n  Identifier=indented\nIdentifier=  app.id  \r\nIdentifier=later\n";
  EXPECT_EQ(sidecar::signing_value(text, "Identifier="), std::optional<std::string>("app.id"));
  EXPECT_EQ(sidecar::signing_value(text, "TeamIdentifier="), std::optional<std::string>("ABC"));
  // A value of nothing but spaces counts as absent, not as an empty string.
  EXPECT_EQ(sidecar::signing_value("Identifier=   \n", "Identifier="), std::nullopt);
  EXPECT_EQ(sidecar::signing_value("", "Identifier="), std::nullopt);
}

TEST_F(SignatureTest, OutOfDescriptorsGivesTheResourceLimitText) {
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
  // Use up every descriptor below a tiny limit.
  rlimit tiny = previous;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again without privileges.
  tiny.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tiny), 0);
  std::vector<int> held;
  // Each open takes the lowest free number, so the loop ends once 0 to 63 are all in use and open
  // returns -1.
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    held.push_back(fd);
  }
  // The result is kept and compared only after the descriptors are closed and the limit restored,
  // so that a failing check cannot leave the later tests short of descriptors.
  const auto result = verify();
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &previous), 0);
  EXPECT_EQ(result, Result<void>(fail(uncoded, std::string(sidecar::kResourceLimitText))));
}

TEST_F(SignatureTest, ARefusedComponentIsNeverStarted) {
  // The launch stops at the check: nothing runs and the refusal is the launch's failure.
  std::ofstream(component_, std::ios::app) << "# changed\n";
  sidecar::Sidecar sidecar;
  sidecar.executable_override = component_;
  lib::Services app;
  auto state = std::make_shared<sidecar::CaptureState>();
  EXPECT_EQ(sidecar::launch(sidecar, view_of<sidecar::kServicesModule>(app).capture, state),
            Result<bool>(fail(uncoded, "Corvalune refused a modified capture component.")));
  // An empty child slot shows that the refusal came before any process was stored, beyond the
  // error text alone.
  EXPECT_FALSE(sidecar.child.with_locked([](auto& slot) { return slot.has_value(); }));
}

}  // namespace
}  // namespace corvalune::testing
