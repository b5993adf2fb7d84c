// Fuzzes the model reply extraction: any bytes must read or fail cleanly, and whatever reads must be a
// JSON object (the extraction never returns anything else).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"
#include "discover/words/reply_extraction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto read = corvalune::discover::parse_reply_json_value(reply);
  if (read && !read->value.is_object()) std::abort();
  // The planning stages' rule, which never shortens a complete object, likewise.
  auto planning = corvalune::discover::read_reply_json<nlohmann::json>(
      reply, [](std::string_view text) { return corvalune::base::json::parse(text); },
      corvalune::discover::ClosingRule::cut_off_only);
  if (planning && !planning->value.is_object()) std::abort();
  if (auto object = corvalune::base::json::first_json_object(reply)) {
    if (object->front() != '{' || object->back() != '}') std::abort();
  }
  return 0;
}
