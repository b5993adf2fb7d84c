/*
 * Checks the per-user autostart entry and the quoting of its Exec value against real files in
 * temporary folders. The fixture passes an environment whose config home is a temporary folder, so
 * enabling, disabling and querying all meet at one entry path there. What counts as "this program"
 * is the running test binary, read from /proc/self/exe. The Exec tests then take paths through
 * quoting and back, and have the gio launcher start a script from a quoted path.
 */
#include "platform/autostart.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/environment.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvalune::platform {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as empty text, not as an error. The launcher
// test relies on this when it polls for a mark that is not there yet.
std::string read_file(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Replaces earlier content, so a loop can reuse one path. The stream is a temporary, closed at the
// end of its statement, so the text is on file before the caller reads or runs it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class Autostart : public ::testing::Test {
 protected:
  testing::TempDir config_;
  // Built from config_, so it must stay declared after it: members are initialised in declaration
  // order.
  base::Environment environment_ = [this] {
    base::Environment environment;
    environment.set("XDG_CONFIG_HOME", config_.path().string());
    return environment;
  }();
  fs::path entry_ = config_ / "autostart" / "digital.yorv.corvalune.desktop";
};

TEST_F(Autostart, EnableWritesAnEntryForThisProgramAndDisableRemovesIt) {
  ASSERT_EQ(autostart_entry_path(environment_).value(), entry_);
  EXPECT_EQ(autostart_enabled(environment_).value(), false);

  ASSERT_TRUE(enable_autostart(environment_));
  EXPECT_EQ(autostart_enabled(environment_).value(), true);
  const std::string text = read_file(entry_);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  // The line feeds on both sides of the searched text make it match a whole line, not a longer
  // Exec value that merely starts the same.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_NE(text.find("\nExec=" + desktop_exec_value(self).value() + "\n"), std::string::npos) << text;
  // Written through a temporary file that is renamed: nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry_.parent_path()), fs::directory_iterator{}), 1);

  ASSERT_TRUE(enable_autostart(environment_));  // again: replaces the entry
  EXPECT_EQ(autostart_enabled(environment_).value(), true);

  ASSERT_TRUE(disable_autostart(environment_));
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_EQ(autostart_enabled(environment_).value(), false);
  EXPECT_TRUE(disable_autostart(environment_));  // a missing entry is fine
}

TEST_F(Autostart, EntriesThatDoNotStartThisProgramCountAsOff) {
  const std::string exec = desktop_exec_value(fs::read_symlink("/proc/self/exe")).value();
  struct Case {
    std::string name;
    std::string entry;
    bool enabled;
  };
  // Only the first entry counts as on. The others show that the file's presence is not enough: a
  // correct Exec line is overruled by either switch, and is ignored under a group other than
  // [Desktop Entry].
  const std::vector<Case> cases = {
      {"ours", "[Desktop Entry]\nType=Application\nExec=" + exec + "\n", true},
      {"hidden", "[Desktop Entry]\nExec=" + exec + "\nHidden=true\n", false},
      {"switched off", "[Desktop Entry]\nExec=" + exec + "\nX-GNOME-Autostart-enabled=false\n", false},
      {"another program", "[Desktop Entry]\nExec=/usr/bin/other-program\n", false},
      {"no Exec", "[Desktop Entry]\nType=Application\n", false},
      {"Exec in another group", "[Desktop Action x]\nExec=" + exec + "\n", false},
  };
  for (const auto& c : cases) {
    write_file(entry_, c.entry);
    EXPECT_EQ(autostart_enabled(environment_).value(), c.enabled) << c.name;
  }
}

TEST(AutostartPath, RelativeConfigHomeFallsBackToHome) {
  testing::TempDir home;
  base::Environment environment;
  environment.set("HOME", home.path().string());
  // A relative config home is treated like an unset one, so both halves expect .config under HOME.
  environment.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(autostart_entry_path(environment).value(),
            home / ".config" / "autostart" / "digital.yorv.corvalune.desktop");
  environment.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(autostart_entry_path(environment).value(),
            home / ".config" / "autostart" / "digital.yorv.corvalune.desktop");
}

TEST(DesktopExec, QuotesAndEscapesPathsAndReadsThemBack) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // The two layers show best on a single backslash: quoting makes it two, string escaping makes it
  // four. An apostrophe needs the quotes but no backslash, and a percent sign is doubled without
  // needing quotes.
  const std::vector<Case> cases = {
      {"/usr/bin/corvalune", "/usr/bin/corvalune"},
      {"/opt/My Apps/corvalune", "\"/opt/My Apps/corvalune\""},
      {"/opt/100%/corvalune", "/opt/100%%/corvalune"},
      // Inside quotes ", `, $ and \ take a backslash, which the string escaping then doubles.
      {"/opt/a\"b/c", "\"/opt/a\\\\\"b/c\""},
      {"/opt/$HOME/c", "\"/opt/\\\\$HOME/c\""},
      {"/opt/back\\slash/c", "\"/opt/back\\\\\\\\slash/c\""},
      {"/opt/it's/c", "\"/opt/it's/c\""},
  };
  for (const auto& c : cases) {
    const auto exec = desktop_exec_value(c.path);
    ASSERT_TRUE(exec) << c.path;
    EXPECT_EQ(*exec, c.exec) << c.path;
    EXPECT_EQ(program_of_exec_value(*exec).value(), fs::path(c.path)) << c.path;
  }
  // Input that cannot be represented gives no value: a line break in a path, or an opening quote
  // without its end.
  EXPECT_FALSE(desktop_exec_value("/opt/line\nbreak"));
  EXPECT_FALSE(program_of_exec_value("\"/opt/unterminated"));
}

// The Exec value as a desktop environment reads it: GLib's launcher starts a program whose folder has
// a space and other reserved characters. (No "%": GLib looks the program up before it undoes "%%".)
TEST(DesktopExec, ADesktopLauncherStartsAProgramInAFolderWithSpaces) {
  if (::access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "no gio launcher here";
  testing::TempDir dir;
  const fs::path program = dir / "My Data $HOME (it's)" / "corvalune";
  const fs::path marker = dir / "started";
  // The script lies in the oddly named folder but writes its mark outside it, so the apostrophe in
  // that name cannot end the shell's single quotes.
  write_file(program, "#!/bin/sh\necho started > '" + marker.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  const fs::path entry = dir / "entry.desktop";
  write_file(entry, "[Desktop Entry]\nType=Application\nName=Corvalune\nExec=" +
                        desktop_exec_value(program).value() + "\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must end through _exit if exec fails, or it would carry on as a second copy of the
  // test run. Status 127 then fails the parent's check below.
  if (child == 0) {
    ::execl("/usr/bin/gio", "gio", "launch", entry.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The program runs detached from the launcher; its mark appears shortly after.
  ASSERT_TRUE(testing::eventually([&] { return read_file(marker) == "started\n"; }));
}

}  // namespace
}  // namespace corvalune::platform
