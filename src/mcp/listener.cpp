#include "mcp/listener.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/accept_shortage.h"
#include "base/clock.h"
#include "base/environment.h"
#include "base/ignore_failure.h"
#include "base/unique_fd.h"
#include "base/wake_fd.h"
#include "base/write_all.h"
#include "mcp/execute.h"
#include "mcp/service.h"
#include "mcp/texts.h"
#include "mcp/wire/ipc_messages.h"
#include "mcp/wire/socket_path.h"

namespace corvalune::mcp {
namespace {

using wire::ApplicationError;
namespace codes = wire::codes;

constexpr unsigned kSessionCap = 4;
// Connections that have not yet sent their request line.
constexpr std::size_t kPendingCap = 8;

using Fd = base::UniqueFd;

void write_reply(int fd, const wire::AppReply& reply) {
  base::ignore_failure(base::write_all(fd, wire::encode_response(reply), base::WriteMode::send),
                       "the peer is gone or stopped reading; nothing to do about it");
}

ApplicationError error_of(std::string_view code, std::string_view message) {
  return ApplicationError::make(code, message);
}

// A connection that has not yet sent its request line: it holds no session, only one of a few places
// of its own. When they are all taken one that has sent nothing is let go, so idle peers cannot keep a
// real client out, and a client whose line is on its way is not pushed out by them.
struct PendingConnection {
  struct State {
    int fd = -1;
    bool settled = false;  // the line is read (or given up): the accept loop no longer touches fd
    bool evicted = false;
    bool heard = false;  // the reader has taken bytes of the line
  };
  base::Guarded<State> state;
};

// Reads the request line: up to and including the first newline, at most one byte over the limit, and
// all of it before `deadline`. False in the silent cases (nothing read, a read error, the deadline).
bool read_request_line(int fd, std::chrono::steady_clock::time_point deadline, wire::Line& line,
                       PendingConnection& pending) {
  std::array<char, 8192> buffer{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) return false;
    const std::size_t room = wire::kMaxLineBytes + 1 - line.kept.size();
    const ssize_t got = ::recv(fd, buffer.data(), std::min(buffer.size(), room), 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (got == 0) return line.length > 0;  // end of stream: a line without its newline counts
    if (line.length == 0)
      pending.state.with_locked([](PendingConnection::State& state) { state.heard = true; });
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    const std::size_t newline = chunk.find('\n');
    const std::string_view taken = newline == std::string_view::npos ? chunk : chunk.substr(0, newline + 1);
    line.kept.append(taken);
    line.length += taken.size();
    if (newline != std::string_view::npos || line.too_long()) return true;
  }
}

// One reply, handed from the worker to the connection; either side may be gone first.
struct ReplyChannel {
  struct State {
    std::optional<wire::AppReply> reply;
    bool worker_done = false;
  };
  base::Guarded<State> state;
};

void request_worker(Host host, wire::IpcRequest request, CancellationFlag flag,
                    std::shared_ptr<ReplyChannel> channel) {
  std::optional<wire::AppReply> reply;
  try {
    reply = execute_request(host, request, flag);
  } catch (...) {
    reply.reset();  // the connection answers that the request could not be completed
  }
  channel->state.with_locked([&](ReplyChannel::State& state) {
    state.reply = std::move(reply);
    state.worker_done = true;
  });
  channel->state.notify_all();
}

void register_flag(McpService& service, const std::string& client_id, const CancellationFlag& flag) {
  service.request_cancellations().with_locked(
                           [&](auto& map) { map[client_id].push_back(flag); });
}

void unregister_flag(McpService& service, const std::string& client_id, const CancellationFlag& flag) {
  service.request_cancellations().with_locked([&](auto& map) {
    const auto found = map.find(client_id);
    if (found == map.end()) return;
    std::erase(found->second, flag);
    if (found->second.empty()) map.erase(found);
  });
}

wire::AppReply serve_request(const Host& host, wire::IpcRequest request) {
  McpService& service = *host.service;
  const std::string client_id = request.credentials.client_id;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  register_flag(service, client_id, flag);
  auto channel = std::make_shared<ReplyChannel>();
  wire::AppReply reply = std::unexpected(error_of(codes::kInternalError, texts::kCouldNotComplete));
  const bool started = service.request_threads().run(
      [host, request = std::move(request), flag, channel]() mutable {
        request_worker(host, std::move(request), flag, channel);
      });
  while (started) {
    if (flag->load(std::memory_order_acquire)) {
      reply = std::unexpected(error_of(codes::kPermissionDenied, texts::kRevoked));
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + service.timings().reply_slice;
    auto outcome = channel->state.wait_until([](const ReplyChannel::State& state) { return state.worker_done; },
                                             deadline, [](ReplyChannel::State& state, bool done) {
                                               using Outcome = std::optional<std::optional<wire::AppReply>>;
                                               return done ? Outcome(std::move(state.reply)) : Outcome();
                                             });
    if (!outcome) break;            // a poisoned channel: the worker failed
    if (!*outcome) continue;        // the slice ran out
    if (**outcome) reply = std::move(***outcome);
    break;
  }
  unregister_flag(service, client_id, flag);
  return reply;
}

// Whether the connection is still its own (not let go by the accept loop); afterwards the loop never
// touches its descriptor, which may then be closed.
bool settle(PendingConnection& pending) {
  return pending.state.with_locked([](PendingConnection::State& state) {
    state.settled = true;
    return !state.evicted;
  });
}

// The answer of a service with every session in use (kFourSessions), or to a connection let go while
// waiting for its line (kBusy); the client may try again shortly.
ApplicationError busy_error(std::string_view message) {
  ApplicationError busy = error_of(codes::kRateLimited, message);
  busy.retryable = true;
  busy.retry_after_ms = 3000;
  return busy;
}

// Takes one of the session places; false when all are in use.
bool take_session(McpService::Shared& shared) {
  unsigned sessions = shared.active_sessions.load(std::memory_order_acquire);
  while (sessions < kSessionCap) {
    if (shared.active_sessions.compare_exchange_weak(sessions, sessions + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// The connection's one request, once its line came in time and its client proved its secret; a refusal
// before that takes no session.
wire::AppReply answer_line(const Host& host, McpService::Shared& shared, const wire::Line& line) {
  auto request = wire::decode_request(line);
  if (!request) return std::unexpected(request.error());
  if (auto refused = authentication_refusal(host, *request)) return std::unexpected(std::move(*refused));
  if (!take_session(shared)) return std::unexpected(busy_error(texts::kFourSessions));
  wire::AppReply reply = std::unexpected(error_of(codes::kInternalError, texts::kCouldNotComplete));
  try {
    reply = serve_request(host, std::move(*request));
  } catch (...) {
    // Out of memory or a thread that could not be made: the request could not be completed.
  }
  shared.active_sessions.fetch_sub(1, std::memory_order_acq_rel);
  return reply;
}

void handle_ipc_connection(Fd connection, Host host, std::shared_ptr<PendingConnection> pending) {
  std::shared_ptr<McpService::Shared> shared = host.service->shared();
  wire::Line line;
  const auto deadline = std::chrono::steady_clock::now() + host.service->timings().first_line_timeout;
  const bool read = read_request_line(connection.get(), deadline, line, *pending);
  if (settle(*pending) && read && !wire::is_silent_line(line)) {
    wire::AppReply reply = std::unexpected(error_of(codes::kInternalError, texts::kCouldNotComplete));
    try {
      reply = answer_line(host, *shared, line);
    } catch (...) {
      // Out of memory: the request could not be completed.
    }
    write_reply(connection.get(), reply);
  }
  connection.reset();
  shared->pending_connections.fetch_sub(1, std::memory_order_acq_rel);
}

bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::geteuid();
}

// Path, folder and stale-socket checks, then bind; the listening socket or the failure text.
Result<Fd> bind_socket(const base::Environment& environment, std::filesystem::path& bound) {
  const auto& home = environment.find("HOME");
  // Without an override or a runtime folder the socket is found only through the pointer: links at its
  // names are refused before a folder is made for the socket.
  if (home && !environment.find("CORVALUNE_MCP_SOCKET") && !wire::runtime_socket_path(environment)) {
    if (auto refused = wire::pointer_link_refusal(*home)) return fail(uncoded, std::move(*refused));
  }
  const auto path_text = wire::listening_socket_path(environment);
  if (!path_text) {
    if (!home) return fail(uncoded, std::string(texts::kResolvePath));
    return fail(uncoded, std::string(texts::kCreateDirectory) + path_text.error().text());
  }
  if (!home) return fail(uncoded, std::string(texts::kResolveUser));
  struct stat home_info {};
  if (::stat(home->c_str(), &home_info) != 0)
    return fail(uncoded, std::string(texts::kInspectHome) + base::errno_text(errno));
  const uid_t owner = home_info.st_uid;
  const std::filesystem::path path(*path_text);
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || path == parent || !path.has_filename()) return fail(uncoded, std::string(texts::kNoParent));
  std::error_code created;
  std::filesystem::create_directories(parent, created);
  if (created) return fail(uncoded, std::string(texts::kCreateDirectory) + created.message());
  struct stat folder {};
  if (::lstat(parent.c_str(), &folder) != 0) return fail(uncoded, std::string(texts::kInspectDirectory) + base::errno_text(errno));
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != owner) return fail(uncoded, std::string(texts::kNotOwnerDirectory));
  if (::chmod(parent.c_str(), 0700) != 0) return fail(uncoded, std::string(texts::kProtectDirectory) + base::errno_text(errno));
  // Whatever is at the path itself, a link included (even one that leads nowhere): only the owner's own
  // leftover socket is replaced.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    const std::string_view held = S_ISLNK(existing.st_mode)    ? texts::kSocketIsLink
                                  : !S_ISSOCK(existing.st_mode) ? texts::kSocketIsNotSocket
                                  : existing.st_uid != owner    ? texts::kSocketOfAnotherUser
                                                                : std::string_view();
    if (!held.empty())
      return fail(uncoded, fmt::format("{} {}", texts::kNotOwnerSocket, fmt::format(fmt::runtime(held), path.string())));
    if (::unlink(path.c_str()) != 0) return fail(uncoded, std::string(texts::kReplaceStale) + base::errno_text(errno));
  } else if (errno != ENOENT) {
    return fail(uncoded, std::string(texts::kInspectStale) + base::errno_text(errno));
  }
  Fd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listening.get() < 0) return fail(uncoded, std::string(texts::kBind) + base::errno_text(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return fail(uncoded, std::string(texts::kBind) + base::errno_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.data(), text.size());
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening.get(), SOMAXCONN) != 0) {
    return fail(uncoded, std::string(texts::kBind) + base::errno_text(errno));
  }
  if (::fcntl(listening.get(), F_SETFL, ::fcntl(listening.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return fail(uncoded, std::string(texts::kConfigure) + base::errno_text(errno));
  }
  if (::chmod(path.c_str(), 0600) != 0) return fail(uncoded, std::string(texts::kProtectSocket) + base::errno_text(errno));
  // The pointer is how a server finds a socket outside the runtime folder; inside it, only a help for a
  // server started without XDG_RUNTIME_DIR.
  if (auto pointed = wire::write_pointer(environment, text);
      !pointed && text != wire::runtime_socket_path(environment)) {
    ::unlink(path.c_str());
    return fail(std::move(pointed).error());
  }
  bound = path;
  return listening;
}

bool is_current(const McpService::Shared& shared, std::uint64_t generation) {
  return shared.running.load(std::memory_order_acquire) &&
         shared.generation.load(std::memory_order_acquire) == generation;
}

// Told the service is busy, on the listener's own thread, without waiting for a peer that reads nothing.
void refuse_busy(int fd) {
  const std::string bytes = wire::encode_response(std::unexpected(busy_error(texts::kBusy)));
  static_cast<void>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
}

// Whether bytes of the peer wait to be read.
bool has_bytes(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The connections still waiting for their request line, oldest first.
class PendingConnections {
 public:
  // Room for one more: the settled ones are forgotten, and when all places are still taken the oldest
  // that has sent nothing is told the service is busy and let go (its reader wakes at once and closes
  // it). A connection whose bytes have come keeps its place and is served in turn; when every place is
  // held by one, false: the new connection is the one told the service is busy.
  bool make_room() {
    std::erase_if(waiting_, [](const std::shared_ptr<PendingConnection>& pending) {
      return pending->state.with_locked_const([](const PendingConnection::State& state) { return state.settled; });
    });
    if (waiting_.size() < kPendingCap) return true;
    for (auto candidate = waiting_.begin(); candidate != waiting_.end(); ++candidate) {
      const bool let_go = (*candidate)->state.with_locked([](PendingConnection::State& state) {
        if (state.settled) return true;  // gone meanwhile: its place is free
        if (state.heard || has_bytes(state.fd)) return false;
        state.evicted = true;
        refuse_busy(state.fd);
        ::shutdown(state.fd, SHUT_RDWR);
        return true;
      });
      if (let_go) {
        waiting_.erase(candidate);
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<PendingConnection> add(int fd) {
    auto pending = std::make_shared<PendingConnection>();
    pending->state.with_locked([fd](PendingConnection::State& state) { state.fd = fd; });
    waiting_.push_back(pending);
    return pending;
  }

 private:
  std::deque<std::shared_ptr<PendingConnection>> waiting_;
};

// Sleeps until `fd` (when not -1) is readable, the wake descriptor is, or `timeout_ms` passes (-1: no end).
void wait_for(const base::WakeFd* wake, int fd, int timeout_ms) {
  std::array<pollfd, 2> waits{{{.fd = fd, .events = POLLIN, .revents = 0},
                               {.fd = wake ? wake->fd() : -1, .events = POLLIN, .revents = 0}}};
  static_cast<void>(::poll(waits.data(), waits.size(), timeout_ms));
  if (wake && (waits[1].revents & POLLIN) != 0) wake->drain();
}

// The accept loop; the failure text, or none when it ended because it was stopped or superseded.
std::optional<std::string> accept_loop(const Host& host, McpService::Shared& shared, std::uint64_t generation,
                                       const Fd& listening, const base::WakeFd* wake) {
  PendingConnections pending;
  const int rest_ms = static_cast<int>(host.service->timings().accept_poll.count());
  while (is_current(shared, generation)) {
    Fd connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      if (errno == EINTR) continue;
      if (base::accept_short_of_resources(errno)) {
        // Short of descriptors or memory: the connection stays queued and the socket readable, so the
        // listener rests one poll interval (woken early only by its stop) rather than spinning or giving
        // the service up, and tries again.
        wait_for(wake, -1, rest_ms);
        continue;
      }
      if (errno == EAGAIN) {
        // Asleep until the next connection or the end of this generation; without a wake descriptor it
        // looks at its generation every poll interval.
        wait_for(wake, listening.get(), base::WakeFd::poll_timeout(wake, rest_ms));
        continue;
      }
      return std::string(texts::kAccept) + base::errno_text(errno);
    }
    if (!is_current(shared, generation)) break;
    // Accepted sockets do not inherit O_NONBLOCK on Linux; the request line is read with its own deadline.
    if (!peer_is_this_user(connection.get())) continue;
    const auto receive = host.service->timings().receive_timeout;
    const timeval limit{.tv_sec = static_cast<time_t>(receive.count() / 1000),
                        .tv_usec = static_cast<suseconds_t>((receive.count() % 1000) * 1000)};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // A session is taken only once the request line came and its client proved its secret.
    if (!pending.make_room()) {
      refuse_busy(connection.get());
      continue;
    }
    auto waiting = pending.add(connection.get());
    shared.pending_connections.fetch_add(1, std::memory_order_acq_rel);
    auto held = std::make_shared<Fd>(std::move(connection));
    if (!host.service->request_threads().run(
            [held, host, waiting] { handle_ipc_connection(std::move(*held), host, waiting); })) {
      static_cast<void>(settle(*waiting));  // the connection closes unserved
      shared.pending_connections.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  return std::nullopt;
}

// Makes the listener's wake descriptor the one whoever ends its generation wakes, for as long as it lives.
class ListenerWake {
 public:
  ListenerWake(McpService::Shared& shared, std::stop_token stop)
      : shared_(shared), wake_(base::WakeFd::make(std::move(stop))) {
    if (!wake_) return;
    // Set before the loop first looks at its generation: a stop after that look finds it here.
    shared_.listener_wake.with_locked([&](std::shared_ptr<base::WakeFd>& slot) { slot = wake_; });
  }
  ~ListenerWake() {
    if (!wake_) return;
    base::ignore_failure(shared_.listener_wake.try_with_locked([&](std::shared_ptr<base::WakeFd>& slot) {
      if (slot == wake_) slot.reset();
    }),
                         "a poisoned slot keeps a descriptor nobody polls; waking it harms nothing");
  }
  ListenerWake(const ListenerWake&) = delete;
  ListenerWake& operator=(const ListenerWake&) = delete;
  const base::WakeFd* get() const { return wake_.get(); }

 private:
  McpService::Shared& shared_;
  std::shared_ptr<base::WakeFd> wake_;
};

void run_socket_listener(const Host& host, std::uint64_t generation, std::stop_token stop) {
  McpService::Shared& shared = *host.service->shared();
  const ListenerWake wake(shared, std::move(stop));
  std::optional<std::string> failure;
  std::filesystem::path bound;
  const base::Environment none;
  auto listening = bind_socket(host.environment ? *host.environment : none, bound);
  if (!listening) {
    failure = listening.error().text();
  } else {
    shared.socket_path.with_locked([&](auto& path) { path = bound; });
    shared.bound_generation.store(generation, std::memory_order_release);
    shared.listener_changed();
    failure = accept_loop(host, shared, generation, *listening, wake.get());
    listening->reset();
    if (!failure && (shared.generation.load(std::memory_order_acquire) == generation ||
                     !shared.running.load(std::memory_order_acquire))) {
      ::unlink(bound.c_str());
    }
  }
  if (shared.generation.load(std::memory_order_acquire) == generation) {
    shared.running.store(false, std::memory_order_release);
    shared.listener_changed();
    if (failure) {
      shared.last_error.with_locked([&](auto& error) { error = failure; });
    }
  }
}

}  // namespace

Result<void> spawn_listener(const Host& host) {
  McpService& service = *host.service;
  McpService::Shared& shared = *service.shared();
  if (shared.running.exchange(true, std::memory_order_acq_rel)) return ok();
  shared.last_error.with_locked([](auto& error) { error.reset(); });
  const std::uint64_t generation = shared.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  join_listeners(service);
  auto started = service.listener_threads().spawn(
      "corvalune-mcp-listener",
      [host, generation](std::stop_token stop) { run_socket_listener(host, generation, std::move(stop)); });
  if (!started) {
    shared.running.store(false, std::memory_order_release);
    shared.listener_changed();
    return fail(uncoded, std::string(texts::kStartListener) + started.error().text());
  }
  return ok();
}

void join_listeners(McpService& service) {
  // A listener ends on its own once its generation moved on or the service stopped.
  service.listener_threads().join_all();
}

}  // namespace corvalune::mcp
