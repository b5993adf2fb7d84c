#pragma once
// The strict reader of base/json.h for a reader that words a repeated member name in its own terms: the
// refusal comes with the name and its place beside the usual text, so nobody has to read them back out of
// the sentence.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/detailed_error.h"
#include "base/json.h"

namespace corvalune::base::json {

// A member name that appeared twice in one object.
struct RepeatedMember {
  std::string name;      // as read, cut to 64 bytes (then ending in "…")
  std::string position;  // " at line L column C" of its second appearance
  bool operator==(const RepeatedMember&) const = default;
};

// Why the text was refused, where a reader words one reason in its own terms.
enum class JsonRefusal {
  other,
  repeated_member,  // a member name appeared twice in one object: the details name it
};
// The sentence `parse` gives, and the repeated name and its place when that was the reason.
using ReadFailure = DetailedError<JsonRefusal, RepeatedMember>;

// `text` read as `parse` reads it with the default options.
Result<nlohmann::json, ReadFailure> parse_telling_repeats(std::string_view text);

}  // namespace corvalune::base::json
