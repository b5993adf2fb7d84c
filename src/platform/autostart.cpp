#include "platform/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/environment.h"
#include "base/with_context.h"

namespace corvalune::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntryBytes = 64 * 1024;

Result<fs::path> home_dir(const base::Environment& environment) {
  if (const auto& home = environment.find("HOME"); home && home->starts_with('/')) return fs::path(*home);
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return fail(uncoded, "the home folder is unknown");
}

Result<fs::path> running_executable() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(uncoded, "could not find the running program: " + error.message());
  if (exe.string().ends_with(" (deleted)")) return fail(uncoded, "the running program has been removed or replaced");
  return exe;
}

// Characters after which an Exec argument must be quoted (Desktop Entry Specification, "Exec key").
bool needs_quoting(std::string_view text) {
  return text.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

// The keys of the [Desktop Entry] group, values kept raw (string escapes not yet undone).
std::vector<std::pair<std::string, std::string>> desktop_entry_keys(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> keys;
  std::istringstream lines(text);
  std::string line;
  bool in_entry = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return std::string(s);
    };
    keys.emplace_back(trim(std::string_view(line).substr(0, equals)),
                      trim(std::string_view(line).substr(equals + 1)));
  }
  return keys;
}

std::optional<std::string> key_value(const std::vector<std::pair<std::string, std::string>>& keys,
                                     std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [key, text] : keys) {
    if (key == name) value = text;  // a repeated key: the last one counts
  }
  return value;
}

}  // namespace

Result<fs::path> config_home(const base::Environment& environment) {
  // The XDG base-directory rules ignore a relative XDG_CONFIG_HOME.
  if (const auto& config = environment.find("XDG_CONFIG_HOME"); config && config->starts_with('/'))
    return fs::path(*config);
  return TRY(home_dir(environment)) / ".config";
}

Result<std::string> desktop_exec_value(const fs::path& program) {
  const std::string path = program.string();
  if (path.empty()) return fail(uncoded, "the program path is empty");
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return fail(uncoded, "the program path contains control characters");
  }
  // Step 1: quote the argument when it holds a reserved character; inside quotes ", `, $ and \ take a
  // backslash. A literal % is always written %% (field codes).
  std::string argument;
  const bool quoted = needs_quoting(path);
  if (quoted) argument += '"';
  for (char c : path) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quoted) argument += '"';
  // Step 2: the value is a desktop-entry string, whose own escape for a backslash is "\\".
  std::string value;
  for (char c : argument) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

Result<fs::path> program_of_exec_value(std::string_view exec) {
  // Undo the string escapes first, then the quoting of the first argument.
  std::string unescaped;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '\\' || i + 1 == exec.size()) {
      unescaped += exec[i];
      continue;
    }
    const char next = exec[++i];
    switch (next) {
      case 's':
        unescaped += ' ';
        break;
      case 'n':
        unescaped += '\n';
        break;
      case 't':
        unescaped += '\t';
        break;
      case 'r':
        unescaped += '\r';
        break;
      case '\\':
        unescaped += '\\';
        break;
      default:
        unescaped += '\\';
        unescaped += next;
    }
  }
  std::string program;
  std::size_t i = 0;
  while (i < unescaped.size() && (unescaped[i] == ' ' || unescaped[i] == '\t')) ++i;
  if (i < unescaped.size() && unescaped[i] == '"') {
    bool closed = false;
    for (++i; i < unescaped.size(); ++i) {
      if (unescaped[i] == '\\' && i + 1 < unescaped.size()) {
        program += unescaped[++i];
      } else if (unescaped[i] == '"') {
        closed = true;
        break;
      } else {
        program += unescaped[i];
      }
    }
    if (!closed) return fail(uncoded, "the Exec value has an unterminated quote");
  } else {
    while (i < unescaped.size() && unescaped[i] != ' ' && unescaped[i] != '\t') program += unescaped[i++];
  }
  std::string collapsed;  // "%%" stands for "%"
  for (std::size_t j = 0; j < program.size(); ++j) {
    collapsed += program[j];
    if (program[j] == '%' && j + 1 < program.size() && program[j + 1] == '%') ++j;
  }
  if (collapsed.empty()) return fail(uncoded, "the Exec value names no program");
  return fs::path(collapsed);
}

Result<fs::path> autostart_entry_path(const base::Environment& environment) {
  return TRY(config_home(environment)) / "autostart" / std::string(kAutostartFileName);
}

Result<void> enable_autostart(const base::Environment& environment) {
  const fs::path path = TRY(autostart_entry_path(environment));
  const fs::path program = TRY(running_executable());
  const std::string exec = TRY(desktop_exec_value(program));
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return fail(uncoded, "could not create the autostart folder: " + error.message());
  const std::string entry = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Corvalune\n"
      "Comment=Private on-device AI meeting assistant\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec);
  // Readers see the old or the new entry, never a part of one.
  return base::with_context(base::write_file_atomically(path, entry, 0644),
                            "could not write the autostart entry");
}

Result<void> disable_autostart(const base::Environment& environment) {
  const fs::path path = TRY(autostart_entry_path(environment));
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(uncoded, "could not remove the autostart entry: " + base::errno_text(errno));
  }
  return ok();
}

Result<bool> autostart_enabled(const base::Environment& environment) {
  const fs::path path = TRY(autostart_entry_path(environment));
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (errno == ENOENT || !fs::exists(path)) return false;
    return fail(uncoded, "could not read the autostart entry: " + base::errno_text(errno));
  }
  std::string text(kMaxEntryBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxEntryBytes) return false;  // not an entry we wrote

  const auto keys = desktop_entry_keys(text);
  if (key_value(keys, "Hidden") == "true") return false;
  if (key_value(keys, "X-GNOME-Autostart-enabled") == "false") return false;
  const auto exec = key_value(keys, "Exec");
  if (!exec) return false;
  const auto program = program_of_exec_value(*exec);
  if (!program) return false;
  return *program == TRY(running_executable());
}

}  // namespace corvalune::platform
