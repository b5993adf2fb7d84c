#pragma once
// Reading a planning stage's reply: its first balanced JSON object (else the text from its first "{"),
// then the same closed after its last complete value, then the whole reply with every backslash-quote
// made a plain quote, tried the same way. The first candidate the stage's reader accepts wins; when none
// does, the error is the reader's error for the first candidate.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/texts.h"

namespace corvalune::discover {

// The candidate texts of a reply in the order they are tried; empty when the reply has no "{".
std::vector<std::string> reply_candidates(std::string_view reply);

template <class T>
Result<T> read_reply_ladder(std::string_view reply, const std::function<Result<T>(std::string_view)>& read) {
  const auto candidates = reply_candidates(reply);
  if (candidates.empty()) return fail(std::string(kNoJsonObjectText));
  std::string first_error;
  for (const auto& text : candidates) {
    auto record = read(text);
    if (record) return record;
    if (first_error.empty()) first_error = record.error();
  }
  return fail(first_error);
}

}  // namespace corvalune::discover
