// The bridge's transport: start, the loopback listener, client threads, the client registry with its
// broadcast, the heartbeat, and the stop.

#include "native_messaging/bridge.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "native_messaging/auth.h"
#include "native_messaging/endpoint.h"
#include "native_messaging/frame.h"
#include "native_messaging/relay.h"

namespace corvalune::native_messaging {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

// Splits the limit into whole seconds and leftover microseconds, since tv_usec has to stay below
// one million: 1500 ms becomes {1, 500000}. The socket API reads a limit of zero as "wait without
// end", so a caller must not round a short limit down to it. On false, errno holds the reason.
bool set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval value{static_cast<time_t>(limit.count() / 1000),
                static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

struct Hello {
  std::string client_id;
  std::string extension_version;
};

// The extension's first message after authentication, read as a record by name or as an array.
std::optional<Hello> read_hello(const json& value) {
  static constexpr std::string_view kFields[] = {"type", "protocolVersion", "extensionVersion", "clientId"};
  auto record = base::json::record_fields(value, kFields);
  if (!record || !record->is_object()) return std::nullopt;
  const auto& r = *record;
  // Presence is checked before the subscripts below because operator[] on a const JSON object has
  // undefined behaviour for a missing key.
  for (auto name : kFields) {
    if (!r.contains(std::string(name))) return std::nullopt;
  }
  // Types come before values: get<std::string>() throws on a non-string, and nothing here would
  // catch it. The unsigned test also turns away a protocol version of -1 or 1.0.
  if (!r["type"].is_string() || !r["protocolVersion"].is_number_unsigned() ||
      !r["extensionVersion"].is_string() || !r["clientId"].is_string())
    return std::nullopt;
  if (r["type"].get<std::string>() != "corvalune:hello" || r["protocolVersion"].get<std::uint64_t>() != 1)
    return std::nullopt;
  Hello hello{r["clientId"].get<std::string>(), r["extensionVersion"].get<std::string>()};
  // The identifier goes on to be the registry's client_id and the first half of the page keys, so
  // its text is bounded here, before anything stores it.
  if (!is_valid_text(hello.extension_version, 32) || !is_valid_text(hello.client_id, 128))
    return std::nullopt;
  return hello;
}

}  // namespace

// Defined here so that the header can do with a forward declaration and needs no Asio. The
// acceptor is built from the context, so the context has to stay declared first; it is then also
// destroyed last.
struct NativeMessagingBridge::Listener {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor{context};
};

// abort() unwinds nothing: no destructor runs and stop() is not reached.
[[noreturn]] void recording_state_poisoned() {
  fmt::print(stderr, "native messaging recording state poisoned\n");
  std::abort();
}

NativeMessagingBridge::NativeMessagingBridge(std::shared_ptr<meeting_presence::MeetingPresence> presence,
                                             BridgeHooks hooks, BridgeTimings timings)
    : presence_(std::move(presence)), hooks_(std::move(hooks)), timings_(timings) {}

// Harmless after an explicit stop() or a failed start: stop_flag_ is already set then, and stop()
// returns at once.
NativeMessagingBridge::~NativeMessagingBridge() {
  stop();
}

std::shared_ptr<NativeMessagingBridge> NativeMessagingBridge::start(
    const std::filesystem::path& data_dir, const base::Environment& environment, BridgeSwitches switches,
    std::shared_ptr<meeting_presence::MeetingPresence> presence, BridgeHooks hooks, BridgeTimings timings) {
  // Plain new, because the constructor is private and std::make_shared could not reach it. The
  // switches are set before open(), whose threads may read them as soon as they run.
  std::shared_ptr<NativeMessagingBridge> bridge(
      new NativeMessagingBridge(std::move(presence), std::move(hooks), timings));
  bridge->detection_enabled = switches.detection;
  bridge->attribution_enabled = switches.attribution;
  bridge->auto_start_enabled = switches.auto_start;
  // A failed start still returns an object, with start_error_ set, so callers test available() and
  // not the pointer. Setting stop_flag_ turns a later stop() into a no-op, so open() has to end
  // its own thread and remove its endpoint file before it returns a failure.
  if (auto opened = bridge->open(data_dir, environment); !opened) {
    fmt::print(stderr, "[corvalune] Google Meet integration unavailable: {}\n", opened.error().text());
    bridge->start_error_ = opened.error().text();
    bridge->listener_.reset();
    if (bridge->presence_) bridge->presence_->remove_provider(meeting_presence::Provider::browser_extension);
    bridge->stop_flag_ = true;
  }
  return bridge;
}

// Sets up in dependency order: the socket listens, and port and token are known, before the
// endpoint file names them, so a relay that reads the file finds a port already accepting. The
// threads come last, which lets them read port_, token_ and listening_fd_ without a lock.
Result<void> NativeMessagingBridge::open(const std::filesystem::path& data_dir,
                                         const base::Environment& environment) {
  auto executable = current_executable();
  if (!executable) return fail(uncoded, "resolve Corvalune executable: " + executable.error().text());
  TRY(install_host_manifests(*executable, environment));
  std::error_code created;
  std::filesystem::create_directories(data_dir, created);
  if (created)
    return fail(uncoded, 
        fmt::format("create Native Messaging data directory {}: {}", data_dir.string(), created.message()));
  listener_ = std::make_unique<Listener>();
  boost::system::error_code error;
  // Port 0 lets the kernel pick a free port; the number it chose is read back through
  // local_endpoint() below. The loopback address keeps the socket unreachable from other machines.
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  listener_->acceptor.open(loopback.protocol(), error);
  if (!error) listener_->acceptor.bind(loopback, error);
  if (!error) listener_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(uncoded, "bind Native Messaging loopback socket: " + error.message());
  listener_->acceptor.non_blocking(true, error);
  if (error) return fail(uncoded, "configure Native Messaging listener: " + error.message());
  const auto local = listener_->acceptor.local_endpoint(error);
  if (error) return fail(uncoded, "read Native Messaging listener address: " + error.message());
  port_ = local.port();
  // Borrowed from the acceptor, which still owns and closes it; the number means nothing once
  // listener_ is reset.
  listening_fd_ = listener_->acceptor.native_handle();
  // A connection reaches the listener once its first bytes are there (or, silent, only after a while):
  // a flood of connections that say nothing costs the kernel alone, and the relay's first message is
  // read together with its acceptance. Without it, the handshake deadlines alone bound the flood.
  const int defer_seconds = 1;
  if (::setsockopt(listening_fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds) != 0)
    fmt::print(stderr, "[corvalune-native] defer bridge connections: {}\n", base::errno_text(errno));
  token_ = TRY(random_hex(kTokenBytes));
  endpoint_.with_locked([&](EndpointFile& file) { file.path = data_dir / kEndpointFileName; });
  // A file that cannot be written now (a full disk) is written by the heartbeat once it can be: the
  // listener serves meanwhile, and relays find it as soon as the file is there.
  if (auto written = write_endpoint(); !written)
    fmt::print(stderr, "[corvalune] Google Meet integration waits to write its endpoint file: {}\n",
               written.error().text());
  try {
    listener_thread_ = std::make_unique<base::NamedThread>(
        "corvalune-native-listener", [this](std::stop_token stop) { listen_loop(stop); });
  } catch (const std::system_error& failure) {
    remove_endpoint();
    return fail(uncoded, fmt::format("start Native Messaging listener: {}", failure.what()));
  }
  try {
    heartbeat_thread_ = std::make_unique<base::NamedThread>(
        "corvalune-native-heartbeat", [this](std::stop_token stop) { heartbeat_loop(stop); });
  } catch (const std::system_error& failure) {
    // The listener thread already runs at this point. It is joined before the failure is returned
    // because start() then destroys listener_, whose socket that thread uses.
    stop_flag_ = true;
    listener_thread_->request_stop();
    listener_thread_->join();
    remove_endpoint();
    return fail(uncoded, fmt::format("start Native Messaging heartbeat: {}", failure.what()));
  }
  return ok();
}

// The exchange lets the first caller do the work; a second one returns at once, even if the first
// is still joining. The farewell goes out while the registry still holds its write handles. None
// of the bridge's own threads may call this, since it would be joining itself.
void NativeMessagingBridge::stop() {
  if (stop_flag_.exchange(true)) return;
  broadcast(json{{"type", "corvalune:recording-stopped"}, {"protocolVersion", 1}});
  remove_endpoint();
  // Both threads are asked to stop before either is joined, so their endings overlap and do not
  // add up.
  for (auto* thread : {listener_thread_.get(), heartbeat_thread_.get()}) {
    if (thread) thread->request_stop();
  }
  if (listener_thread_) listener_thread_->join();
  if (heartbeat_thread_) heartbeat_thread_->join();
  base::ignore_failure(clients_.try_with_locked([](std::vector<Client>& clients) {
    for (auto& client : clients) ::close(client.write_fd);
    clients.clear();
  }),
                       "a poisoned client list leaves its sockets to close with the process");
  // Our own client threads end once their connections are shut down; they are joined here so that none
  // outlives the bridge.
  base::ignore_failure(client_fds_.try_with_locked([](std::vector<int>& fds) {
    // Closing the duplicates above does not end a connection, because the client thread still
    // holds its own descriptor. shutdown() acts on the connection itself and wakes a read that
    // waits without limit, which lets the join below finish.
    for (const int fd : fds) ::shutdown(fd, SHUT_RDWR);
  }),
                       "a client thread whose handle is not shut down ends with its connection");
  client_threads_.stop_and_join();
}

// The first refusal is reported at once with a count of 1. Five more in the next minute are only
// counted; one that comes 70 seconds after the first line returns 6 and starts a new interval.
// Counts left over wait for the next refusal. Printing happens after the lock is released.
void NativeMessagingBridge::note_refusal() {
  const auto now = std::chrono::steady_clock::now();
  auto line = refusals_.with_locked([&](Refusals& refusals) -> std::optional<std::uint64_t> {
    ++refusals.count;
    if (refusals.last_line && now - *refusals.last_line < kBridgeRefusalReportInterval) return std::nullopt;
    refusals.last_line = now;
    return std::exchange(refusals.count, 0);
  });
  if (!line) return;
  if (*line == 1) {
    fmt::print(stderr, "[corvalune-native] reject bridge client during authentication\n");
  } else {
    fmt::print(stderr,
               "[corvalune-native] rejected {} bridge clients during authentication in the last {} s\n",
               *line, kBridgeRefusalReportInterval.count());
  }
}

void NativeMessagingBridge::serve_client(int fd, std::chrono::steady_clock::time_point deadline) {
  // 1. Socket set-up; the handshake is over (bridge_door.cpp), and its deadline still runs.
  const int flags = ::fcntl(fd, F_GETFL);
  const int enable = 1;
  // The listener read this socket without blocking, but the client thread needs blocking reads.
  // TCP_NODELAY sends small frames without waiting to gather more, and the send limit keeps a peer
  // that stops reading from holding the thread. The chain stops at the first failure, so errno
  // belongs to that call.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &enable, sizeof enable) != 0 ||
      !set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(2))) {
    fmt::print(stderr, "[corvalune-native] configure accepted bridge client: {}\n", base::errno_text(errno));
  } else {
    serve_connection(fd, deadline);
  }
  // The relay waits for the end of the stream; the descriptor itself is closed as this thread ends.
  ::shutdown(fd, SHUT_RDWR);
}

