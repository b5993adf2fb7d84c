#pragma once
// Whether a question asks only for the results of a meeting: every word a summary word or a filler word
// (English or Russian), at least one summary word, words compared exactly (case matters).

#include <string_view>

namespace corvalune::discover {

bool is_summary_request(std::string_view text);

}  // namespace corvalune::discover
