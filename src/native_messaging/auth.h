#pragma once
// The challenge-response that runs once at the start of every bridge connection. The relay proves it
// read the owner-only endpoint file (and speaks for the one allowed extension origin); the application
// proves it knows the same token, so the relay never forwards browser traffic to an impostor. The token
// never crosses the socket: both proofs are SHA-256 digests over length-prefixed role, token, nonce and
// origin.
//
// The application adds a nonce of its own to the challenge, and the relay's proof covers both nonces. A
// proof over the relay's nonce alone could be replayed by anyone who saw one exchange, since that nonce
// is chosen by the connecting side. The extension never sees this leg (the relay is our own program), so
// the change costs nothing in compatibility.
//
// The relay's request also carries an admission proof over its own nonce. It authenticates nothing (the
// exchange above still decides), but it lets the application tell the relay from a flood of strangers
// by the first message alone, and keep it a place that no stranger can take. Replaying one takes a view
// of loopback traffic, which only an administrator has, and earns no more than that place until the
// handshake deadline.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "native_messaging/frame.h"

namespace corvalune::native_messaging {

inline constexpr std::string_view kAuthRequestType = "corvalune:bridge-auth-request";
inline constexpr std::string_view kAuthChallengeType = "corvalune:bridge-auth-challenge";
inline constexpr std::string_view kAuthConfirmType = "corvalune:bridge-auth-confirm";
inline constexpr std::string_view kAuthFailed = "Corvalune bridge authentication failed";
inline constexpr std::string_view kInvalidChallenge =
    "Corvalune bridge sent an invalid authentication challenge";

// The companion extension's identifier (a build setting) and the one origin allowed to use the bridge.
std::string_view extension_id();
std::string allowed_origin();

// 64 lowercase hex characters.
std::string compute_proof(std::string_view label, std::string_view token, std::string_view nonce,
                          std::string_view origin);

// The text the client proof covers: the relay's nonce followed by the application's.
std::string client_proof_nonce(std::string_view relay_nonce, std::string_view server_nonce);

// Comparison that looks at every byte before deciding.
bool equal_in_constant_time(std::string_view a, std::string_view b);

// 64 hexadecimal digits (either case).
bool is_hex_nonce(std::string_view nonce);

// The relay side, right after connecting.
Result<void> authenticate_to_bridge(int fd, std::string_view token, std::string_view origin);

// The application side, one message at a time (its listener reads without blocking). The errors say why
// the peer was rejected; they are never sent to the peer.
class BridgeHandshake {
 public:
  BridgeHandshake(std::string_view token, std::string_view origin) : token_(token), origin_(origin) {}
  // The relay's request: the challenge to send back.
  Result<nlohmann::json> challenge(const nlohmann::json& request);
  // Whether the request carried the admission proof (set by challenge()).
  bool admitted() const { return admitted_; }
  // The relay's confirmation: success when it proves the token.
  Result<void> confirm(const nlohmann::json& confirmation) const;

 private:
  std::string token_;
  std::string origin_;
  std::string relay_nonce_;
  std::string server_nonce_;
  bool admitted_ = false;
};

}  // namespace corvalune::native_messaging
