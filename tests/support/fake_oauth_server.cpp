/*
 * Answers HTTPS requests on loopback from one background thread while a test's own threads change
 * the script and read what arrived. The constructor makes a throwaway CA and a server certificate,
 * writes the CA to disk and starts the thread last, so a built object is already serving. For each
 * connection the thread reads a request, chooses the reply, records the request, tells the
 * recorder and then writes the answer. The script, callbacks, recorded requests and stop flag are
 * shared under one mutex, which is released while a router or recorder runs.
 */
#include "support/fake_oauth_server.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/http_request.h"
#include "support/loopback_listener.h"

namespace corvalune::testing {
namespace {

// Throws out of the constructor, so a test stops at the setup step that failed, with its name,
// instead of at a puzzling handshake later.
void require(bool passed, const char* what) {
  if (!passed) throw std::runtime_error(std::string("fake OAuth server: ") + what);
}

// OpenSSL builds the extension from its configuration text. Key identifiers are computed from the
// certificates in the context: "hash" from the subject's public key, "keyid" from the issuer's own
// identifier, so the issuer must already carry one.
void add_extension(X509* issuer, X509* subject, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "make a certificate extension");
  // Position -1 appends. The certificate stores a copy, so the local extension still has to be
  // freed.
  X509_add_ext(subject, extension, -1);
  X509_EXTENSION_free(extension);
}

// Returns an unsigned certificate that the caller owns. The caller sets the issuer, adds the
// extensions and signs last, because the signature covers all of these.
X509* make_certificate(EVP_PKEY* key, const char* common_name, long serial) {
  X509* certificate = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  // Validity begins an hour ago, so a slightly slow clock on the checking side still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return certificate;
}

// Returns -1 for a character that is no hex digit, which keeps a bad escape apart from the digit
// 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' becomes a space and "%2F" becomes 2 * 16 + 15 = 47, a slash. A malformed or
// cut-off escape such as "%G1" or a final "%4" stays as it is.
std::string decode_component(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Escapes everything but letters, digits and "-._~", so a code or state holding '&' or '=' stays
// one parameter. Bytes are taken as unsigned, which keeps the table index within 0 to 15 for
// values above 127.
std::string encode_component(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// The member is destroyed after the server's destructor body has joined the thread, so no
// connection still uses the context when it is freed.
struct FakeOAuthServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() {
    if (context) SSL_CTX_free(context);
  }
};

FakeOAuthServer::FakeOAuthServer(std::optional<std::string> ca_file) : tls_(std::make_unique<Tls>()) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  require(ca_key && server_key, "generate keys");
  X509* ca = make_certificate(ca_key, "Corvalune test CA", 1);
  // A root names itself as issuer.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's length, hence the test for more than zero.
  require(X509_sign(ca, ca_key, EVP_sha256()) > 0, "sign the CA");

  X509* server = make_certificate(server_key, "127.0.0.1", 2);
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  add_extension(ca, server, NID_basic_constraints, "critical,CA:FALSE");
  // A client that connects by address checks the IP entry here; the common name does not stand in
  // for it.
  add_extension(ca, server, NID_subject_alt_name, "IP:127.0.0.1");
  add_extension(ca, server, NID_ext_key_usage, "serverAuth");
  add_extension(ca, server, NID_authority_key_identifier, "keyid:always");
  require(X509_sign(server, ca_key, EVP_sha256()) > 0, "sign the server certificate");

  if (ca_file) {
    ca_file_ = *ca_file;
  } else {
    // mkstemp fills in the X's and creates the file, which is then reopened by name below. Only
    // such a file is marked for removal; one the caller named is left in place.
    char pattern[] = "/tmp/corvalune-test-ca-XXXXXX";
    const int fd = ::mkstemp(pattern);
    require(fd >= 0, "create the CA file");
    ::close(fd);
    ca_file_ = pattern;
    own_ca_file_ = true;
  }
  FILE* out = std::fopen(ca_file_.c_str(), "w");
  require(out != nullptr, "open the CA file");
  PEM_write_X509(out, ca);
  std::fclose(out);

  tls_->context = SSL_CTX_new(TLS_server_method());
  require(tls_->context != nullptr, "create the TLS context");
  // The certificate goes in first, so that loading the key also checks that the two match. The
  // context keeps its own references, which allows the frees below.
  require(SSL_CTX_use_certificate(tls_->context, server) == 1 &&
              SSL_CTX_use_PrivateKey(tls_->context, server_key) == 1,
          "load the server certificate");
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);

  auto listener = listen_on_loopback(32, "fake OAuth server");
  socket_ = listener.socket;
  port_ = listener.port;
  thread_ = std::thread([this] { serve(); });
}

// The thread must be joined before the socket closes, since it polls and accepts on it. An idle
// thread sees the flag within about 50 ms; a request in progress is finished first.
FakeOAuthServer::~FakeOAuthServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
  ::close(socket_);
  if (own_ca_file_) std::filesystem::remove(ca_file_);
}

std::string FakeOAuthServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void FakeOAuthServer::set_reply(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

// Replies queued for one path are used in the order they were pushed.
void FakeOAuthServer::push_reply(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(reply));
}

void FakeOAuthServer::set_router(Router router) {
  std::lock_guard lock(mutex_);
  router_ = std::move(router);
}

