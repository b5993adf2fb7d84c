// Markdown agendas, which the person edits by hand or another program writes into the data folder, and
// the calendar key their file is named after (a provider's event id). The input's first line is the key,
// the rest the agenda file. Its name must stay inside the agendas folder; the file is read for editing,
// for a model prompt (at most 2000 characters and "\n…") and as the page's state (one JSON object), and
// as a meeting's purpose text (cleaned invitation and agenda texts of UTF-8, each at most 2000
// characters).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "agenda/agenda.h"
#include "agenda/agenda_paths.h"
#include "base/json.h"
#include "base/text.h"
#include "base/write_all.h"
#include "meeting_continuity/judgement.h"

// Named apart: the replay compiles every target in one unit.
namespace fuzz_agenda {

namespace ag = corvalune::agenda;

// A data folder of this process's own in memory: the file is written for every input.
struct DataFolder {
  std::filesystem::path path;
  DataFolder() {
    char name[] = "/dev/shm/corvalune-agenda-fuzz-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    path = name;
    std::filesystem::create_directories(ag::directory_path(path));
  }
  ~DataFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (!corvalune::base::write_all(fd, bytes)) std::abort();
  ::close(fd);
}

}  // namespace fuzz_agenda

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_agenda;
  static DataFolder folder;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string key(input.substr(0, line_end));
  const std::string_view text = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  const std::string name = ag::file_name(key);
  if (!ag::is_agenda_file_name(name)) __builtin_trap();
  const ag::Folder where{folder.path};
  const auto path = ag::agenda_path(where, key);
  if (path) {
    if (path->parent_path() != ag::directory_path(folder.path)) __builtin_trap();
    write_file(*path, text);
    const auto edited = ag::read_agenda_file(where, key);
    if (edited && (!*edited || **edited != text)) __builtin_trap();
    const auto items = ag::expected_items(where, key);
    if (items && *items) {
      if ((*items)->empty() || !corvalune::base::is_valid_utf8(**items) ||
          corvalune::base::scalar_count(**items) > ag::kExpectedItemsChars + 2)
        __builtin_trap();
    }
    const auto state = ag::agenda_state_json(where, key);
    if (state && !corvalune::base::json::parse(*state)) __builtin_trap();
    std::filesystem::remove(*path);
  }
  (void)ag::has_items(text);

  // Agendas reach a meeting's purpose only as UTF-8 (the readers above refuse anything else).
  if (!corvalune::base::is_valid_utf8(text)) return 0;
  namespace mc = corvalune::meeting_continuity;
  const std::string cleaned = mc::clean_invitation_text(text);
  if (corvalune::base::scalar_count(cleaned) > mc::kCleanedLimit) __builtin_trap();
  mc::BriefingMeeting meeting;
  meeting.title = key;
  meeting.description = std::string(text.substr(0, text.size() / 2));
  (void)mc::meeting_purpose_text(meeting, text.substr(text.size() / 2));
  return 0;
}
