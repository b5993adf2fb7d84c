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

// The application side, before anything else is read (the caller has set the write time-out); both reads
// must be done by `deadline`. The error says why the peer was rejected; it is never sent to the peer.
Result<void> accept_bridge_client(int fd, std::string_view token, std::string_view origin,
                                  ReadDeadline deadline);

}  // namespace corvalune::native_messaging
