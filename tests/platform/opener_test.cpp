#include "platform/opener.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvalune::platform {
namespace {

struct UrlCase {
  std::string url;
  bool standard;  // opened with the standard schemes
  bool with_app;  // opened when the application's own scheme is allowed too
};

TEST(Opener, AcceptsOnlyWebMailAndLocalFileUrls) {
  const std::vector<UrlCase> cases = {
      {"https://example.com/path?q=1#top", true, true},
      {"HTTP://Example.com", true, true},
      {"https://user@example.com:8443/", true, true},
      {"mailto:someone@example.com", true, true},
      {"file:///home/me/notes.txt", true, true},
      {"file://localhost/home/me/notes.txt", true, true},
      {"pelmar-corvalune://open", false, true},
      {"file://fileserver/share/notes.txt", false, false},  // a network path, not a local file
      {"file:relative.txt", false, false},
      {"https://", false, false},
      {"https:///path-without-host", false, false},
      {"https://:443/", false, false},
      {"https:example.com", false, false},
      {"mailto:", false, false},
      {"javascript:alert(1)", false, false},
      {"data:text/html,<b>hi</b>", false, false},
      {"vbscript:msgbox", false, false},
      {"smb://server/share", false, false},
      {"--manual", false, false},  // an option for xdg-open itself
      {"https://example.com/a b", false, false},
      {"https://example.com/\nsecond", false, false},
      {"https://example.com/\x7f", false, false},
      {"example.com", false, false},
      {":no-scheme", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_openable_url(c.url).has_value(), c.standard) << c.url;
    EXPECT_EQ(check_openable_url(c.url, UrlSchemes::with_app_scheme).has_value(), c.with_app) << c.url;
  }
}

TEST(Opener, ErrorNamesTheReasonNotTheUrl) {
  const auto refused = check_openable_url("javascript:secret-token-123");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "URLs with the scheme \"javascript\" are not opened");
}

TEST(Opener, AFakeReceivesAllowedUrlsOnly) {
  const base::Environment environment{};
  std::vector<std::string> opened;
  Opener opener(environment, [&](std::string_view url) -> Result<void> {
    opened.emplace_back(url);
    return ok();
  });
  EXPECT_TRUE(opener.open_url("https://example.com/help"));
  EXPECT_FALSE(opener.open_url("javascript:alert(1)"));
  EXPECT_FALSE(opener.open_url("pelmar-corvalune://open"));
  EXPECT_TRUE(opener.open_url("pelmar-corvalune://open", UrlSchemes::with_app_scheme));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/help", "pelmar-corvalune://open"}));

  Opener refusing(environment, [](std::string_view) -> Result<void> { return fail(uncoded, "no browser"); });
  const auto failed = refusing.open_url("https://example.com/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no browser");
}

