/*
 * Reads the monotonic clock and turns a pulse into its JSON text and back. Expiry times are
 * nanoseconds on that clock, so they compare across processes on one running host but mean nothing
 * after a reboot.
 */
#include "Shared/pulse.h"

#include <ctime>
#include <nlohmann/json.hpp>

namespace corvalune::camera_shared {

std::uint64_t host_uptime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string Pulse::json() const {
  return std::string("{\"active\":") + (active ? "true" : "false") +
         ",\"chinese\":" + (chinese ? "true" : "false") + ",\"expiresAt\":" + std::to_string(expires_at) +
         "}";
}

std::optional<Pulse> Pulse::decode(std::string_view text) {
  if (text.size() > kMaxPulseBytes) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, tested on the next line.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  // Exactly three members, with the three lookups below, rules out extra names.
  if (value.is_discarded() || !value.is_object() || value.size() != 3) return std::nullopt;
  const auto active = value.find("active");
  const auto chinese = value.find("chinese");
  const auto expires = value.find("expiresAt");
  if (active == value.end() || chinese == value.end() || expires == value.end()) return std::nullopt;
  // A negative or fractional expiry is refused here, so the conversion below cannot wrap.
  if (!active->is_boolean() || !chinese->is_boolean() || !expires->is_number_unsigned()) return std::nullopt;
  return Pulse{active->get<bool>(), chinese->get<bool>(), expires->get<std::uint64_t>()};
}

}  // namespace corvalune::camera_shared
