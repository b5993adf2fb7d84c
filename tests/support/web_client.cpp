/*
 * Talks HTTP and WebSocket to a server on the loopback address, hiding asynchronous Beast calls
 * behind blocking functions. An HTTP request runs an I/O context of its own until its chain of
 * connect, write and read is over. The WebSocket client has no thread: its handlers run only while
 * one of its methods pumps the shared context, and a read that starts itself again queues arriving
 * frames for a later call to fetch.
 */
#include "support/web_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <deque>
#include <functional>

#include <fmt/format.h>

namespace corvalune::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kIoDeadline = 10s;

tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address_v4("127.0.0.1"), port};
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Sets the request's fields; Host defaults to the listener and an empty value removes a field.
template <class Fields>
void apply_headers(Fields& fields, std::uint16_t port, const Headers& headers) {
  // The default goes in first so that the caller's fields can replace it: a Host of "example"
  // overwrites it, and an empty Host erases it.
  fields.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  for (const auto& [name, value] : headers) {
    if (value.empty()) {
      fields.erase(name);
    } else {
      fields.set(name, value);
    }
  }
}

}  // namespace

HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const Headers& headers, std::string_view body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::string_body> request;
  request.method_string(std::string(method));
  request.target(std::string(target));
  request.version(11);
  request.keep_alive(false);
  apply_headers(request, port, headers);
  if (!body.empty()) {
    // Set after the caller's headers, so a request with a body goes out as JSON whatever
    // Content-Type they gave.
    request.set(http::field::content_type, "application/json");
    request.body() = std::string(body);
  }
  request.prepare_payload();
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  HttpReply reply;
  // One deadline covers the whole exchange, as it is not renewed between the steps. When it
  // expires, the pending step ends with an error and run() below can return.
  stream.expires_after(kIoDeadline);
  stream.async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, request, [&](beast::error_code write_ec, std::size_t) {
      if (write_ec) return;
      http::async_read(stream, buffer, response, [&](beast::error_code read_ec, std::size_t) {
        if (read_ec) return;
        // Reached only after the whole answer was read, so a failure at an earlier step leaves the
        // status at 0. A repeated header keeps its last value.
        reply.status = static_cast<int>(response.result_int());
        for (const auto& field : response)
          reply.headers[lower(std::string(field.name_string()))] = std::string(field.value());
        reply.body = response.body();
      });
    });
  });
  io.run();
  return reply;
}

struct BridgeClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  std::deque<std::string> frames;
  bool closed = false;
  std::uint16_t close_code = 0;

  // Runs the I/O until `done` holds or the deadline passes.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      // A context that ran out of work stays stopped and would return at once, without running
      // handlers added since.
      if (io.stopped()) io.restart();
      // Runs one handler at most, so `done` is checked again after each, and waits no longer than
      // the time left.
      io.run_one_for(until - now);
    }
    return true;
  }

  // Keeps one read outstanding: its handler queues the frame, empties the buffer and starts the
  // next read. An error ends the loop, and the code stays 0 when no close frame came.
  void read() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        closed = true;
        close_code = ws.reason().code;
        return;
      }
      frames.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      read();
    });
  }
};

BridgeClient::BridgeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeClient::~BridgeClient() {
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

std::expected<std::unique_ptr<BridgeClient>, int> BridgeClient::connect(std::uint16_t port,
                                                                        std::string_view target,
                                                                        const Headers& headers) {
  auto impl = std::make_unique<Impl>();
  std::string host = fmt::format("127.0.0.1:{}", port);
  for (const auto& [name, value] : headers) {
    if (lower(name) == "host") host = value;
  }
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) {
      if (lower(name) != "host") request.set(name, value);
    }
  }));
  websocket::response_type response;
  bool finished = false;
  beast::error_code result;
  auto& lowest = beast::get_lowest_layer(impl->ws);
  lowest.expires_after(kIoDeadline);
  lowest.async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      finished = true;
      return;
    }
    impl->ws.async_handshake(response, host, std::string(target), [&](beast::error_code handshake_ec) {
      result = handshake_ec;
      finished = true;
    });
  });
  if (!impl->pump([&] { return finished; }, kIoDeadline) || result) {
    return std::unexpected(static_cast<int>(response.result_int()));
  }
  // The limit was meant for connecting and the handshake; left in place, it would later end a
  // connection still in use.
  lowest.expires_never();
  impl->read();
  return std::unique_ptr<BridgeClient>(new BridgeClient(std::move(impl)));
}

void BridgeClient::send(std::string_view text) {
  // Owned by the handler, which may outlive this call when the deadline passes first.
  auto frame = std::make_shared<std::string>(text);
  auto written = std::make_shared<bool>(false);
  impl_->ws.text(true);
  impl_->ws.async_write(asio::buffer(*frame),
                        [frame, written](beast::error_code, std::size_t) { *written = true; });
  // Pumping may also run the read's handler, so frames that arrive during a send are queued for
  // receive().
  impl_->pump([&] { return *written; }, kIoDeadline);
}

std::optional<std::string> BridgeClient::receive(std::chrono::milliseconds deadline) {
  impl_->pump([&] { return !impl_->frames.empty() || impl_->closed; }, deadline);
  // The queue decides, not `closed`: after frames a and b and then a close, two calls return a and
  // b, and a third returns nothing without waiting.
  if (impl_->frames.empty()) return std::nullopt;
  std::string frame = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return frame;
}

std::optional<std::uint16_t> BridgeClient::wait_closed(std::chrono::milliseconds deadline) {
  if (!impl_->pump([&] { return impl_->closed; }, deadline)) return std::nullopt;
  return impl_->close_code;
}

}  // namespace corvalune::testing
