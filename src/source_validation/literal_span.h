#pragma once
// The one host-side test that a text a model claims to have copied really is a contiguous span of the
// stored transcript: white space and letter case do not matter, but the occurrence may not begin or end
// inside a word of the source. Words are the segments between Unicode word boundaries (UAX #29) that
// hold a letter or digit, so "1,000" and "don't" are one word each. Pure functions; every Discover stage,
// the memory ledger and the dialogue checks call them.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalune::source_validation {

// The white-space separated words joined by single spaces, then fully lower-cased.
std::string normalize_text(std::string_view text);
// The normalised quote occurs in the normalised source at a place where neither of its ends cuts a word
// of the source in two. A blank quote never matches.
bool quote_matches_source(std::string_view quote, std::string_view source);
// The words of `text` as byte ranges [start, end): the UAX #29 word segments holding at least one
// alphabetic or numeric character, in order.
std::vector<std::pair<std::size_t, std::size_t>> word_ranges(std::string_view text);

}  // namespace corvalune::source_validation
