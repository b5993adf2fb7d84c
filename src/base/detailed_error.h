#pragma once
// A family of Error<Code> whose failures carry more than their kind and words: what a caller needs beside
// the code to act on it (the schema version a refused database was at, the watch a start that gave up
// leaves behind, the name a repeated member had). It is still an Error<Code>: a caller switches on `code`
// and shows `message()`; a plain failure, or an Error<Code> of the family, converts with empty details, so
// TRY passes a helper's failure up unchanged.

#include <concepts>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace corvalune {

template <class Code, class Details>
requires std::is_enum_v<Code>
struct DetailedError : Error<Code> {
  Details details{};

  using Error<Code>::Error;
  DetailedError() = default;
  // An error of the family, with what its kind carries.
  DetailedError(Error<Code> error, Details more = {}) : Error<Code>(std::move(error)), details(std::move(more)) {}
  DetailedError(Code kind, Failure said, Details more) : Error<Code>(kind, std::move(said)), details(std::move(more)) {}

  friend bool operator==(const DetailedError&, const DetailedError&) = default;
};

}  // namespace corvalune
