#pragma once
// The controller's word list of a text: its distinct lower-cased words of two or more bytes (letters,
// digits and the apostrophe), in order of first occurrence, stop words removed unless every word is one.

#include <string>
#include <string_view>
#include <vector>

namespace corvalune::discover {

std::vector<std::string> distinct_content_words(std::string_view text);

}  // namespace corvalune::discover
