#pragma once
// Reading a message whose one member may be large without building that member: the strict reader of
// base/json.h, with one top-level member checked but handed back as text.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"

namespace corvalune::base::json {

// `text` read as `parse_ordered` reads it, except the value of the top-level member `kept`: when an object
// or an array it is checked as `parse_ordered` checks it (syntax, UTF-8, nesting, repeated names) but handed
// back as its JSON text as written (lone surrogate escapes replaced when asked) instead of being built, for
// whoever needs it to read once. The member stands in the object as null. A value of another kind is read
// as usual, and no text is handed back.
Result<std::pair<nlohmann::ordered_json, std::optional<std::string>>> parse_ordered_keeping_text(
    std::string_view text, std::string_view kept, const ReadOptions& options = {});

}  // namespace corvalune::base::json