void FakeOAuthServer::set_recorder(Recorder recorder) {
  std::lock_guard lock(mutex_);
  recorder_ = std::move(recorder);
}

void FakeOAuthServer::set_authorization_code(std::string code) {
  std::lock_guard lock(mutex_);
  code_ = std::move(code);
}

std::vector<FakeOAuthServer::Recorded> FakeOAuthServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Filters the copy that requests() returns, so the lock is not held meanwhile and moving entries
// out leaves the server's own list whole.
std::vector<FakeOAuthServer::Recorded> FakeOAuthServer::requests_to(const std::string& path) const {
  std::vector<Recorded> matching;
  for (auto& request : requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

std::vector<FakeOAuthServer::Recorded> FakeOAuthServer::wait_for(const std::string& path, std::size_t count,
                                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::vector<Recorded> matching;
  // The list is rebuilt at each wake-up. On a timeout it holds the fewer requests that did arrive,
  // so callers must check its size.
  arrived_.wait_for(lock, timeout, [&] {
    matching.clear();
    for (const auto& request : requests_) {
      if (request.path == path) matching.push_back(request);
    }
    return matching.size() >= count;
  });
  return matching;
}

// A repeated key keeps its last value and a key without '=' gets an empty one: "a=1&b&a=2" gives a
// = "2" and b = "".
std::map<std::string, std::string> FakeOAuthServer::decode_form(const std::string& text) {
  std::map<std::string, std::string> pairs;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(at, end - at);
    if (!piece.empty()) {
      const auto equals = piece.find('=');
      pairs[decode_component(piece.substr(0, equals))] =
          equals == std::string::npos ? "" : decode_component(piece.substr(equals + 1));
    }
    at = end + 1;
  }
  return pairs;
}

void FakeOAuthServer::serve() {
  // A client may hang up before the whole answer is written (one that stops reading at its size limit does
  // so on purpose); TLS writes through a plain write(), so SIGPIPE stays blocked on this thread and one it
  // raised goes with the thread instead of ending the test process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd waiting{socket_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

// A queued reply wins over everything, then a standing reply, then the router, then the built-in
// paths. The router is asked only when the path has no standing reply.
FakeOAuthServer::Reply FakeOAuthServer::reply_for(const Recorded& request) {
  Router router;
  {
    std::lock_guard lock(mutex_);
    if (auto queued = queued_.find(request.path); queued != queued_.end() && !queued->second.empty()) {
      Reply reply = std::move(queued->second.front());
      queued->second.pop_front();
      return reply;
    }
    if (replies_.find(request.path) == replies_.end()) router = router_;
  }
  // Outside the lock: a router may look at the recorded requests.
  if (router) {
    if (auto routed = router(request)) return std::move(*routed);
  }
  std::lock_guard lock(mutex_);
  // Looked up again because the lock was released in between and a standing reply may have been
  // set.
  if (auto found = replies_.find(request.path); found != replies_.end()) return found->second;
  const auto query = decode_form(request.query);
  // Google's and Microsoft's consent pages (common and organizations tenants) answer as /authorize does.
  if (request.path == "/authorize" || request.path.ends_with("/oauth/v2/authorize") ||
      request.path.ends_with("/oauth2/v2.0/authorize") || request.path == "/o/oauth2/v2/auth") {
    const auto redirect = query.find("redirect_uri");
    const auto state = query.find("state");
    if (redirect == query.end()) return reply(400, "{\"error\":\"invalid_request\"}");
    std::string location = redirect->second + (redirect->second.find('?') == std::string::npos ? "?" : "&") +
                           "code=" + encode_component(code_);
    if (state != query.end()) location += "&state=" + encode_component(state->second);
    return reply(302, "", "text/plain", {{"Location", location}});
  }
  if (request.path == "/relay") {
    const auto state = query.find("state");
    // The last full stop counts, so the state "ab.cd.8123" still yields port 8123.
    const auto dot = state == query.end() ? std::string::npos : state->second.rfind('.');
    if (dot == std::string::npos) return reply(400, "", "text/plain");
    return reply(302, "", "text/plain",
                 {{"Location", "http://127.0.0.1:" + state->second.substr(dot + 1) + "/oauth/callback?" + request.query}});
  }
  return reply(404, "{}");
}

void FakeOAuthServer::answer(int client) {
  // Limits each read to five seconds, because one silent client would otherwise hold up the only
  // serving thread and the destructor's join.
  timeval timeout{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(tls_->context);
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  const auto incoming = read_http_request([&](char* into, std::size_t size) -> long {
    return SSL_read(ssl, into, static_cast<int>(size));
  });
  if (!incoming) {
    SSL_free(ssl);
    return;
  }
  Recorded request;
  request.method = incoming->method;
  request.path = incoming->path();
  request.query = incoming->query();
  request.headers = incoming->headers;
  request.body = incoming->body;
  // Chosen before the request is recorded, so a router that reads the recorded requests sees only
  // earlier ones.
  const Reply reply = reply_for(request);
  Recorder recorder;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    recorder = recorder_;
  }
  arrived_.notify_all();
  if (recorder) recorder(request);
  // The request is already recorded, so wait_for can return while its client is still waiting.
  // Other connections wait too.
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) +
                    "\r\nContent-Type: " + reply.content_type +
                    "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "\r\n" + reply.body;
  // After a failed write the connection is broken and a close notice must not be written to it.
  if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0) SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace corvalune::testing
