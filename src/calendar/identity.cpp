/*
 * Builds the strings by which copies of one meeting are matched, and the digests used as meeting
 * keys. identity_keys binds a cleaned UID and a cleaned join link to the start minute; both are
 * first brought to one spelling, as a single differing character would give another key. series_of
 * uses the same UID clean-up without the minute. An unusable part yields no key and no error.
 */
#include "calendar/identity.h"

#include <array>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/text.h"
#include "calendar/links.h"

namespace corvalune::calendar {
namespace {

// The class identifier that opens an Outlook global object id.
constexpr std::array<std::uint8_t, 16> kGlobalObjectClass = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                                                             0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};
// The domain under which Zoom serves its meeting links (company and regional subdomains fold into it).
constexpr std::string_view kZoomDomain = "zoom.us";

// The cast to an unsigned byte comes before widening, or a byte such as 0xFF could be
// sign-extended over the higher ones. The caller makes sure that four bytes exist at `at`.
std::uint32_t read_u32_le(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}

// Only a blank UID gives none. Text that is not a hex-written Outlook id comes back trimmed but
// otherwise unchanged.
std::optional<std::string> normalized_uid(std::string_view raw) {
  const std::string_view trimmed = base::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.size() % 2 != 0) return std::string(trimmed);
  std::string bytes;
  for (std::size_t i = 0; i < trimmed.size(); i += 2) {
    const int high = base::hex_digit_value(trimmed[i]);
    const int low = base::hex_digit_value(trimmed[i + 1]);
    if (high < 0 || low < 0) return std::string(trimmed);
    bytes += static_cast<char>(high * 16 + low);
  }
  // The fixed head is 40 bytes, ending with the size field at 36, so the accesses up to there stay
  // in range.
  if (bytes.size() < 40) return std::string(trimmed);
  for (std::size_t i = 0; i < kGlobalObjectClass.size(); ++i)
    if (static_cast<std::uint8_t>(bytes[i]) != kGlobalObjectClass[i]) return std::string(trimmed);
  // Every occurrence of a series carries its own instance date here; zeroed, they share one id.
  for (std::size_t i = 16; i < 20; ++i) bytes[i] = 0;
  const std::uint32_t size = read_u32_le(bytes, 36);
  // The size counts from byte 40 and includes the 8-byte tag and a 4-byte number, so a size of 30
  // leaves 18 bytes of UID at 52. Testing for 12 first keeps the subtraction from wrapping; the
  // 64-bit sum cannot wrap either.
  if (size >= 12 && 40 + static_cast<std::uint64_t>(size) <= bytes.size() &&
      bytes.compare(40, 8, "vCal-Uid") == 0 && read_u32_le(bytes, 48) == 1) {
    std::string wrapped = bytes.substr(52, size - 12);
    if (const std::size_t zero = wrapped.find('\0'); zero != std::string::npos) wrapped.resize(zero);
    if (base::is_valid_utf8(wrapped)) {
      const std::string_view text = base::trim(wrapped);
      if (!text.empty()) return std::string(text);
    }
  }
  // Written anew from the bytes, so the cleared date takes effect and upper-case and lower-case
  // spellings become equal.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

// The query and fragment are left out, so copies that differ only there still match. Host
// "eu.zoom.us" with path "/j/5/" gives "zoom.us/j/5"; the dot test keeps "notzoom.us" from
// folding.
std::optional<std::string> join_part(std::string_view link) {
  auto url = parse_web_url(base::trim(link));
  if (!url || url->host.empty()) return std::nullopt;
  std::string host = url->host;
  if (host.size() > kZoomDomain.size() && host.ends_with(kZoomDomain) &&
      host[host.size() - kZoomDomain.size() - 1] == '.')
    host = std::string(kZoomDomain);
  std::string path = base::to_valid_utf8(base::percent_decode(url->path));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return host + path;
}

}  // namespace

std::int64_t start_minute(std::int64_t start_ms) {
  std::int64_t minute = start_ms / 60000;
  // Division truncates towards zero: -1 gives 0 and is lowered to -1, while -60000 divides evenly
  // and stays -1.
  if (start_ms % 60000 != 0 && start_ms < 0) --minute;
  return minute;
}

std::vector<std::string> identity_keys(const std::optional<std::string>& uid,
                                       const std::optional<std::string>& join_link, std::int64_t start_ms) {
  std::vector<std::string> keys;
  const std::string minute = std::to_string(start_minute(start_ms));
  if (uid) {
    if (auto normalized = normalized_uid(*uid)) keys.push_back("uid:" + *normalized + "@" + minute);
  }
  if (join_link) {
    if (auto part = join_part(*join_link)) keys.push_back("join:" + *part + "@" + minute);
  }
  return keys;
}

std::string series_of(const std::optional<std::string>& uid) {
  if (!uid) return {};
  return normalized_uid(*uid).value_or("");
}

std::string digest_key(std::string_view text) {
  base::Sha256 hash;
  hash.update(text);
  const base::Sha256Digest digest = hash.finish();
  return base::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace corvalune::calendar
