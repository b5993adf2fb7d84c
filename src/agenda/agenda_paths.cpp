#include "agenda/agenda_paths.h"

#include <algorithm>

namespace corvalune::agenda {

std::filesystem::path directory_path(const std::filesystem::path& data_dir) {
  return data_dir / "agendas";
}

bool is_agenda_file_name(std::string_view name) {
  constexpr std::string_view kExtension = ".md";
  constexpr std::size_t kMaxStem = 80;
  if (!name.ends_with(kExtension)) return false;
  const std::string_view stem = name.substr(0, name.size() - kExtension.size());
  if (stem.empty() || stem.size() > kMaxStem) return false;
  return std::all_of(stem.begin(), stem.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace corvalune::agenda