void NativeMessagingBridge::serve_connection(int fd, std::chrono::steady_clock::time_point deadline) {
  // 2. The hello, still within the deadline.
  auto first = read_frame(fd, kMaxFrameBytes, Channel::socket, deadline);
  std::optional<Hello> hello;
  // Two layers are tested: the read may fail, or succeed without holding a frame. Either leaves
  // hello empty and is refused just like a malformed hello.
  if (first && *first) hello = read_hello(**first);
  if (!hello) {
    fmt::print(stderr, "[corvalune-native] reject bridge client hello\n");
    return;
  }
  // 3–5. Reads now wait without limit; the registry's handle gets the status and a heartbeat.
  set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(1));
  // The duplicate gives broadcasts a descriptor they can close without invalidating the one this
  // thread reads. Both refer to one socket, so the one-second send limit set above also applies to
  // broadcasts. Close-on-exec keeps it out of programs the application starts.
  const int write_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0) return;
  // Sent before registration, while no broadcast can reach this client, so these two frames come
  // first and cannot mix with another thread's. A broadcast made in between misses the client; the
  // next heartbeat carries the recording state again.
  if (!write_frame(write_fd, status_message()) || !write_frame(write_fd, heartbeat_message())) {
    ::close(write_fd);
    return;
  }
  // 6–7. Register.
  const std::uint64_t serial = next_serial_.fetch_add(1);
  // From a successful push on, the registry owns write_fd, and broadcast(), disconnect_client() or
  // stop() closes it. The serial tells apart two connections that announce the same client_id.
  auto registered = clients_.try_with_locked([&](std::vector<Client>& clients) {
    clients.push_back({hello->client_id, hello->extension_version, serial, write_fd});
  });
  if (!registered) {
    ::close(write_fd);
    return;
  }
  emit_integration_state(true);
  // 8. Messages until the connection ends.
  for (;;) {
    // No deadline here: an idle extension may stay silent for hours. The loop ends when the peer
    // closes, a read fails or stop() shuts the socket down; messages of unknown type or shape are
    // skipped and the connection goes on.
    auto frame = read_frame(fd);
    if (!frame || !*frame) break;
    const json& message = **frame;
    if (!message.is_object()) continue;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) continue;
    if (*type == "corvalune:meet-page") {
      handle_meet_page(hello->client_id, message);
    } else if (*type == "corvalune:event") {
      handle_event(hello->client_id, message);
    }
  }
  disconnect_client(serial, hello->client_id);
  emit_integration_state();
}

