#include "shell/web_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include <fcntl.h>
#include <fmt/format.h>

#include "base/accept_shortage.h"
#include "base/thread.h"

namespace corvalune::shell::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Limits that keep one misbehaving client from exhausting the process.
// HTTP connections open at once, and page bridges open at once (each counted on its own: a bridge's
// connection left the HTTP ones when it was upgraded).
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kMaxBridges = 256;
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;
constexpr std::uint64_t kMaxBodyBytes = 64 * 1024;         // shell endpoints take small JSON bodies
constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;   // a command's arguments
constexpr auto kRequestTimeout = 30s;
// A connection that has not sent a whole request head by then is closed: a browser sends it at once.
constexpr auto kRequestHeadTimeout = 5s;
// Connections that have not shown the token yet; when they are all taken, the oldest one gives way to a
// new connection, so holding them open cannot lock the pages out.
constexpr std::size_t kMaxUnproven = 64;
// How long the listener waits before it takes connections again after the system ran short of descriptors.
constexpr auto kAcceptRest = 250ms;

class BridgeSession;
class HttpSession;

}  // namespace

struct WebServer::Impl {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_rest;  // the listener's rest after a shortage
  std::uint16_t port = 0;
  ServerHooks hooks;
  std::atomic<bool> stopped{false};
  // I/O thread only from here on.
  bool stopping = false;  // set by the last task: no hook runs once it is true
  ConnectionId next_connection = 1;
  std::size_t open_sessions = 0;
  std::map<ConnectionId, std::weak_ptr<BridgeSession>> bridges;
  // Every bridge session alive, closing ones included: their outboxes count towards the total.
  std::set<BridgeSession*> live_bridges;
  OutboxLimits limits;
  std::size_t outbox_bytes = 0;              // the sum of every live session's outbox
  std::atomic<std::size_t> queued_bytes{0};  // its copy for other threads
  // Connections that have not shown the token yet, oldest first (entries of ended ones are skipped).
  std::deque<std::weak_ptr<HttpSession>> unproven;
  std::size_t unproven_count = 0;
  std::optional<base::NamedThread> thread;

  ~Impl() {
    thread.reset();
    accept_rest.reset();
    acceptor.reset();
    // Destroys the handlers still queued, and with them the sessions they own.
    io.reset();
  }

  void accept();
  void drop_oldest_unproven();
  // Before a new bridge opens with every place taken: the bridge whose page spoke last the longest ago
  // is closed, saying why, so a new page (a main page among them) is never left without an answer.
  void make_room_for_bridge();
  // Drops the pages with the largest outboxes until the total fits its bound again.
  void shed_outboxes();
  void count_outbox(std::size_t added, std::size_t removed) {
    outbox_bytes = outbox_bytes + added - removed;
    queued_bytes.store(outbox_bytes, std::memory_order_relaxed);
  }
};

namespace {

// One open bridge connection: reads frames into the on_message hook, writes queued frames in order.
class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
 public:
  BridgeSession(tcp::socket socket, WebServer::Impl* server, ConnectionId id, std::string window_id)
      : ws_(std::move(socket)), server_(server), id_(id), window_id_(std::move(window_id)) {
    ++server_->open_sessions;
    server_->live_bridges.insert(this);
  }
  ~BridgeSession() {
    server_->count_outbox(0, outbox_bytes_);
    server_->live_bridges.erase(this);
    --server_->open_sessions;
  }

  std::size_t outbox_bytes() const { return outbox_bytes_; }
  bool leaving() const { return leaving_; }
  std::chrono::steady_clock::time_point last_active() const { return last_active_; }

  // Closes the bridge to make room for a newer page; the page is told why in the close frame.
  void make_way() {
    leaving_ = true;
    close(WebServer::kTooManyPages, std::string(WebServer::kTooManyPagesText));
  }

