/*
 * Plays the phone's side of the pairing protocol against a live link. A scanned URL fills a
 * PairingLink, which PhoneConnection::open turns into a TLS connection whose server certificate
 * must hash to the link's fingerprint before a caller can write to it. Requests are single JSON
 * lines, and PhoneStandIn opens a fresh connection for each exchange, so only the link, the token,
 * the source address and the client certificate last between calls. A successful pair has to come
 * first for hello and send to carry a token, unless a test sets one. The last function makes real
 * FLAC bytes to upload.
 */
#include "support/phone_standin.h"

#include <cstdio>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/sha256.h"

namespace corvalune::testing {
namespace {

std::string url_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Base64 in the URL alphabet without "=" padding, the form the link's fingerprint is compared in.
// A 32-byte digest gives 43 characters: 42 full groups of six bits, then the last four bits.
std::string b64url(const unsigned char* bytes, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Old bits shifted out at the top do no harm: at most five unread bits are carried over to the
    // next byte, and the mask drops the rest.
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  // Leftover bits are padded with zeros on the right. The single byte 0xFF gives 63 ("_"), then
  // its last two bits as 48 ("w"): "_w".
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

}  // namespace

// Walks the query pair by pair. Unknown keys are skipped and a repeated key keeps its last value,
// but a pair without "=" rejects the whole link. Only the name and the address are
// percent-decoded.
std::optional<PairingLink> scan_pairing_link(std::string_view url) {
  constexpr std::string_view kPrefix = "corvalune-pair://v1?";
  if (url.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  PairingLink link;
  std::string_view rest = url.substr(kPrefix.size());
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
    if (key == "m") link.mac_id = value;
    if (key == "f") link.fingerprint = value;
    if (key == "s") link.secret = value;
    if (key == "n") link.name = url_decode(value);
    if (key == "a") {
      const std::string address = url_decode(value);
      // The last colon splits host from port, so everything before it stays in the host, which
      // open() later accepts only as a numeric IPv4 address.
      const auto colon = address.rfind(':');
      if (colon == std::string::npos) return std::nullopt;
      link.host = address.substr(0, colon);
      link.port = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
    }
  }
  // The name may be missing. A link without "a" is caught here too, because its port is still 0.
  if (link.mac_id.empty() || link.fingerprint.empty() || link.secret.empty() || link.port == 0)
    return std::nullopt;
  return link;
}

struct ClientCertificate::Parts {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
};

// Builds the certificate in memory, valid from a minute ago, to allow for small clock differences,
// until an hour from now.
ClientCertificate::ClientCertificate() : parts_(std::make_unique<Parts>()) {
  parts_->key = EVP_EC_gen("P-256");
  parts_->certificate = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(parts_->certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(parts_->certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(parts_->certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(parts_->certificate), 3600);
  // This points into the certificate, so adding the entry changes the subject in place; using the
  // same name as issuer makes it self-signed.
  X509_NAME* name = X509_get_subject_name(parts_->certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("phone"), -1,
                             -1, 0);
  X509_set_issuer_name(parts_->certificate, name);
  X509_set_pubkey(parts_->certificate, parts_->key);
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(parts_->certificate, parts_->key, EVP_sha256());
}

// The certificate holds its own reference to the key, so both are released here.
ClientCertificate::~ClientCertificate() {
  X509_free(parts_->certificate);
  EVP_PKEY_free(parts_->key);
}

// Owns what open() has acquired so far, so each early return there cleans up through this
// destructor. The SSL object does not own the descriptor given to SSL_set_fd, which is why it is
// closed separately, after the SSL object is gone.
struct PhoneConnection::Tls {
  int fd = -1;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  // Decrypted bytes not yet handed out; what arrives after one reply's newline waits here for the
  // next read_reply.
  std::string buffer;
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
  }
};

Result<std::unique_ptr<PhoneConnection>> PhoneConnection::open(const PairingLink& link,
                                                               std::string_view source,
                                                               const ClientCertificate* own) {
  // A phone writing to a link that already hung up gets an error, not the end of the test program.
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  static_cast<void>(ignored);
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<PhoneConnection> connection(new PhoneConnection());
  connection->tls_ = std::make_unique<Tls>();
  Tls& tls = *connection->tls_;
  tls.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A link that accepts and then never answers fails the handshake instead of stopping the test.
  const timeval limit{10, 0};
  ::setsockopt(tls.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(tls.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Binding has to happen before connect, which would otherwise pick the local address. Port 0 in
  // the zeroed struct lets the system choose the port.
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, std::string(source).c_str(), &local.sin_addr) != 1) return fail(uncoded, "bad source");
    if (::bind(tls.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail(uncoded, "bind failed");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(link.port);
  if (::inet_pton(AF_INET, link.host.c_str(), &address.sin_addr) != 1) return fail(uncoded, "bad host");
  if (::connect(tls.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail(uncoded, "connect failed");
  tls.context = SSL_CTX_new(TLS_client_method());
  // The certificate is self-signed: trust comes from the pinned fingerprint alone.
  SSL_CTX_set_verify(tls.context, SSL_VERIFY_NONE, nullptr);
  // Must be set before SSL_new, since the SSL object takes its certificate and key from the
  // context at that point.
  if (own && (SSL_CTX_use_certificate(tls.context, own->parts().certificate) != 1 ||
              SSL_CTX_use_PrivateKey(tls.context, own->parts().key) != 1))
    return fail(uncoded, "client certificate refused");
  tls.ssl = SSL_new(tls.context);
  SSL_set_fd(tls.ssl, tls.fd);
  if (SSL_connect(tls.ssl) != 1) return fail(uncoded, "handshake failed");
  X509* certificate = SSL_get1_peer_certificate(tls.ssl);
  if (!certificate) return fail(uncoded, "no certificate");
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the DER buffer itself, so it has to be freed with
  // OPENSSL_free after hashing.
  const int length = i2d_X509(certificate, &der);
  X509_free(certificate);
  base::Sha256 hash;
  hash.update(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  const auto digest = hash.finish();
  // The check covers the whole DER certificate and comes before any request is written, so the
  // secret or token never goes to a server with another certificate.
  if (b64url(digest.data(), digest.size()) != link.fingerprint) return fail(uncoded, "fingerprint mismatch");
  return connection;
}

PhoneConnection::~PhoneConnection() = default;

// True only when all the bytes were taken. The JSON callers add the newline themselves, because
// this also carries raw FLAC data.
bool PhoneConnection::write(std::string_view bytes) {
  return SSL_write(tls_->ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// Serves a buffered line first and only then waits for the socket. `wait` is one deadline for the
// whole line, not a fresh allowance for each chunk.
std::optional<nlohmann::json> PhoneConnection::read_reply(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto end = tls_->buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = tls_->buffer.substr(0, end);
      tls_->buffer.erase(0, end + 1);
      // A line that is not JSON comes back as a discarded value rather than an exception, so it
      // differs from no reply at all.
      return nlohmann::json::parse(line, nullptr, false);
    }
    // Bytes OpenSSL has already decrypted no longer show up in poll(), so polling while some are
    // pending could wait for data that is already here.
    if (SSL_pending(tls_->ssl) == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{tls_->fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    }
    char chunk[4096];
    const int n = SSL_read(tls_->ssl, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    tls_->buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads and drops whatever still arrives until the stream ends, so replies received during this
// call are lost to read_reply.
bool PhoneConnection::closed_by_server(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{tls_->fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    if (SSL_read(tls_->ssl, chunk, sizeof chunk) <= 0) return true;
  }
}

void PhoneConnection::shutdown_write() {
  ::shutdown(tls_->fd, SHUT_WR);
}

// One connection for one line and one reply; it closes when this returns. The body is sent as
// given, without adding a version or token.
Result<nlohmann::json> PhoneStandIn::request(const nlohmann::json& body) {
  auto connection = PhoneConnection::open(link_, source_, certificate_.get());
  if (!connection) return fail(connection.error());
  if (!(*connection)->write(body.dump() + "\n")) return fail(uncoded, "write failed");
  auto reply = (*connection)->read_reply();
  if (!reply) return fail(uncoded, "no reply");
  return *reply;
}

Result<nlohmann::json> PhoneStandIn::pair(std::string_view device_name, std::optional<std::string> platform) {
  nlohmann::json body = {{"v", 1}, {"op", "pair"}, {"secret", link_.secret}, {"deviceName", device_name}};
  if (platform) body["platform"] = *platform;
  auto reply = request(body);
  // A refusal leaves an earlier token in place.
  if (reply && reply->value("ok", false)) token_ = reply->value("token", "");
  return reply;
}

Result<nlohmann::json> PhoneStandIn::hello() {
  return request({{"v", 1}, {"op", "hello"}, {"token", token_}});
}

// Size and hash are taken from the bytes passed in, so the offer agrees with the upload when both
// use the same string.
nlohmann::json recording_offer(std::string_view id, std::int64_t started_at_ms, std::int64_t duration_ms,
                               const std::string& flac) {
  base::Sha256 hash;
  hash.update(flac);
  return {{"id", id},
          {"startedAtMs", started_at_ms},
          {"durationMs", duration_ms},
          {"bytes", flac.size()},
          {"sha256", base::to_hex(hash.finish())},
          {"format", "flac"}};
}

// The offer and the upload share one connection, so this does not go through request(), which
// would close it after the first reply.
Result<nlohmann::json> PhoneStandIn::send(std::string_view id, std::int64_t started_at_ms,
                                          std::int64_t duration_ms, const std::string& flac) {
  auto connection = PhoneConnection::open(link_, source_, certificate_.get());
  if (!connection) return fail(connection.error());
  const nlohmann::json body = {{"v", 1},
                               {"op", "send"},
                               {"token", token_},
                               {"recording", recording_offer(id, started_at_ms, duration_ms, flac)}};
  if (!(*connection)->write(body.dump() + "\n")) return fail(uncoded, "write failed");
  auto first = (*connection)->read_reply();
  if (!first) return fail(uncoded, "no reply");
  // Anything but "ready", be it a refusal or another status, ends the exchange without an upload
  // and is the caller's result.
  if (!first->value("ok", false) || first->value("status", "") != "ready") return *first;
  // The bytes go out raw with no terminator; their length was given in the offer.
  if (!(*connection)->write(flac)) return fail(uncoded, "upload failed");
  auto last = (*connection)->read_reply();
  if (!last) return fail(uncoded, "no final reply");
  return *last;
}

// Goes through a temporary file that is removed before returning. The result is empty when
// libsndfile cannot open it.
std::string make_flac(std::uint32_t millis) {
  char name[] = "/tmp/phone-standin-XXXXXX";
  const int fd = ::mkstemp(name);
  ::close(fd);
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(name, SFM_WRITE, &info);
  std::string bytes;
  if (file) {
    // 8 kHz is 8 samples per millisecond: 250 ms gives 2000 samples.
    std::vector<short> samples(static_cast<std::size_t>(millis) * 8);
    // A sawtooth from 0 to 3900 that repeats every 40 samples, which is 200 Hz at this rate.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>((i % 40) * 100);
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    // Closing finishes the encoding and writes out what is buffered, so the file can only be read
    // back after it.
    sf_close(file);
    if (FILE* in = std::fopen(name, "rb")) {
      char chunk[8192];
      std::size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) bytes.append(chunk, n);
      std::fclose(in);
    }
  }
  std::remove(name);
  return bytes;
}

}  // namespace corvalune::testing
