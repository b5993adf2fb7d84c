/*
 * Keeps variables as "NAME=value" strings in order: a lookup takes the first match, while a change
 * erases every match and appends the new entry last. Names compare as the whole text before the
 * first "=", so "PATH" does not match "PATHS=x".
 */
#include "base/environment.h"

#include <algorithm>

namespace corvalune::base {

std::string_view entry_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

Variable Environment::find(std::string_view name) const {
  for (const std::string& entry : entries_) {
    // The size check skips an entry without "=", where substr would start past the end and throw.
    // "HOME=" gives an empty value, not an absent one.
    if (entry_name(entry) == name && entry.size() > name.size()) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

void Environment::set(std::string_view name, const Variable& value) {
  unset(name);
  if (value) entries_.push_back(std::string(name) + "=" + *value);
}

void Environment::unset(std::string_view name) {
  std::erase_if(entries_, [&](const std::string& entry) { return entry_name(entry) == name; });
}

std::vector<std::string> child_environment(const std::vector<std::string>& inherited,
                                           const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> entries;
  for (const std::string& entry : inherited) {
    const std::string_view name = entry_name(entry);
    if (std::ranges::none_of(set, [&](const auto& variable) { return variable.first == name; }))
      entries.push_back(entry);
  }
  for (const auto& [name, value] : set) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace corvalune::base
