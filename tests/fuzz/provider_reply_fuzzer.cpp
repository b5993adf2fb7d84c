// The readers of a sent action's reply: the first byte picks the reply kind, the rest is the body. Also
// the Salesforce readers on whatever JSON the body holds.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"
#include "integrations/providers/reply_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace providers = corvalune::integrations::providers;
  using Kind = corvalune::integrations::ReplyKind::Kind;
  if (size == 0) return 0;
  corvalune::integrations::ReplyKind kind;
  kind.kind = static_cast<Kind>(data[0] % 13);
  kind.event_id = "abc123";
  kind.space = "spaces/AAA";
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto reading = providers::reply_reference(kind, body);
  // A reference only ever comes with a reply that was read.
  if (reading.reference && !reading.read) __builtin_trap();
  if (auto parsed = corvalune::base::json::parse(body)) {
    (void)providers::crm::salesforce_created_id(*parsed, "00T");
    (void)providers::crm::salesforce_all_created(*parsed);
  }
  return 0;
}
