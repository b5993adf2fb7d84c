#include "phone_link/link.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <openssl/ssl.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "phone_link/texts.h"

namespace corvalune::phone_link {

TlsConfig::~TlsConfig() {
  SSL_CTX_free(context_);
}

PhoneLink::PhoneLink(std::filesystem::path inbox, std::string name, SettingsAccess access, Host hooks,
                     LinkOptions chosen)
    : inbox_dir(std::move(inbox)),
      mac_name(std::move(name)),
      settings(std::move(access)),
      host(std::move(hooks)),
      options(std::move(chosen)) {}

PhoneLink::~PhoneLink() {
  shutdown();
}

void PhoneLink::shutdown() {
  locked([](LinkState& state) {
    if (state.listener) state.listener->request_stop();
    state.listener.reset();
  });
  workers.stop_all();
}

std::string clean_name(std::string_view name) {
  std::u32string scalars = base::decode_utf8(name);
  std::erase_if(scalars, [](char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); });
  std::size_t begin = 0, end = scalars.size();
  while (begin < end && base::is_white_space(scalars[begin])) ++begin;
  while (end > begin && base::is_white_space(scalars[end - 1])) --end;
  std::u32string kept = scalars.substr(begin, std::min<std::size_t>(end - begin, 64));
  return base::encode_utf8(kept);
}

std::string computer_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return std::string(text::kDefaultComputerName);
  const std::string cleaned = clean_name(host);
  return cleaned.empty() ? std::string(text::kDefaultComputerName) : cleaned;
}

std::string devices_text(const std::vector<StoredDevice>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const StoredDevice& device : devices) {
    nlohmann::ordered_json entry;
    entry["id"] = device.id;
    entry["name"] = device.name;
    entry["tokenSha256"] = device.token_sha256;
    entry["pairedAt"] = device.paired_at;
    entry["lastSeenAt"] =
        device.last_seen_at ? nlohmann::ordered_json(*device.last_seen_at) : nlohmann::ordered_json(nullptr);
    entry["platform"] = std::string(platform_name(device.platform));
    if (device.certificate_sha256) entry["certificateSha256"] = *device.certificate_sha256;
    list.push_back(std::move(entry));
  }
  return base::json::to_compact_string(list);
}

Result<void> save_devices(const SettingsAccess& settings, const std::vector<StoredDevice>& devices) {
  return settings.save(text::kDevicesKey, devices_text(devices));
}

namespace {

std::optional<std::int64_t> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<StoredDevice> read_device(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = entry.find("id"), name = entry.find("name"), token = entry.find("tokenSha256"),
       paired = entry.find("pairedAt");
  if (id == entry.end() || !id->is_string() || name == entry.end() || !name->is_string() ||
      token == entry.end() || !token->is_string() || paired == entry.end())
    return std::nullopt;
  StoredDevice device;
  device.id = id->get<std::string>();
  device.name = name->get<std::string>();
  device.token_sha256 = token->get<std::string>();
  auto paired_at = whole_number(*paired);
  if (!paired_at) return std::nullopt;
  device.paired_at = *paired_at;
  if (auto seen = entry.find("lastSeenAt"); seen != entry.end() && !seen->is_null()) {
    device.last_seen_at = whole_number(*seen);
    if (!device.last_seen_at) return std::nullopt;
  }
  if (auto platform = entry.find("platform"); platform != entry.end()) {
    if (*platform == "android") {
      device.platform = DevicePlatform::android;
    } else if (*platform != "ios") {
      return std::nullopt;
    }
  }
  // A damaged certificate digest costs the phone only its room at the door.
  if (auto certificate = entry.find("certificateSha256");
      certificate != entry.end() && certificate->is_string()) {
    const auto& digest = certificate->get_ref<const std::string&>();
    if (digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
      device.certificate_sha256 = digest;
  }
  return device;
}

}  // namespace

std::vector<StoredDevice> load_devices(const SettingsAccess& settings) {
  std::vector<StoredDevice> devices;
  auto stored = settings.load(text::kDevicesKey);
  if (!stored || !*stored) return devices;
  auto parsed = base::json::parse(**stored);
  if (!parsed || !parsed->is_array()) return devices;
  // One damaged entry must not cost every other paired phone: it alone is left out.
  for (const nlohmann::json& entry : *parsed) {
    if (auto device = read_device(entry)) devices.push_back(std::move(*device));
  }
  return devices;
}

namespace {

nlohmann::ordered_json inbox_counts(PhoneLink* link) {
  nlohmann::ordered_json inbox;
  std::size_t queued = 0, failed = 0;
  bool importing = false;
  if (link) {
    const std::optional<std::string> running =
        link->host.current_import ? link->host.current_import() : std::nullopt;
    importing = running.has_value();
    for (const InboxItem& item : sorted_inbox(link->inbox_dir)) {
      if (item.state == InboxState::failed) {
        ++failed;
      } else if (!running || item.id != *running) {
        ++queued;
      }
    }
  }
  inbox["queued"] = queued;
  inbox["importing"] = importing;
  inbox["failed"] = failed;
  return inbox;
}

}  // namespace

std::string view(PhoneLink* link) {
  nlohmann::ordered_json out;
  out["supported"] = true;
  if (!link) {
    out["enabled"] = false;
    out["status"] = "error";
    out["error"] = std::string(text::kStorageUnavailable);
    out["macName"] = computer_name();
    out["devices"] = nlohmann::ordered_json::array();
    out["pairing"] = nullptr;
    out["inbox"] = inbox_counts(nullptr);
    return base::json::to_compact_string(out);
  }
  nlohmann::ordered_json inbox = inbox_counts(link);
  const auto now = base::clock().monotonic_now();
  link->locked([&](LinkState& state) {
    out["enabled"] = state.enabled;
    out["status"] = !state.enabled ? "off" : state.listener ? "ready" : "error";
    if (state.error)
      base::put_text(out, "error", *state.error, state.error_sentence);
    else
      out["error"] = nullptr;
    out["macName"] = link->mac_name;
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const StoredDevice& device : state.devices) {
      nlohmann::ordered_json entry;
      entry["id"] = device.id;
      entry["name"] = device.name;
      entry["pairedAt"] = device.paired_at;
      entry["lastSeenAt"] = device.last_seen_at ? nlohmann::ordered_json(*device.last_seen_at)
                                                : nlohmann::ordered_json(nullptr);
      entry["platform"] = std::string(platform_name(device.platform));
      devices.push_back(std::move(entry));
    }
    out["devices"] = std::move(devices);
    if (state.pairing && now < state.pairing->deadline) {
      nlohmann::ordered_json pairing;
      pairing["url"] = state.pairing->url;
      pairing["qr"] = {{"size", state.pairing->qr_size}, {"modules", state.pairing->qr_modules}};
      pairing["expiresAt"] = state.pairing->expires_at;
      out["pairing"] = std::move(pairing);
    } else {
      out["pairing"] = nullptr;
    }
  });
  out["inbox"] = std::move(inbox);
  return base::json::to_compact_string(out);
}

}  // namespace corvalune::phone_link
