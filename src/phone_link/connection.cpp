#include "phone_link/connection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/sha256.h"
#include "phone_link/codec.h"
#include "phone_link/queue.h"
#include "phone_link/texts.h"
#include "phone_link/wire.h"

namespace corvalune::phone_link {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The TLS session over the non-blocking socket, with its read buffer. Every wait for the peer is bounded
// twice: by the limit of the read (or write) it belongs to, and by the deadline of the connection's
// current phase. A peer that trickles bytes, even inside one TLS record, keeps each wait short but cannot
// outlast the phase: the handshake and request line share a short one, and only a paired phone's
// transfer gets the long one.
class Session {
 public:
  Session(int fd, SSL* ssl, Clock::time_point deadline) : fd_(fd), ssl_(ssl), deadline_(deadline) {}

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

  // The whole handshake must be over by `until`, whatever the peer trickles.
  bool handshake(Clock::time_point until) {
    until = std::min(until, deadline_);
    for (;;) {
      const int n = SSL_accept(ssl_);
      if (n == 1) return true;
      if (!wait_for(SSL_get_error(ssl_, n), until)) return false;
    }
  }

  // Bytes into the buffer; false on the end of the stream, an error or a time-out.
  bool fill(std::chrono::milliseconds per_read) {
    const auto until = std::min(Clock::now() + per_read, deadline_);
    char chunk[16384];
    for (;;) {
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (!wait_for(SSL_get_error(ssl_, n), until)) return false;
    }
  }

  enum class Line { read, nothing, invalid };
  Line read_line(std::chrono::milliseconds per_read, std::string& line) {
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos && end < kMaxRequestLine) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return Line::read;
      }
      if (buffer_.size() >= kMaxRequestLine) return Line::invalid;
      const std::size_t before = buffer_.size();
      if (!fill(per_read)) {
        if (before == 0) return Line::nothing;
        // The peer ended after part of a line; a stall gets no reply at all.
        return timed_out_ ? Line::nothing : Line::invalid;
      }
    }
  }

  // At most `limit` bytes, the buffered ones first; empty on the end of the stream or an error.
  std::string read_some(std::size_t limit, std::chrono::milliseconds per_read) {
    if (buffer_.empty() && !fill(per_read)) return {};
    const std::size_t n = std::min(limit, buffer_.size());
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  // SHA-256 (lowercase hex) of the certificate the peer presented in the handshake; none without one.
  std::optional<std::string> peer_certificate_sha256() const {
    X509* certificate = SSL_get0_peer_certificate(ssl_);
    if (!certificate) return std::nullopt;
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return std::nullopt;
    std::string digest =
        base::sha256_hex(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    return digest;
  }

  // A reply gets its own limit, whatever is left of the phase (a refusal must still be said).
  bool write(const std::string& text, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    std::size_t written = 0;
    while (written < text.size()) {
      const int n = SSL_write(ssl_, text.data() + written, static_cast<int>(text.size() - written));
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (!wait_for(SSL_get_error(ssl_, n), until)) return false;
    }
    return true;
  }

  void close_notify(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      const int n = SSL_shutdown(ssl_);
      if (n >= 0) return;
      if (!wait_for(SSL_get_error(ssl_, n), until)) return;
    }
  }

 private:
  // Waits for what the TLS stack asked for; false (marking a time-out where it was one) when it failed,
  // the stream ended, or `until` passed first.
  bool wait_for(int error, Clock::time_point until) {
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (error == SSL_ERROR_SYSCALL && errno == EINTR) return true;
    if (events == 0) return false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        return false;
      }
      pollfd ready{fd_, events, 0};
      const int n = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, INT32_MAX)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
  SSL* ssl_;
  Clock::time_point deadline_;
  std::string buffer_;
  bool timed_out_ = false;
};

std::optional<StoredDevice> authenticate_device(PhoneLink& link, const std::string& token) {
  const std::string digest = base::sha256_hex(token);
  return link.locked([&](LinkState& state) {
    std::optional<StoredDevice> match;
    for (const StoredDevice& device : state.devices)
      if (base::equal_in_constant_time(digest, device.token_sha256)) match = device;
    return match;
  });
}

// Whether a paired phone presented this certificate before (at pairing or with its token).
bool paired_certificate(PhoneLink& link, const std::string& digest) {
  return link.locked([&](LinkState& state) {
    return std::any_of(state.devices.begin(), state.devices.end(),
                       [&](const StoredDevice& device) { return device.certificate_sha256 == digest; });
  });
}

// Keeps the certificate that came with a phone's token, so that the phone's later handshakes prove it
// before any request, in this run and the next.
void bind_certificate(PhoneLink& link, const std::string& id, const std::optional<std::string>& digest) {
  if (!digest) return;
  link.locked([&](LinkState& state) {
    for (StoredDevice& device : state.devices) {
      if (device.id != id || device.certificate_sha256 == digest) continue;
      auto earlier = std::exchange(device.certificate_sha256, digest);
      // Unsaved, it is tried again at the phone's next request.
      if (!save_devices(link.settings, state.devices)) device.certificate_sha256 = std::move(earlier);
      return;
    }
  });
}

