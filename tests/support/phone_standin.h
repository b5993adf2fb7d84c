#pragma once
// A stand-in for the companion phone app: it scans a pairing link, connects over TLS, pins the
// certificate fingerprint the link carries, and speaks the phone protocol (pair, hello, send). Lower-level
// connections let tests misbehave on purpose (truncated uploads, stalled or trickled request lines).

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::testing {

struct PairingLink {
  std::string mac_id;
  std::string fingerprint;
  std::string secret;
  std::string name;  // decoded
  std::string host;
  std::uint16_t port = 0;
};

// Reads "corvalune-pair://v1?m=…&f=…&s=…&n=…&a=host:port"; none when it is not such a link.
std::optional<PairingLink> scan_pairing_link(std::string_view url);

// A self-signed client certificate with its key, as a phone app makes one for itself.
class ClientCertificate {
 public:
  ClientCertificate();
  ~ClientCertificate();
  ClientCertificate(const ClientCertificate&) = delete;
  ClientCertificate& operator=(const ClientCertificate&) = delete;
  struct Parts;
  const Parts& parts() const { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

// One TLS connection to the link. Refuses a server whose certificate does not have the pinned fingerprint
// ("fingerprint mismatch").
class PhoneConnection {
 public:
  // `source`: the local address to connect from (another loopback address stands for another machine);
  // empty lets the system choose.
  // `certificate`, when given, is presented if the link asks for one.
  static Result<std::unique_ptr<PhoneConnection>> open(const PairingLink& link, std::string_view source = {},
                                                       const ClientCertificate* certificate = nullptr);
  ~PhoneConnection();
  PhoneConnection(const PhoneConnection&) = delete;
  PhoneConnection& operator=(const PhoneConnection&) = delete;

  bool write(std::string_view bytes);
  // One reply line, parsed; none when the server closed or nothing came within `wait`.
  std::optional<nlohmann::json> read_reply(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Whether the server has closed the connection (waits at most `wait`).
  bool closed_by_server(std::chrono::milliseconds wait);
  // Ends the sending side at the TCP level, without a TLS close (a phone that stops mid-upload).
  void shutdown_write();

 private:
  PhoneConnection() = default;
  struct Tls;
  std::unique_ptr<Tls> tls_;
};

class PhoneStandIn {
 public:
  explicit PhoneStandIn(PairingLink link) : link_(std::move(link)) {}

  // The reply to "pair"; a success keeps the device token for hello and send.
  Result<nlohmann::json> pair(std::string_view device_name,
                              std::optional<std::string> platform = std::nullopt);
  Result<nlohmann::json> hello();
  // Offers the recording and, after "ready", sends its bytes; the final reply (or the only one).
  Result<nlohmann::json> send(std::string_view id, std::int64_t started_at_ms, std::int64_t duration_ms,
                              const std::string& flac);
  // A request line with this token and any JSON members (for refusals).
  Result<nlohmann::json> request(const nlohmann::json& body);

  // Later connections come from this local address (see PhoneConnection::open).
  void connect_from(std::string source) { source_ = std::move(source); }
  // Later connections present a client certificate of the phone's own (made once).
  void present_certificate() {
    if (!certificate_) certificate_ = std::make_shared<ClientCertificate>();
  }

  const std::string& token() const { return token_; }
  void set_token(std::string token) { token_ = std::move(token); }
  PairingLink& link() { return link_; }

 private:
  PairingLink link_;
  std::string token_;
  std::string source_;
  std::shared_ptr<ClientCertificate> certificate_;
};

// The offer of a recording as a send request's "recording" member.
nlohmann::json recording_offer(std::string_view id, std::int64_t started_at_ms, std::int64_t duration_ms,
                               const std::string& flac);

// A mono 16-bit FLAC file of `millis` milliseconds at 8 kHz (a quiet tone), written with libsndfile.
std::string make_flac(std::uint32_t millis);

}  // namespace corvalune::testing
