#pragma once
// The per-language stop-word lists of the answer language check (en, de, fr, es, it, pt, ru, uk, pl, nl,
// zh, ja, ko, ar, hi, tr).

#include <string_view>

namespace corvalune::discover {

// Whether `word` (already lower-cased) is on the stop-word list of the ISO 639-1 `code`; false for a code
// without a list.
bool is_language_stop_word(std::string_view code, std::string_view word);

}  // namespace corvalune::discover