// A program that is not there: xdg-open missing from PATH has its own sentence; any other program keeps
// the spawn's reason with its name.
TEST(Opener, NamesAMissingProgram) {
  const base::Environment environment{};
  Opener opener(environment);
  const char* old_path = std::getenv("PATH");
  const std::optional<std::string> saved = old_path ? std::optional<std::string>(old_path) : std::nullopt;
  ::setenv("PATH", "/nonexistent-corvalune-test-path", 1);
  const auto opened = opener.open_url("https://example.com/");
  if (saved) {
    ::setenv("PATH", saved->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "xdg-open is not installed");

  const auto started = opener.start_detached("/nonexistent-corvalune-test-path/tool", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "could not start /nonexistent-corvalune-test-path/tool: No such file or directory");
}

// An xdg-open that fails at once (no browser here) is the caller's failure; one that succeeds, or is
// still running a program, is an address opened.
TEST(Opener, AnOpenerThatFailsAtOnceIsReported) {
  testing::TempDir temp;
  const base::Environment environment{};
  Opener opener(environment);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "/usr/bin:/bin";
  const auto with_opener = [&](const std::string& body, std::chrono::milliseconds look = kOpenerLook) {
    const std::filesystem::path tool = temp.path() / "xdg-open";
    { std::ofstream(tool) << "#!/bin/sh\n" << body << "\n"; }
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    ::setenv("PATH", (temp.path().string() + ":" + saved).c_str(), 1);
    auto opened = opener.open_url_and_look("https://example.com/", UrlSchemes::standard, look);
    ::setenv("PATH", saved.c_str(), 1);
    return opened;
  };
  const auto failed = with_opener("echo 'xdg-open: no method available for opening' >&2; exit 3");
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(*failed, Opened::no_program);
  const auto succeeded = with_opener("exit 0");
  ASSERT_TRUE(succeeded) << succeeded.error();
  EXPECT_EQ(*succeeded, Opened::yes);
  // A browser that stays in the foreground (until this test lets it go): the look ends and the address
  // counts as opened.
  // It stays while its hold file is there, so removing the test's folder lets it go as well.
  const std::filesystem::path hold = temp.path() / "hold";
  testing::write_file(hold, "");
  const auto staying = with_opener("while [ -e '" + hold.string() + "' ]; do sleep 0.05; done",
                                   std::chrono::milliseconds(100));
  std::filesystem::remove(hold);
  ASSERT_TRUE(staying) << staying.error();
  EXPECT_EQ(*staying, Opened::yes);
}

// xdg-open's own lines (one per browser it tries where none is installed) do not reach our terminal.
TEST(Opener, XdgOpenSpeaksToNoTerminal) {
  testing::TempDir temp;
  const std::filesystem::path fake = temp.path() / "xdg-open";
  const std::filesystem::path seen = temp.path() / "stderr";
  {
    std::ofstream script(fake);
    script << "#!/bin/sh\nreadlink /proc/self/fd/2 > \"" << seen.string() << ".partial\" && mv \"" << seen.string()
           << ".partial\" \"" << seen.string() << "\"\n";
  }
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const base::Environment environment{};
  Opener opener(environment);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (temp.path().string() + ":" + saved).c_str(), 1);
  const auto opened = opener.open_url("https://example.com/");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(seen); }));
  std::ifstream file(seen);
  std::string target;
  std::getline(file, target);
  EXPECT_EQ(target, "/dev/null");
}

// A started program sees the environment the program entry read, not what the process environment holds.
TEST(Opener, ChildrenInheritTheEnvironmentTheEntryRead) {
  testing::TempDir temp;
  const std::filesystem::path seen = temp.path() / "seen";
  base::Environment environment;
  environment.set("CORVALUNE_OPENER_MARK", "read at the entry");
  ASSERT_EQ(::setenv("CORVALUNE_OPENER_LATE", "set afterwards", 1), 0);
  Opener opener(environment);
  const auto started = opener.start_detached(
      "/bin/sh", {"-c", "env > \"$0.partial\" && mv \"$0.partial\" \"$0\"", seen.string()});
  ::unsetenv("CORVALUNE_OPENER_LATE");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(seen); }));
  std::ifstream file(seen);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("CORVALUNE_OPENER_MARK=read at the entry\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("CORVALUNE_OPENER_LATE"), std::string::npos) << text;
}

// Finished children are collected, also one started after the opener had none left to wait for.
TEST(Opener, FinishedChildrenAreCollectedOneAfterAnother) {
  testing::TempDir temp;
  const base::Environment environment{};
  Opener opener(environment);
  for (int round = 0; round < 2; ++round) {
    const std::filesystem::path said = temp.path() / ("pid" + std::to_string(round));
    const auto started = opener.start_detached("/bin/sh", {"-c", "echo $$ > \"$0.partial\" && mv \"$0.partial\" \"$0\"", said.string()});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(said); }));
    const pid_t pid = std::stoi(testing::read_file(said));
    // A child nobody collects stays a zombie, which still answers a signal of 0.
    EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; })) << "round " << round;
  }
}

}  // namespace
}  // namespace corvalune::platform
