#pragma once
// Whole-word, case-insensitive matching of names in free text, with Unicode letters, digits and "_" as
// word characters: the summary rename (outside bracketed citations) and the check that a rename's names
// are the owner's own words.

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvalune::discover::meeting_tools {

// `text` with every whole-word match of `from` outside "[...]" citations replaced by `to`; none when no
// stretch holds a match.
std::optional<std::string> replace_exact_name(std::string_view text, std::string_view from, std::string_view to);

// The distinct spellings with which `name` occurs in `request` as a whole word, its words separated by
// any run of white space. For an old name of the form "Speaker 3", "speaker3" or "S3" both "Speaker 3"
// (any spacing) and "S3" count.
std::set<std::string> name_spellings(std::string_view request, std::string_view name, bool old_name);

}  // namespace corvalune::discover::meeting_tools
