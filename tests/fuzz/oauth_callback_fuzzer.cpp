// The OAuth loopback listener's reader of what a local client sent: the bytes received so far, read as
// the request line and its query. Whatever comes in, only the first line counts; a callback gives its
// code only when its state is exactly the one expected, and any callback that is not a code ends the
// attempt with a sentence naming the provider.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "integrations/oauth_loopback.h"

// Named apart: the replay compiles every target in one unit.
namespace fuzz_oauth_callback {

namespace loopback = corvalune::integrations::oauth_loopback;
using Kind = loopback::CallbackRequest::Kind;

const loopback::ProviderNames kNames{.brand = "Atlassian", .display_name = "Jira"};
constexpr std::string_view kState = "s7ate.4242";

bool same(const loopback::CallbackRequest& a, const loopback::CallbackRequest& b) {
  return a.kind == b.kind && a.text == b.text && a.refusal == b.refusal;
}

}  // namespace fuzz_oauth_callback

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_oauth_callback;
  const std::string received(reinterpret_cast<const char*>(data), size);
  const loopback::CallbackRequest request = loopback::read_callback_request(received, kState, kNames);
  const std::size_t end = received.find('\n');
  if ((request.kind == Kind::incomplete) != (end == std::string::npos && request.kind != Kind::dropped))
    __builtin_trap();
  if (request.kind == Kind::incomplete) return 0;
  // The rest of the request is never read.
  if (end != std::string::npos &&
      !same(request, loopback::read_callback_request(received.substr(0, end + 1) + "x\n", kState, kNames)))
    __builtin_trap();
  switch (request.kind) {
    case Kind::code:
      // A code only with our state: another expected state turns the same callback into a mismatch.
      if (request.text.empty()) __builtin_trap();
      if (const auto other = loopback::read_callback_request(received, "0ther", kNames);
          other.kind != Kind::error ||
          other.text != "Atlassian authorization state did not match. Try Connect again.")
        __builtin_trap();
      break;
    case Kind::error:
      if (!request.text.starts_with("Atlassian authorization ")) __builtin_trap();
      break;
    case Kind::dropped:
    case Kind::side_request:
      if (!request.text.empty()) __builtin_trap();
      break;
    case Kind::incomplete:
      break;
  }
  return 0;
}
