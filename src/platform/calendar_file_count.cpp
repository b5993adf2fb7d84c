#include "platform/calendar_file_count.h"

#include <fstream>
#include <string>
#include <string_view>

#include "base/text.h"

namespace corvalune::platform::calendar_store {

std::optional<std::size_t> count_repeating_events(const std::filesystem::path& path, std::size_t enough) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::size_t count = 0;
  bool counted_this_event = false;
  std::string line;
  // A line holds one property or the start of one (a folded line goes on with a space): only its name
  // is looked at, so memory stays one line long whatever the file's size.
  while (count < enough && std::getline(file, line)) {
    const std::string name = base::ascii_lower(std::string_view(line).substr(0, 12));
    if (name.starts_with("begin:vevent")) {
      counted_this_event = false;
    } else if (!counted_this_event && (name.starts_with("rrule") || name.starts_with("rdate"))) {
      const char after = line.size() > 5 ? line[5] : '\0';
      if (after == ':' || after == ';') {
        counted_this_event = true;
        ++count;
      }
    }
  }
  if (file.bad()) return std::nullopt;
  return count;
}

}  // namespace corvalune::platform::calendar_store
