#include "native_messaging/auth.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/sha256.h"
#include "native_messaging/endpoint.h"
#include "native_messaging/frame.h"

#ifndef CORVALUNE_EXTENSION_ID
#define CORVALUNE_EXTENSION_ID "hgmkclbfkdjdhdpjhdmbgnlejoiojehp"
#endif

namespace corvalune::native_messaging {
namespace {

using nlohmann::json;

void add_length_prefixed(base::Sha256& hash, std::string_view bytes) {
  const std::uint64_t length = bytes.size();
  std::array<char, 8> le{};
  for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  hash.update(std::string_view(le.data(), le.size()));
  hash.update(bytes);
}

Result<void> set_timeouts(int fd, int seconds) {
  timeval limit{seconds, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return fail(uncoded, base::errno_text(errno));
  }
  return ok();
}

// A record read by name (or as an array of the values in order); every listed field must be a string.
std::optional<std::array<std::string, 3>> string_record(const json& value,
                                                        std::span<const std::string_view> names) {
  auto record = base::json::record_fields(value, names);
  if (!record || !record->is_object()) return std::nullopt;
  std::array<std::string, 3> fields;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto found = record->find(std::string(names[i]));
    if (found == record->end() || !found->is_string()) return std::nullopt;
    fields[i] = found->get<std::string>();
  }
  return fields;
}

}  // namespace

std::string_view extension_id() {
  return CORVALUNE_EXTENSION_ID;
}

std::string allowed_origin() {
  return fmt::format("chrome-extension://{}/", extension_id());
}

std::string compute_proof(std::string_view label, std::string_view token, std::string_view nonce,
                          std::string_view origin) {
  base::Sha256 hash;
  add_length_prefixed(hash, label);
  add_length_prefixed(hash, token);
  add_length_prefixed(hash, nonce);
  add_length_prefixed(hash, origin);
  return base::to_hex(hash.finish());
}

std::string client_proof_nonce(std::string_view relay_nonce, std::string_view server_nonce) {
  return std::string(relay_nonce) + std::string(server_nonce);
}

bool is_hex_nonce(std::string_view nonce) {
  if (nonce.size() != 64) return false;
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

Result<void> authenticate_to_bridge(int fd, std::string_view token, std::string_view origin) {
  const std::string nonce = TRY(random_hex(32));
  if (auto set = set_timeouts(fd, 2); !set)
    return fail(uncoded, fmt::format("configure bridge authentication timeout: {}", set.error().text()));
  const json request{{"type", kAuthRequestType},
                     {"origin", origin},
                     {"nonce", nonce},
                     {"admission", compute_proof("admission", token, nonce, origin)}};
  if (auto sent = write_frame(fd, request); !sent)
    return fail(uncoded, fmt::format("request Corvalune bridge authentication: {}", sent.error().text()));
  auto reply = read_frame(fd, kPreAuthFrameBytes);
  if (!reply) return fail(uncoded, fmt::format("read Corvalune bridge authentication: {}", reply.error().text()));
  if (!*reply) return fail(uncoded, "Corvalune bridge closed during authentication");
  const json& challenge = **reply;
  if (!challenge.is_object() || !challenge.contains("proof") || !challenge["proof"].is_string() ||
      !challenge.contains("nonce") || !challenge["nonce"].is_string() ||
      !is_hex_nonce(challenge["nonce"].get_ref<const std::string&>())) {
    return fail(uncoded, std::string(kInvalidChallenge));
  }
  const std::string expected = compute_proof("server", token, nonce, origin);
  const bool type_ok = challenge.contains("type") && challenge["type"].is_string() &&
                       challenge["type"].get<std::string>() == kAuthChallengeType;
  const bool proof_ok = base::equal_in_constant_time(challenge["proof"].get<std::string>(), expected);
  if (!type_ok || !proof_ok) return fail(uncoded, std::string(kAuthFailed));
  const std::string proof = compute_proof(
      "client", token, client_proof_nonce(nonce, challenge["nonce"].get<std::string>()), origin);
  if (auto sent = write_frame(fd, json{{"type", kAuthConfirmType}, {"proof", proof}}); !sent)
    return fail(uncoded, fmt::format("confirm Corvalune bridge authentication: {}", sent.error().text()));
  base::ignore_failure(set_timeouts(fd, 0),
                       "clearing a socket option fails only on a socket that is already gone");
  return ok();
}

Result<json> BridgeHandshake::challenge(const json& request) {
  static constexpr std::string_view kRequestFields[] = {"type", "origin", "nonce"};
  const auto fields = string_record(request, kRequestFields);
  if (!fields) return fail(uncoded, "unreadable request");
  const auto& [type, sent_origin, nonce] = *fields;
  if (type != kAuthRequestType || sent_origin != origin_ || !is_hex_nonce(nonce))
    return fail(uncoded, "refused request");
  relay_nonce_ = nonce;
  if (const auto* admission = base::json::find_member(request, "admission");
      admission && admission->is_string())
    admitted_ = base::equal_in_constant_time(admission->get_ref<const std::string&>(),
                                             compute_proof("admission", token_, nonce, origin_));
  server_nonce_ = TRY(random_hex(32));
  return json{{"type", kAuthChallengeType},
              {"proof", compute_proof("server", token_, relay_nonce_, origin_)},
              {"nonce", server_nonce_}};
}

Result<void> BridgeHandshake::confirm(const json& confirmation) const {
  if (server_nonce_.empty()) return fail(uncoded, "confirmation before the request");
  static constexpr std::string_view kConfirmFields[] = {"type", "proof"};
  const auto fields = string_record(confirmation, kConfirmFields);
  if (!fields) return fail(uncoded, "unreadable confirmation");
  const std::string expected =
      compute_proof("client", token_, client_proof_nonce(relay_nonce_, server_nonce_), origin_);
  const bool proof_ok = base::equal_in_constant_time((*fields)[1], expected);
  if ((*fields)[0] != kAuthConfirmType || !proof_ok) return fail(uncoded, "wrong proof");
  return ok();
}

}  // namespace corvalune::native_messaging
