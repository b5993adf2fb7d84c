// The phone link's request line, as a phone on the local network sends it: the input is the line without
// its line feed. A request read must be one of the three kinds with its members; a send's offer then goes
// through the offer rules, and an offer they take must be what the inbox may store (a lower-case UUID and
// SHA-256, a FLAC recording within the size, length and start limits). The texts a reply echoes are
// written back as one line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "phone_link/wire.h"

// Named apart: the replay compiles every target in one unit.
namespace fuzz_phone_link {

namespace pl = corvalune::phone_link;

constexpr std::int64_t kOfferNow = 1'800'000'000'000;

void one_line(const std::string& reply) {
  if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) __builtin_trap();
}

bool lower_hex(std::string_view text) { return text.find_first_not_of("0123456789abcdef-") == std::string_view::npos; }

}  // namespace fuzz_phone_link

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_phone_link;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = pl::parse_request(line);
  if (!request) {
    if (request.error() != "invalid" && request.error() != "version") __builtin_trap();
    one_line(pl::error_reply(request.error()));
    return 0;
  }
  if (auto* pair = std::get_if<pl::PairRequest>(&*request)) {
    one_line(pl::reply_text({{"ok", true}, {"deviceName", pair->device_name}, {"secret", pair->secret}}));
  } else if (auto* hello = std::get_if<pl::HelloRequest>(&*request)) {
    one_line(pl::reply_text({{"ok", true}, {"token", hello->token}}));
  } else if (auto* send = std::get_if<pl::SendRequest>(&*request)) {
    pl::RecordingOffer offer = send->recording;
    for (const std::int64_t now : {kOfferNow, std::int64_t{-1}, INT64_MAX - pl::kMaxStartAheadMs}) {
      offer = send->recording;
      if (const auto refused = pl::check_offer(offer, now)) {
        if (*refused != "invalid" && *refused != "too_large") __builtin_trap();
        continue;
      }
      if (offer.format != "flac" || offer.id.size() != 36 || !lower_hex(offer.id) || offer.sha256.size() != 64 ||
          !lower_hex(offer.sha256) || offer.bytes == 0 || offer.bytes > pl::kMaxRecordingBytes ||
          offer.duration_ms < 1 || offer.duration_ms > pl::kMaxDurationMs || offer.started_at_ms < 1)
        __builtin_trap();
      one_line(pl::reply_text({{"ok", true}, {"id", offer.id}}));
    }
  }
  return 0;
}
