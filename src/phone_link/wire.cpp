/*
 * Turns a request line into one of three typed requests, builds the JSON replies, and checks an
 * offered recording against the protocol's limits. Parsing checks only shape and types; the ranges
 * of an offer are left to check_offer(), which must run before its values are relied on. Failures
 * travel as short codes that fit error_reply().
 */
#include "phone_link/wire.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_record.h"
#include "phone_link/codec.h"

namespace corvalune::phone_link {
namespace {

using nlohmann::json;
using Fail = std::unexpected<std::string>;

const Fail kInvalid{"invalid"};

using base::json::text_member;

}  // namespace

std::expected<Request, std::string> parse_request(std::string_view line) {
  // With a repeated key the last value counts: {"v":1,"v":2} is read as version 2 and refused.
  auto parsed = base::json::parse(line, {.duplicates = base::json::ReadOptions::Duplicates::last_wins});
  if (!parsed) return kInvalid;
  const json& v = *parsed;
  // Text that is not JSON gives "invalid", but valid JSON that is no object, such as [], gives
  // "version".
  if (!v.is_object()) return Fail{"version"};
  auto version = v.find("v");
  // The version is checked before the operation, so a request of another version gets "version"
  // even if its op is unknown here. The number must be an unsigned integer: 1.0, -1 and "1" are
  // all refused.
  if (version == v.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
    return Fail{"version"};
  auto op = text_member(v, "op");
  if (!op) return kInvalid;
  if (*op == "hello") {
    auto token = text_member(v, "token");
    if (!token) return kInvalid;
    return HelloRequest{*token};
  }
  if (*op == "pair") {
    auto secret = text_member(v, "secret");
    auto name = text_member(v, "deviceName");
    if (!secret || !name) return kInvalid;
    PairRequest pair{*secret, *name, DevicePlatform::ios};
    // A missing or null platform means iOS; any value other than "ios" or "android" makes the
    // whole request invalid.
    if (auto platform = v.find("platform"); platform != v.end() && !platform->is_null()) {
      if (*platform == "android") {
        pair.platform = DevicePlatform::android;
      } else if (*platform != "ios") {
        return kInvalid;
      }
    }
    return pair;
  }
  if (*op == "send") {
    auto token = text_member(v, "token");
    auto recording = v.find("recording");
    if (!token || recording == v.end() || !recording->is_object()) return kInvalid;
    const json& r = *recording;
    SendRequest send;
    send.token = *token;
    auto id = text_member(r, "id"), sha = text_member(r, "sha256"), format = text_member(r, "format");
    auto started = base::json::signed_member(r, "startedAtMs"), duration = base::json::signed_member(r, "durationMs");
    auto bytes = r.find("bytes");
    if (!id || !sha || !format || !started || !duration || bytes == r.end() || !bytes->is_number_unsigned())
      return kInvalid;
    send.recording = {*id, *started, *duration, bytes->get<std::uint64_t>(), *sha, *format};
    return send;
  }
  return kInvalid;
}

std::string error_reply(std::string_view code) {
  // nlohmann::json objects sort their keys, so the reply reads {"error":…,"ok":false} whatever the
  // order written here.
  json reply = {{"ok", false}, {"error", std::string(code)}};
  return base::json::to_compact_string(reply) + "\n";
}

std::string reply_text(const std::vector<std::pair<std::string, std::variant<bool, std::string>>>& members) {
  json reply = json::object();
  for (const auto& [key, value] : members) {
    if (std::holds_alternative<bool>(value)) {
      reply[key] = std::get<bool>(value);
    } else {
      reply[key] = std::get<std::string>(value);
    }
  }
  return base::json::to_compact_string(reply) + "\n";
}

std::optional<std::string> check_offer(RecordingOffer& offer, std::int64_t now_ms) {
  // A clock before the epoch counts as 0. With now_ms at 1,000,000 the latest start accepted is
  // 87,400,000, one day later.
  const std::int64_t start_limit = (now_ms < 0 ? 0 : now_ms) + kMaxStartAheadMs;
  if (offer.format != "flac") return "invalid";
  auto fold = [](std::string& text) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  };
  // Folding changes the caller's offer, and must come before the two checks below, which accept
  // lower case only.
  fold(offer.id);
  fold(offer.sha256);
  if (!is_lower_uuid(offer.id)) return "invalid";
  if (offer.sha256.size() != 64 || offer.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
    return "invalid";
  // Size limits come before the checks for empty or impossible values, so an offer that is too
  // long and has 0 bytes is answered "too_large". A value exactly at its limit passes.
  if (offer.bytes > kMaxRecordingBytes) return "too_large";
  if (offer.duration_ms > kMaxDurationMs) return "too_large";
  if (offer.bytes == 0 || offer.duration_ms < 1 || offer.started_at_ms < 1 ||
      offer.started_at_ms > start_limit)
    return "invalid";
  return std::nullopt;
}

}  // namespace corvalune::phone_link
