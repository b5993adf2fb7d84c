#pragma once
// Identity keys: what ties copies of one meeting from several calendars together, built from the
// event's calendar UID and its join link, each bound to the start minute.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::calendar {

// "uid:{uid}@{minute}" then "join:{host}{path}@{minute}", each only when its part is usable.
std::vector<std::string> identity_keys(const std::optional<std::string>& uid,
                                       const std::optional<std::string>& join_link, std::int64_t start_ms);

// The recurring event an occurrence from a web calendar belongs to: its calendar UID, which every
// occurrence of a series shares (with an Outlook instance date cleared); empty without one.
std::string series_of(const std::optional<std::string>& uid);

// The start minute: milliseconds divided by 60,000, rounded towards minus infinity.
std::int64_t start_minute(std::int64_t start_ms);

// URL-safe Base64 without padding of the SHA-256 digest of `text` (43 characters): meeting keys.
std::string digest_key(std::string_view text);

}  // namespace corvalune::calendar
