#pragma once
// The phone link's one long-lived object: what is switched on, the paired phones, the loaded identity,
// the open pairing window, the running listener and the import queue's marks, all under one lock; the
// counters that connections share outside it; and the threads the link owns.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/sentence.h"
#include "base/wake_fd.h"
#include "phone_link/admission.h"
#include "phone_link/inbox.h"
#include "phone_link/workers.h"
#include "platform/dns_sd.h"
#include "platform/keychain.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace corvalune::phone_link {

struct StoredDevice {
  std::string id;
  std::string name;
  std::string token_sha256;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> last_seen_at;
  DevicePlatform platform = DevicePlatform::ios;
  // SHA-256 (lowercase hex) of the client certificate the phone presented with its pairing secret or
  // token; its handshakes then prove it before any request (admission.h).
  std::optional<std::string> certificate_sha256;
};

// The TLS server configuration shared by every connection.
class TlsConfig {
 public:
  explicit TlsConfig(SSL_CTX* context) : context_(context) {}
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  SSL_CTX* get() const { return context_; }

 private:
  SSL_CTX* context_;
};

struct LinkIdentity {
  std::string mac_id;
  std::string fingerprint;  // SHA-256 of the certificate DER, URL-safe Base64 without padding
  std::shared_ptr<TlsConfig> tls_config;
};

struct Pairing {
  std::string url;
  std::string qr_modules;
  int qr_size = 0;
  std::int64_t expires_at = 0;
  std::chrono::steady_clock::time_point deadline;
  std::string secret;  // 16 bytes
};

struct InFlightImport {
  std::string id;
  bool listen_requested = false;
};

struct Listener {
  std::shared_ptr<std::atomic<bool>> stop;
  // Readable once the listener should look at its stop (null when the kernel gave none: it then looks
  // every accept_poll).
  std::shared_ptr<base::WakeFd> wake;
  void request_stop() const {
    stop->store(true, std::memory_order_release);
    if (wake) wake->wake();
  }
  std::unique_ptr<platform::DnsSdRegistration> registration;
  std::uint16_t port = 0;
  std::string address;  // how phones reach it without DNS-SD: "host:port"
};

// What the lock guards.
struct LinkState {
  std::vector<StoredDevice> devices;
  std::optional<std::string> error;
  base::Sentence error_sentence = {};  // what `error` says, when it carries a reason
  std::optional<LinkIdentity> identity;
  std::optional<Pairing> pairing;
  std::optional<InFlightImport> in_flight_import;
  std::optional<std::chrono::steady_clock::time_point> retry_after;
  std::optional<Listener> listener;
  bool enabled = false;
};

// The settings rows, through the store.
struct SettingsAccess {
  std::function<Result<std::optional<std::string>>(std::string_view key)> load;
  std::function<Result<void>(std::string_view key, std::string_view value)> save;
};

// What the link calls back in the application.
struct Host {
  std::function<std::optional<std::string>()> current_import;
  std::function<void()> emit_state;
  std::function<void()> emit_and_kick;  // emit_state, then one run of the import queue
};

// Limits; tests shorten them.
struct Timings {
  std::chrono::milliseconds request_read{15'000};
  std::chrono::milliseconds transfer_read{30'000};
  std::chrono::milliseconds reply_write{30'000};
  // The longest the TLS handshake may take from the connection's acceptance: a phone on the network needs
  // well under a second, and a stranger's place is free again soon.
  std::chrono::milliseconds tls_handshake{5'000};
  // The longest the handshake and the request line may take together, whatever the peer trickles.
  std::chrono::milliseconds request_total{10'000};
  // The longest a paired phone's upload may take once "ready" was sent.
  std::chrono::milliseconds connection_total{3 * 60 * 60 * 1000};
  // How often a listener without a wake descriptor, or one the kernel refuses connections, looks again.
  std::chrono::milliseconds accept_poll{200};
  std::chrono::milliseconds tick{30'000};
  std::chrono::milliseconds pairing_window{300'000};
  std::chrono::milliseconds pairing_expiry_sleep{301'000};
  std::chrono::milliseconds retry_after{60'000};
};

// How the link starts its listener.
struct LinkOptions {
  // Empty: the unspecified address (dual stack, else IPv4), as a link for phones on the network is.
  // Tests set "127.0.0.1".
  std::string bind_address;
  std::function<std::expected<platform::DnsSdResult, int>(const platform::DnsSdService&)> advertise =
      platform::dns_sd_register;
  std::shared_ptr<platform::Keychain> keychain;
  // Free space the inbox's file system must keep beside an offered recording.
  std::uint64_t free_space_margin = 64ull * 1024 * 1024;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;  // empty: statvfs
  Timings timings;
};

// The import queue's turn: the queue's state is the inbox on disk and the link's in-flight import, so
// the turn carries no data of its own.
struct ImportQueueTurn {};

class PhoneLink {
 public:
  PhoneLink(std::filesystem::path inbox_dir, std::string mac_name, SettingsAccess settings, Host host,
            LinkOptions options);
  ~PhoneLink();
  PhoneLink(const PhoneLink&) = delete;
  PhoneLink& operator=(const PhoneLink&) = delete;

  const std::filesystem::path inbox_dir;
  const std::string mac_name;
  const SettingsAccess settings;
  const Host host;
  const LinkOptions options;

  // Runs f(LinkState&) under the link lock.
  template <class F>
  auto locked(F&& f) {
    return state_.with_locked(std::forward<F>(f));
  }

  std::atomic<unsigned> active_connections{0};
  std::atomic<bool> receiving{false};
  // Each step of the import queue runs holding it, so one item is picked and started at a time; taken
  // before the link lock.
  base::Guarded<ImportQueueTurn> import_queue;
  Admission admission;    // before the workers, whose connection threads hold its tickets
  Workers workers;

  // Stops the listener and every thread of the link (at exit).
  void shutdown();

 private:
  base::Guarded<LinkState> state_;
};

// The view that every phone command answers and the state event carries (compact JSON text); the
// storage-unavailable form when there is no link.
std::string view(PhoneLink* link);
std::string computer_name();
std::string clean_name(std::string_view name);
Result<void> save_devices(const SettingsAccess& settings, const std::vector<StoredDevice>& devices);
// The stored paired phones; a damaged entry is skipped, the others kept.
std::vector<StoredDevice> load_devices(const SettingsAccess& settings);
std::string devices_text(const std::vector<StoredDevice>& devices);

}  // namespace corvalune::phone_link