void touch_device(PhoneLink& link, const std::string& id) {
  const std::int64_t now = now_seconds();
  const bool changed = link.locked([&](LinkState& state) {
    for (StoredDevice& device : state.devices) {
      if (device.id != id) continue;
      if (device.last_seen_at && now - *device.last_seen_at < 60) return false;
      device.last_seen_at = now;
      base::ignore_failure(save_devices(link.settings, state.devices), "a last-seen time is only shown");
      return true;
    }
    return false;
  });
  if (changed && link.host.emit_state) link.host.emit_state();
}

std::string handle_pair(PhoneLink& link, AdmissionTicket& ticket, const PairRequest& pair,
                        const std::optional<std::string>& certificate) {
  std::string device_id, token;
  const auto refused = link.locked([&](LinkState& state) -> std::optional<std::string> {
    if (!state.pairing || base::clock().monotonic_now() >= state.pairing->deadline) return "pairing_closed";
    const std::string presented = base::base64url_decode(pair.secret).value_or("");
    if (presented.size() != 16 || !base::equal_in_constant_time(presented, state.pairing->secret))
      return "bad_secret";
    token = base::base64url_encode(random_bytes(32));
    device_id = "ph_" + base::base64url_encode(random_bytes(16));
    std::string name = clean_name(pair.device_name);
    if (name.empty())
      name = pair.platform == DevicePlatform::android ? text::kDefaultAndroidName : text::kDefaultIphoneName;
    const std::int64_t now = now_seconds();
    state.devices.push_back({device_id, name, base::sha256_hex(token), now, now, pair.platform, certificate});
    if (!save_devices(link.settings, state.devices)) {
      state.devices.pop_back();
      return "storage";
    }
    state.pairing.reset();
    return std::nullopt;
  });
  if (refused) return error_reply(*refused);
  ticket.prove();
  if (link.host.emit_state) link.host.emit_state();
  return reply_text({{"ok", true}, {"deviceId", device_id}, {"token", token}, {"macName", link.mac_name}});
}

std::optional<std::uint64_t> free_space(PhoneLink& link) {
  if (link.options.free_space) return link.options.free_space(link.inbox_dir);
  struct statvfs info {};
  fs::path probe = link.inbox_dir;
  std::error_code ignored;
  if (!fs::exists(probe, ignored)) probe = probe.parent_path();
  if (::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// The transfer into id.partial, then id.flac and its record; nothing is left behind on failure.
std::optional<std::string> receive_recording(PhoneLink& link, Session& session, const StoredDevice& device,
                                             const RecordingOffer& offer) {
  std::error_code error;
  fs::create_directories(link.inbox_dir, error);
  if (error) return "storage";
  fs::permissions(link.inbox_dir, fs::perms::owner_all, error);
  if (error) return "storage";
  const fs::path partial = link.inbox_dir / (offer.id + ".partial");
  const fs::path audio = link.inbox_dir / (offer.id + ".flac");
  auto replacement = base::FileReplacement::begin(partial, audio, 0600);
  if (!replacement) return "storage";
  base::Sha256 hash;
  std::uint64_t remaining = offer.bytes;
  while (remaining > 0) {
    const std::string chunk =
        session.read_some(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 65536)),
                          link.options.timings.transfer_read);
    if (chunk.empty()) return "timeout";
    hash.update(chunk);
    if (!replacement->write(chunk)) return "storage";
    remaining -= chunk.size();
  }
  if (base::to_hex(hash.finish()) != offer.sha256) return "hash_mismatch";
  if (!replacement->commit()) return "storage";
  InboxItem item{offer.id,           device.id,    device.name,    offer.started_at_ms,
                 offer.duration_ms,  offer.bytes,  offer.sha256,   now_seconds(),
                 InboxState::queued, std::nullopt, device.platform};
  if (!write_inbox_item(link.inbox_dir, item)) {
    fs::remove(audio, error);
    return "storage";
  }
  return std::nullopt;
}

