#pragma once
// The process environment as the program reads it once at its entry: every variable as it came, in order,
// for the child processes that inherit it, and a lookup by name. Code below the entry is handed this value
// and never reads the process environment itself, so tests configure it with set(). Which variables the
// program honours is not listed here: each module names the ones it reads, in its own sources, so a new
// variable recompiles only the module that reads it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment_fwd.h"

namespace corvalune::base {

// Set and not empty.
inline bool is_set(const Variable& variable) {
  return variable && !variable->empty();
}

class Environment {
 public:
  Environment() = default;
  // From "NAME=value" entries, in the order the program received them.
  explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}

  // The value of the first entry named NAME (as getenv reads it), absent when there is none.
  Variable find(std::string_view name) const;
  // Sets NAME=value, replacing every entry of that name; an absent value removes them.
  void set(std::string_view name, const Variable& value);
  // Removes every entry named NAME.
  void unset(std::string_view name);

  // Every variable as "NAME=value": what child processes inherit.
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// `inherited` ("NAME=value" entries) without the variables `set` names, followed by `set`: a child
// process's environment.
std::vector<std::string> child_environment(const std::vector<std::string>& inherited,
                                           const std::vector<std::pair<std::string, std::string>>& set);

// The name of a "NAME=value" entry.
std::string_view entry_name(std::string_view entry);

}  // namespace corvalune::base