  void accept(http::request<http::string_body> request) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxFrameBytes);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  void send(std::string text) {
    if (closing_) return;
    if (outbox_bytes_ + text.size() > server_->limits.per_connection) {
      shed();
      return;
    }
    outbox_bytes_ += text.size();
    server_->count_outbox(text.size(), 0);
    outbox_.push_back(std::move(text));
    if (!writing_) write_next();
    if (server_->outbox_bytes > server_->limits.total) server_->shed_outboxes();
  }

  // A page that stopped reading: its queued frames go at once and the socket is reset, since a close
  // handshake would wait behind the very writes it does not read. The read side then reports the end.
  void shed() {
    closing_ = true;
    // The frame being written stays until its handler runs; it no longer counts.
    const std::size_t kept = writing_ ? outbox_.front().size() : 0;
    server_->count_outbox(0, outbox_bytes_);
    outbox_bytes_ = 0;
    if (writing_) {
      outbox_.erase(outbox_.begin() + 1, outbox_.end());
      in_flight_uncounted_ = kept;
    } else {
      outbox_.clear();
    }
    outbox_.shrink_to_fit();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);  // the kernel's copy goes too
    socket.close(ignored);
  }

  void close(std::uint16_t code, std::string reason = {}) {
    if (closing_) return;
    closing_ = true;
    close_code_ = code;
    close_text_ = std::move(reason);
    if (!writing_) start_close();
  }

  // At shutdown: no handshake, the socket just goes.
  void drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec || server_->stopping) return;
    server_->bridges[id_] = weak_from_this();
    if (!server_->hooks.on_open(id_, window_id_)) {
      close(WebServer::kWindowClosed);
    }
    read();
  }

  void read() {
    ws_.async_read(buffer_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (server_->stopping) return;
    if (ec) {
      server_->bridges.erase(id_);
      server_->hooks.on_close(id_);
      return;
    }
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      close(websocket::close_code::bad_payload);
    } else if (!closing_) {
      last_active_ = std::chrono::steady_clock::now();
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      server_->hooks.on_message(id_, std::move(text));
    } else {
      buffer_.consume(buffer_.size());
    }
    read();
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    writing_ = false;
    if (in_flight_uncounted_ == 0) {
      outbox_bytes_ -= outbox_.front().size();
      server_->count_outbox(0, outbox_.front().size());
    }
    in_flight_uncounted_ = 0;
    outbox_.pop_front();
    if (ec || server_->stopping) return;  // the read side notices the broken connection
    if (closing_) {
      start_close();
    } else if (!outbox_.empty()) {
      write_next();
    }
  }

  void start_close() {
    websocket::close_reason reason(close_code_);
    // The protocol allows 123 bytes of reason; a cut inside a character would make the frame invalid.
    std::string_view text = close_text_;
    if (text.size() > 123) {
      text = text.substr(0, 123);
      while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.remove_suffix(1);
      if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.remove_suffix(1);
    }
    reason.reason = std::string(text);
    ws_.async_close(reason, [self = shared_from_this()](beast::error_code) {});
  }

  websocket::stream<beast::tcp_stream> ws_;
  WebServer::Impl* server_;
  ConnectionId id_;
  std::string window_id_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  std::size_t outbox_bytes_ = 0;
  std::size_t in_flight_uncounted_ = 0;  // a shed session's frame still in the write
  bool writing_ = false;
  bool closing_ = false;
  bool leaving_ = false;  // closed to make room for a newer page
  std::chrono::steady_clock::time_point last_active_ = std::chrono::steady_clock::now();
  std::uint16_t close_code_ = websocket::close_code::normal;
  std::string close_text_;
};

std::string field(const http::request<http::string_body>& request, http::field name) {
  auto found = request.find(name);
  return found == request.end() ? std::string() : std::string(found->value());
}