void handle_send(PhoneLink& link, Session& session, AdmissionTicket& ticket, SendRequest send,
                 const std::optional<std::string>& certificate) {
  const auto write = [&](const std::string& reply) {
    return session.write(reply, link.options.timings.reply_write);
  };
  auto device = authenticate_device(link, send.token);
  if (!device) {
    write(error_reply("unauthorized"));
    return;
  }
  ticket.prove();
  bind_certificate(link, device->id, certificate);
  touch_device(link, device->id);
  RecordingOffer& offer = send.recording;
  if (auto broken = check_offer(offer, base::clock().unix_millis())) {
    write(error_reply(*broken));
    return;
  }
  if (!link.locked([](LinkState& state) { return state.enabled; })) {
    write(error_reply("disabled"));
    return;
  }
  std::error_code ignored;
  const auto received = received_ids(link);
  if (fs::exists(link.inbox_dir / (offer.id + ".json"), ignored) ||
      std::find(received.begin(), received.end(), offer.id) != received.end()) {
    write(reply_text({{"ok", true}, {"status", "received"}}));
    return;
  }
  if (sorted_inbox(link.inbox_dir).size() >= kInboxLimit) {
    write(error_reply("storage"));
    return;
  }
  // Refuse before any byte moves when the disk cannot hold the offered recording.
  const auto space = free_space(link);
  if (!space || *space < offer.bytes + link.options.free_space_margin) {
    write(error_reply("storage"));
    return;
  }
  bool idle = false;
  if (!link.receiving.compare_exchange_strong(idle, true)) {
    write(error_reply("busy"));
    return;
  }
  if (!write(reply_text({{"ok", true}, {"status", "ready"}}))) {
    link.receiving.store(false, std::memory_order_release);
    return;
  }
  // A paired phone's upload gets the long deadline; the short one of the request is over.
  session.set_deadline(Clock::now() + link.options.timings.connection_total);
  const auto failure = receive_recording(link, session, *device, offer);
  if (!failure && link.host.emit_and_kick) link.host.emit_and_kick();
  link.receiving.store(false, std::memory_order_release);
  write(failure ? error_reply(*failure) : reply_text({{"ok", true}, {"status", "received"}}));
}

void handle_connection(PhoneLink& link, Session& session, AdmissionTicket& ticket,
                       const std::optional<std::string>& certificate) {
  std::string line;
  switch (session.read_line(link.options.timings.request_read, line)) {
    case Session::Line::nothing:
      return;
    case Session::Line::invalid:
      session.write(error_reply("invalid"), link.options.timings.reply_write);
      return;
    case Session::Line::read:
      break;
  }
  auto request = parse_request(line);
  if (!request) {
    session.write(error_reply(request.error()), link.options.timings.reply_write);
    return;
  }
  if (auto* pair = std::get_if<PairRequest>(&*request)) {
    session.write(handle_pair(link, ticket, *pair, certificate), link.options.timings.reply_write);
  } else if (auto* hello = std::get_if<HelloRequest>(&*request)) {
    auto device = authenticate_device(link, hello->token);
    if (!device) {
      session.write(error_reply("unauthorized"), link.options.timings.reply_write);
      return;
    }
    ticket.prove();
    bind_certificate(link, device->id, certificate);
    touch_device(link, device->id);
    const bool room = sorted_inbox(link.inbox_dir).size() < kInboxLimit;
    session.write(
        room ? reply_text({{"ok", true}, {"macName", link.mac_name}, {"accepting", true}})
             : reply_text(
                   {{"ok", true}, {"macName", link.mac_name}, {"accepting", false}, {"reason", "storage"}}),
        link.options.timings.reply_write);
  } else {
    handle_send(link, session, ticket, std::move(std::get<SendRequest>(*request)), certificate);
  }
}

// Whether the peer sends something (or ends the stream) by `until`.
bool wait_for_first_bytes(int fd, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

void run_connection(PhoneLink& link, int fd, const std::shared_ptr<AdmissionTicket>& ticket,
                    Clock::time_point accepted) {
  // A phone that goes away mid-reply must not end the application: SIGPIPE stays blocked on this thread,
  // and a pending one is discarded with the thread.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  link.workers.add_socket(fd);
  // Non-blocking: every wait goes through poll with its deadline (see Session).
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto& timings = link.options.timings;
  auto config = link.locked([](LinkState& state) {
    return state.identity ? state.identity->tls_config : std::shared_ptr<TlsConfig>();
  });
  if (config) {
    SSL* ssl = SSL_new(config->get());
    if (ssl && SSL_set_fd(ssl, fd) == 1) {
      Session session(fd, ssl, accepted + timings.request_total);
      // The handshake has a short deadline of its own, counted from the acceptance: a peer that never
      // starts TLS is a stranger holding one of the few places strangers get, and until its first bytes
      // come it gives that place up to any newcomer (admission.h).
      const auto handshake_until = accepted + std::min(timings.tls_handshake, timings.request_read);
      if (wait_for_first_bytes(fd, handshake_until)) ticket->mark_started();
      if (ticket->started() && session.handshake(handshake_until)) {
        const auto certificate = session.peer_certificate_sha256();
        if (certificate && paired_certificate(link, *certificate)) ticket->prove();
        // A place in the paired phones' room is kept only by such a proof: anyone else is closed now,
        // before a request is read.
        if (!ticket->needs_proof_in_handshake()) handle_connection(link, session, *ticket, certificate);
        if (!(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) session.close_notify(timings.reply_write);
      }
    }
    SSL_free(ssl);
  }
  link.workers.remove_socket(fd);
  // The place goes back first: until then the door may still shut this socket down for a newcomer.
  ticket->release();
  ::close(fd);
  link.active_connections.fetch_sub(1);
}

}  // namespace corvalune::phone_link
