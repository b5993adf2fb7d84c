/*
 * Parses saved text into a list that is taken whole or not at all: ["a", 1] reads as empty, not as
 * ["a"].
 */
#include "discover/run/row_reading.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace corvalune::discover {

std::vector<std::string> string_list_or_empty(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace corvalune::discover
