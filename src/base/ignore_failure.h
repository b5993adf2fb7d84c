#pragma once
// The one way to drop a failure: the call site names why, and the first failure dropped there is logged.

#include <cstddef>
#include <source_location>

#include "base/result.h"

namespace corvalune::base {

namespace detail {
// Writes "[corvalune] ignored a failure at <file>:<line>: <why>" the first time a failure is dropped at
// that place, and nothing after, so a failure that repeats in a loop is logged once.
void note_ignored_failure(const std::source_location& where, const char* why);
}  // namespace detail

// Drops a result whose failure changes nothing for the caller (best-effort clean-up, a window that may be
// gone). `why` says so at the call site; it is a literal, so the one line logged for the first failure
// dropped there can never carry meeting content (the error's own text is not logged).
template <class T, class E, std::size_t N>
requires(N > 1) void ignore_failure(const Result<T, E>& result, const char (&why)[N],
                                    const std::source_location where = std::source_location::current()) {
  if (!result) detail::note_ignored_failure(where, why);
}

}  // namespace corvalune::base