// Removes one connection by serial, then cleans up for the client only if no other connection
// shares its identifier. With serials 4 and 5 both from client "a", the end of 4 leaves the pages
// alone; the end of 5 drops them. The entry may already be gone after a failed broadcast, and the
// cleanup still runs.
void NativeMessagingBridge::disconnect_client(std::uint64_t serial, const std::string& client_id) {
  auto still_connected = clients_.with_locked([&](std::vector<Client>& clients) {
    for (auto it = clients.begin(); it != clients.end();) {
      if (it->serial == serial) {
        ::close(it->write_fd);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
    return std::any_of(clients.begin(), clients.end(),
                       [&](const Client& c) { return c.client_id == client_id; });
  });
  if (still_connected) return;
  release_client_sources(client_id);
  pages_.with_locked([&](std::map<PageKey, MeetPageEntry>& pages) {
    std::erase_if(pages, [&](const auto& entry) { return entry.first.first == client_id; });
  });
  refresh_presence();
}

std::size_t NativeMessagingBridge::connected_clients() {
  return clients_.with_locked([](std::vector<Client>& clients) { return clients.size(); });
}

// The lock is held through the writes, so frames from two broadcasting threads cannot interleave
// on a socket. A client whose write fails loses its entry and duplicate handle here, while its own
// thread keeps reading until the connection ends. Callers must not hold clients_.
void NativeMessagingBridge::broadcast(const json& message) {
  clients_.with_locked([&](std::vector<Client>& clients) {
    for (auto it = clients.begin(); it != clients.end();) {
      if (write_frame(it->write_fd, message)) {
        ++it;
      } else {
        ::close(it->write_fd);
        it = clients.erase(it);
      }
    }
  });
}

json NativeMessagingBridge::status_message() const {
  // Each switch is read once, so integrationEnabled agrees with the two fields beside it even if a
  // switch flips meanwhile.
  const bool detection = detection_enabled;
  const bool attribution = attribution_enabled;
  return json{{"type", "corvalune:status"},
              {"protocolVersion", 1},
              {"connected", true},
              {"speakerLabelsAvailable", true},
              {"integrationEnabled", detection || attribution},
              {"detectionEnabled", detection},
              {"attributionEnabled", attribution}};
}

json NativeMessagingBridge::heartbeat_message() {
  const bool detection = detection_enabled;
  const bool attribution = attribution_enabled;
  // The outer optional is empty when the lock is poisoned, which aborts; the inner one is empty
  // when there is no attribution record. "recording" therefore reports whether that record exists,
  // and "config" is sent only along with it.
  auto config = recording_.try_with_locked([](RecordingState& state) -> std::optional<json> {
    if (!state.attribution) return std::nullopt;
    return serialize_config(*state.attribution);
  });
  if (!config) recording_state_poisoned();
  json message{{"type", "corvalune:heartbeat"},    {"protocolVersion", 1},
               {"recording", config->has_value()}, {"integrationEnabled", detection || attribution},
               {"detectionEnabled", detection},    {"attributionEnabled", attribution}};
  if (*config) message["config"] = **config;
  return message;
}

Result<void> NativeMessagingBridge::write_endpoint() {
  return endpoint_.with_locked([&](EndpointFile& file) -> Result<void> {
    // Both marks are tested under the lock that remove_endpoint() takes, so a heartbeat retry
    // racing with stop() either writes before the removal or not at all. A failed write leaves
    // written false, which keeps the file pending.
    if (file.written || file.removed) return ok();
    TRY(write_endpoint_file(file.path, {2, port_, token_, static_cast<std::uint32_t>(::getpid())}));
    file.written = true;
    return ok();
  });
}

void NativeMessagingBridge::remove_endpoint() {
  endpoint_.with_locked([](EndpointFile& file) {
    // Set even when no file was written, to bar a later retry from creating one for a bridge that
    // has stopped.
    file.removed = true;
    if (!file.written) return;
    std::error_code ignored;
    std::filesystem::remove(file.path, ignored);
  });
}

bool NativeMessagingBridge::endpoint_pending() {
  return endpoint_.with_locked([](const EndpointFile& file) { return !file.written && !file.removed; });
}

void NativeMessagingBridge::heartbeat_loop(std::stop_token stop) {
  // Asleep until the next heartbeat (or, while the endpoint file waits to be written, its next try):
  // the wait runs to the deadline itself, so it wakes once for each, and stop() requests the thread's
  // stop, which wakes it at once.
  using Clock = std::chrono::steady_clock;
  auto endpoint_wait = timings_.endpoint_retry;
  auto next_heartbeat = Clock::now() + timings_.heartbeat;
  std::optional<Clock::time_point> next_endpoint_try;
  while (!stop_flag_) {
    // Arms one retry at a time. After a failure the deadline is cleared and set again here with
    // the doubled wait: by default 1, 2, 4, 8, 16, 32 and then 60 seconds.
    if (!next_endpoint_try && endpoint_pending()) next_endpoint_try = Clock::now() + endpoint_wait;
    auto wake = next_heartbeat;
    if (next_endpoint_try.has_value() && next_endpoint_try.value() < wake) wake = next_endpoint_try.value();
    if (!base::sleep_until_unless_stopped(stop, wake)) return;
    if (stop_flag_) return;
    if (next_endpoint_try && Clock::now() >= *next_endpoint_try) {
      next_endpoint_try.reset();
      if (auto written = write_endpoint(); !written) {
        endpoint_wait = std::min(endpoint_wait * 2, timings_.endpoint_retry_longest);
      } else if (!endpoint_pending()) {
        fmt::print(stderr, "[corvalune] Google Meet integration wrote its endpoint file\n");
      }
    }
    // A wake for the endpoint file alone ends here. The next heartbeat is counted from now, not
    // from the missed deadline, so a long delay is not followed by a burst of them.
    if (Clock::now() < next_heartbeat) continue;
    next_heartbeat = Clock::now() + timings_.heartbeat;
    broadcast(heartbeat_message());
    const std::uint64_t now = meeting_presence::now_ms();
    pages_.with_locked([&](std::map<PageKey, MeetPageEntry>& pages) {
      return std::erase_if(pages, [&](const auto& entry) {
        // The first test guards the unsigned subtraction: a page seen at 5000 with the clock set
        // back to 4000 would wrap to a huge age and expire. By default an age of exactly 60000 ms
        // stays and 60001 goes.
        return now > entry.second.last_seen_ms && now - entry.second.last_seen_ms > timings_.page_expiry_ms;
      });
    });
    // Once, after the expired pages are gone: it also times out a start the capture service never confirmed.
    refresh_presence();
  }
}

void NativeMessagingBridge::emit(std::string_view event, std::string payload,
                                 std::optional<std::string> label) {
  if (hooks_.emit) hooks_.emit(event, std::move(payload), std::move(label));
}

void NativeMessagingBridge::emit_state(std::string_view event, std::string payload) {
  // Comparing and recording under one lock means two threads bringing the same new payload emit it
  // once. Payloads are compared as text, so the same fields in another order count as a change.
  // The event goes out after the lock is released.
  const bool changed = emitted_states_.with_locked([&](std::map<std::string, std::string, std::less<>>& emitted) {
    auto found = emitted.find(event);
    if (found != emitted.end() && found->second == payload) return false;
    emitted.insert_or_assign(std::string(event), payload);
    return true;
  });
  if (changed) emit(event, std::move(payload), "main");
}

}  // namespace corvalune::native_messaging
