#pragma once
// What the watermark library and the camera agree on: the identifiers of the virtual cameras and their
// pulse property, and the pulse itself, a short-lived "draw the mark" signal. The same source is built
// into both deliverables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::camera_shared {

inline constexpr std::string_view kExtensionId = "audio.pelmar.corvalune.camera";
// Every virtual camera's UID starts with it; cameras with it are never republished.
inline constexpr std::string_view kCameraPrefix = "corvalune-watermark:";
// Four-character codes, first character in the most significant byte.
constexpr std::uint32_t four_cc(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}
inline constexpr std::uint32_t kPulseSelector = four_cc("cvwm");
inline constexpr std::uint32_t kPulseScope = four_cc("glob");
inline constexpr std::uint32_t kPulseElement = four_cc("flag");
inline constexpr std::string_view kPulseProperty = "4cc_cvwm_glob_flag";

// How long a pulse counts, and how far ahead of now one may be dated at most.
inline constexpr std::uint64_t kPulseLifetimeNs = 2'000'000'000;
inline constexpr std::uint64_t kPulseMaxAheadNs = 3'000'000'000;
// Longest pulse text that is read at all.
inline constexpr std::size_t kMaxPulseBytes = 256;

// The host uptime clock in nanoseconds: monotonic, the same for every process, paused during sleep.
std::uint64_t host_uptime_ns();

struct Pulse {
  bool active = false;
  bool chinese = false;
  std::uint64_t expires_at = 0;  // on the host uptime clock

  static Pulse make(bool active, bool chinese, std::uint64_t now) {
    return Pulse{active, chinese, now + kPulseLifetimeNs};
  }
  bool is_active(std::uint64_t now) const {
    return active && expires_at > now && expires_at - now <= kPulseMaxAheadNs;
  }
  // The wire form: {"active":…,"chinese":…,"expiresAt":…}, compact, in that order.
  std::string json() const;
  // A pulse from its wire form; nothing for anything else (over 256 bytes, other members, other types).
  static std::optional<Pulse> decode(std::string_view text);

  friend bool operator==(const Pulse&, const Pulse&) = default;
};

}  // namespace corvalune::camera_shared
