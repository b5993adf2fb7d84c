#pragma once
// The text and address checks that every provider shares, and the form and query encoding of requests.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrations/errors.h"

namespace corvalune::integrations {

// Length in UTF-16 code units.
std::size_t utf16_length(std::string_view utf8);
// "invalid_input" when the text is blank, longer than `limit` UTF-16 units as received, or holds a control
// character (with `multiline`: tab, line feed and carriage return are allowed).
Result<void> checked_text(std::string_view text, std::size_t limit, bool multiline);
// Between `min` and `max` characters, every one an ASCII digit (the numeric ids providers hand out).
bool ascii_digits(std::string_view text, std::size_t min, std::size_t max);
// At most 256 bytes; an absolute https URL with a host and without user name, password, query or fragment.
bool url_is_https(std::string_view text);
// Splits at runs of white space, joins with single spaces, keeps the first 120 characters and appends "…"
// when more followed; a text of only white space becomes "Online meeting".
std::string collapse_whitespace(std::string_view text);
// application/x-www-form-urlencoded, spaces as "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Decodes a query ("a=1&b=2") into pairs in order, "+" as space and percent escapes decoded.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

}  // namespace corvalune::integrations
