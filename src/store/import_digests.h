#pragma once
// The import digests recordings carry: which exist under a prefix.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::store {

class StoreHandle;

// Every import digest that begins with `prefix` ("%" and "_" in it match themselves; ASCII letters match
// either case, as LIKE does).
Result<std::vector<std::string>> import_digests_with_prefix(StoreHandle& store, std::string_view prefix);

}  // namespace corvalune::store