// One HTTP connection: requests in turn, until it closes, fails or becomes a bridge.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, WebServer::Impl* server) : stream_(std::move(socket)), server_(server) {
    ++server_->open_sessions;
    ++server_->unproven_count;
  }
  ~HttpSession() {
    --server_->open_sessions;
    if (!proven_) --server_->unproven_count;
  }

  bool proven() const { return proven_; }

  // Closes the socket; the pending read ends and the session goes with it.
  void drop() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  void read() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_after(kRequestHeadTimeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_header(ec);
    });
  }

 private:
  void on_header(beast::error_code ec) {
    if (ec || server_->stopping) return;  // closed, timed out or malformed: the socket goes with us
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code read_ec, std::size_t) { self->on_read(read_ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec || server_->stopping) return;  // closed, timed out or malformed: the socket goes with us
    auto request = parser_->release();
    HttpRequest plain{
        .method = std::string(request.method_string()),
        .target = std::string(request.target()),
        .host = field(request, http::field::host),
        .origin = field(request, http::field::origin),
        .cookie = field(request, http::field::cookie),
        .authorization = field(request, http::field::authorization),
        .body = request.body(),
        .websocket_upgrade = websocket::is_upgrade(request),
    };
    if (!proven_ && server_->hooks.authenticated && server_->hooks.authenticated(plain)) {
      proven_ = true;
      --server_->unproven_count;
    }
    Route route = server_->hooks.route(plain);
    if (auto* upgrade = std::get_if<UpgradeTo>(&route); upgrade && plain.websocket_upgrade) {
      stream_.expires_never();
      server_->make_room_for_bridge();
      auto bridge = std::make_shared<BridgeSession>(
          stream_.release_socket(), server_, server_->next_connection++, std::move(upgrade->window_id));
      bridge->accept(std::move(request));
      return;
    }
    HttpResponse reply = std::holds_alternative<HttpResponse>(route)
                             ? std::get<HttpResponse>(std::move(route))
                             : HttpResponse{400, {}, {}};
    const bool keep_alive = request.keep_alive() && reply.status < 400;
    write(std::move(reply), keep_alive);
  }

  void write(HttpResponse reply, bool keep_alive) {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    response->result(static_cast<unsigned>(reply.status));
    for (auto& [name, value] : reply.headers) response->set(name, value);
    response->body() = std::move(reply.body);
    response->keep_alive(keep_alive);
    response->prepare_payload();
    stream_.expires_after(kRequestTimeout);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (ec || self->server_->stopping) return;
                        if (!response->keep_alive()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  beast::tcp_stream stream_;
  WebServer::Impl* server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool proven_ = false;
};

}  // namespace

void WebServer::Impl::accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    // A failed accept carries the system's error number (compared as a number: comparing asio's error
    // code with a standard condition trips the sanitizer's type check on this Boost).
    if (ec && base::accept_short_of_resources(ec.value())) {
      // Accepting again at once would fail again at once: the listener rests on a timer instead, while
      // the I/O thread goes on serving the open connections (and a stop).
      accept_rest->expires_after(kAcceptRest);
      accept_rest->async_wait([this](beast::error_code waited) {
        if (!waited && !stopping) accept();
      });
      return;
    }
    if (!ec) {
      // A started program never inherits a connection: it would keep it open after we close it.
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      // Each answer goes out as soon as it is written: with Nagle's algorithm an answer of a few frames
      // waited on the page's delayed acknowledgement, some 40 ms per command answer larger than a segment.
      beast::error_code no_delay;
      socket.set_option(tcp::no_delay(true), no_delay);
      // Full of unproven connections: the oldest gives way. Its slot frees once its read has ended.
      while (!unproven.empty()) {  // forget the front entries that ended or showed the token
        auto front = unproven.front().lock();
        if (front && !front->proven()) break;
        unproven.pop_front();
      }
      // The bridges have a budget of their own (make_room_for_bridge): only HTTP connections count here.
      const std::size_t http_sessions = open_sessions - live_bridges.size();
      if (unproven_count >= kMaxUnproven || http_sessions >= kMaxConnections) drop_oldest_unproven();
      // One over the budget is let in while a dropped connection's slot is still being freed.
      if (http_sessions > kMaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        auto session = std::make_shared<HttpSession>(std::move(socket), this);
        unproven.push_back(session);
        session->read();
      }
    }
    accept();
  });
}

void WebServer::Impl::drop_oldest_unproven() {
  while (!unproven.empty()) {
    auto session = unproven.front().lock();
    unproven.pop_front();
    if (session && !session->proven()) {
      session->drop();
      return;
    }
  }
}

