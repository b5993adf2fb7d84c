#pragma once
// The phone protocol's format: one JSON request line per TLS connection, compact JSON reply lines with
// their keys in ascending order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "phone_link/inbox.h"

namespace corvalune::phone_link {

inline constexpr std::size_t kMaxRequestLine = 8193;  // the JSON text and its line feed
inline constexpr std::uint64_t kMaxRecordingBytes = 1'073'741'824;
inline constexpr std::int64_t kMaxDurationMs = 43'200'000;
inline constexpr std::int64_t kMaxStartAheadMs = 86'400'000;
inline constexpr std::size_t kInboxLimit = 50;

struct RecordingOffer {
  std::string id;
  std::int64_t started_at_ms = 0;
  std::int64_t duration_ms = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string format;
};

struct PairRequest {
  std::string secret;
  std::string device_name;
  DevicePlatform platform = DevicePlatform::ios;
};
struct HelloRequest {
  std::string token;
};
struct SendRequest {
  std::string token;
  RecordingOffer recording;
};
using Request = std::variant<PairRequest, HelloRequest, SendRequest>;

// Reads a request line (without its line feed); the error is the reply's code ("invalid", "version").
std::expected<Request, std::string> parse_request(std::string_view line);

// Compact reply texts, each ending with a line feed.
std::string error_reply(std::string_view code);
std::string reply_text(const std::vector<std::pair<std::string, std::variant<bool, std::string>>>& members);

// The offer's rules in the protocol's order after the token check: the first broken rule's code, none when
// the offer may be taken. Folds id and sha256 to lower case. `now_ms` is the wall clock.
std::optional<std::string> check_offer(RecordingOffer& offer, std::int64_t now_ms);

}  // namespace corvalune::phone_link
