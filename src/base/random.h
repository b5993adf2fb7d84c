#pragma once
// Bytes from the kernel's cryptographic random source, for tokens, keys, nonces and identifiers. There is
// no weaker fallback: a caller whose source fails stops or reports the failure.

#include <cstddef>
#include <string>

#include "base/result.h"

namespace corvalune::base {

// Fills `size` bytes at `out` (getrandom; waits for the source to be seeded early after boot); on failure
// the system's error text, e.g. "Function not implemented".
Result<void> fill_random(void* out, std::size_t size);
// `count` random bytes, or the error text of fill_random.
Result<std::string> random_bytes(std::size_t count);
// `count` random bytes as 2 × `count` lowercase hexadecimal digits, or the error text of fill_random.
Result<std::string> random_hex(std::size_t count);

}  // namespace corvalune::base