void WebServer::Impl::make_room_for_bridge() {
  std::size_t staying = 0;
  for (BridgeSession* session : live_bridges) staying += session->leaving() ? 0 : 1;
  while (staying >= kMaxBridges) {
    BridgeSession* quietest = nullptr;
    for (BridgeSession* session : live_bridges) {
      if (session->leaving()) continue;
      if (!quietest || session->last_active() < quietest->last_active()) quietest = session;
    }
    if (!quietest) return;
    quietest->make_way();
    --staying;
  }
}

void WebServer::Impl::shed_outboxes() {
  while (outbox_bytes > limits.total) {
    // The largest outbox is above the average, so above every page's even share of the bound.
    BridgeSession* largest = nullptr;
    for (BridgeSession* session : live_bridges) {
      if (!largest || session->outbox_bytes() > largest->outbox_bytes()) largest = session;
    }
    if (!largest || largest->outbox_bytes() == 0) return;
    largest->shed();
  }
}

WebServer::WebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebServer::~WebServer() {
  stop();
}

Result<std::shared_ptr<WebServer>> WebServer::bind(std::uint16_t port, OutboxLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  beast::error_code ec;
  tcp::acceptor acceptor(*impl->io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("the web shell cannot listen on 127.0.0.1:{}: {}", port, ec.message()));
  impl->port = acceptor.local_endpoint(ec).port();
  if (ec) return fail(fmt::format("the web shell cannot read its port: {}", ec.message()));
  impl->acceptor.emplace(std::move(acceptor));
  impl->accept_rest.emplace(*impl->io);
  return std::shared_ptr<WebServer>(new WebServer(std::move(impl)));
}

std::uint16_t WebServer::port() const {
  return impl_->port;
}

std::size_t WebServer::queued_bytes() const {
  return impl_->queued_bytes.load(std::memory_order_relaxed);
}

Result<void> WebServer::start(ServerHooks hooks) {
  if (impl_->thread || impl_->stopped) return fail("the web shell's listener was already started");
  impl_->hooks = std::move(hooks);
  Impl* impl = impl_.get();
  asio::post(*impl->io, [impl] { impl->accept(); });
  impl->thread.emplace("corvalune-web", [impl](std::stop_token) {
    auto work = asio::make_work_guard(*impl->io);
    for (;;) {
      try {
        impl->io->run();
        return;
      } catch (const std::exception& error) {
        // One failed handler must not take the listener down with it.
        std::fprintf(stderr, "[shell] web listener handler failed: %s\n", error.what());
      }
    }
  });
  return ok();
}

void WebServer::send(ConnectionId connection, std::string text) {
  if (impl_->stopped) return;
  Impl* impl = impl_.get();
  asio::post(*impl->io, [impl, connection, text = std::move(text)]() mutable {
    auto found = impl->bridges.find(connection);
    if (found == impl->bridges.end()) return;
    if (auto session = found->second.lock()) session->send(std::move(text));
  });
}

void WebServer::close(ConnectionId connection, std::uint16_t code, std::string reason) {
  if (impl_->stopped) return;
  Impl* impl = impl_.get();
  asio::post(*impl->io, [impl, connection, code, reason = std::move(reason)]() mutable {
    auto found = impl->bridges.find(connection);
    if (found == impl->bridges.end()) return;
    auto session = found->second.lock();
    impl->bridges.erase(found);
    if (session) session->close(code, std::move(reason));
  });
}

void WebServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  if (!impl_->thread) return;
  Impl* impl = impl_.get();
  asio::post(*impl->io, [impl] {
    impl->stopping = true;
    beast::error_code ignored;
    impl->acceptor->close(ignored);
    impl->accept_rest->cancel();
    for (auto& [id, weak] : impl->bridges) {
      if (auto session = weak.lock()) session->drop();
    }
    impl->bridges.clear();
    impl->io->stop();
  });
  impl->thread->join();
}

}  // namespace corvalune::shell::web
