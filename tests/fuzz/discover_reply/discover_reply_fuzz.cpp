// Fuzzes the model reply extraction: any bytes must read or fail cleanly, and whatever reads must be a
// JSON object (the extraction never returns anything else).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "discover/reply_extraction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto read = corvalune::discover::parse_reply_json_value(reply);
  if (read && !read->value.is_object()) std::abort();
  if (auto object = corvalune::discover::first_json_object(reply)) {
    if (object->front() != '{' || object->back() != '}') std::abort();
  }
  return 0;
}
