#pragma once
// A small HTTP client over libcurl: blocking requests with a connection and a whole-request time-out, and
// a streamed request whose body arrives line by line to a caller that waits for it in short slices, so it
// can stop on its own cancellation or deadline at any moment, also before the first reply bytes.
//
// Requests follow redirects only when they allow some, speak HTTP(S) only (redirects too), and loopback
// addresses never go through a proxy.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvalune::base::http {

// The error of a request whose client could not be made (libcurl could not set up a handle).
inline constexpr std::string_view kNoClient = "could not create an HTTP client";

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as the request body with `content_type` when present.
  std::optional<std::string> body;
  std::string content_type = "application/json";
  // Further header lines, each "Name: value" ("Accept: application/json").
  std::vector<std::string> headers;
  // Zero means no limit of our own.
  std::chrono::milliseconds connect_timeout{0};
  // Bounds everything from connecting to the last body byte; zero means no limit of our own.
  std::chrono::milliseconds total_timeout{0};
  // A body longer than this ends the transfer with a read error; zero means no cap.
  std::size_t max_body_bytes = 0;
  // A LineStream line longer than this (without its line end) ends the stream with an error; zero means
  // no cap.
  std::size_t max_line_bytes = 0;
  // Redirects followed before the reply counts as failed; zero: a redirect is itself the reply.
  long max_redirects = 0;
  // A stop request ends the transfer within moments, with libcurl's "callback aborted" error.
  std::stop_token stop;
  // When set, the only certificate authority (PEM file) that https peers are verified against, in place
  // of the system's store (tests with their own CA).
  std::string ca_file;
};

struct Response {
  int status = 0;
  // The server's reason phrase, or the standard one when the server sent none.
  std::string reason;
  std::string body;
  // The final reply's header fields in arrival order (name as sent, value trimmed).
  std::vector<std::pair<std::string, std::string>> headers;
  // Set when the reply's head arrived but its body could not be read to the end (time-out, dropped
  // connection, over the cap); `body` then holds what arrived.
  std::optional<std::string> read_error;
  // The read error is the body passing `max_body_bytes`.
  bool over_cap = false;

  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found".
  std::string status_text() const;
  // The value of the last header field called `name` (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Takes a reply's body as it arrives instead of collecting it in Response::body.
struct BodyReader {
  // The final reply's head (no body yet), after followed redirects and interim replies; false ends the
  // transfer before its body.
  std::function<bool(const Response& head)> on_head;
  // Each piece of the final reply's body in order; false ends the transfer.
  std::function<bool(std::string_view piece)> on_body;
};

// "404 Not Found", or the bare code without a reason.
std::string status_text(int status, std::string_view reason);

// Sends the request and reads the whole reply. Fails (with the transport's description) only when no
// reply head arrived: connection refused, time-out before the head, too many redirects, an invalid
// address.
Result<Response> send(const Request& request);

// One libcurl handle kept from one request to the next, so a series of requests to one server reuses its
// connection. One request at a time.
class Client {
 public:
  static Result<Client> create();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // As the free `send`; with a reader the body goes to it and Response::body stays empty.
  Result<Response> send(const Request& request, const BodyReader* reader = nullptr);

  struct Handle;

 private:
  explicit Client(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The standard reason phrase of a status code, empty for an unknown code.
std::string_view standard_reason(int status);

// A request whose reply body is read as lines (without their "\n" or "\r\n"). The transfer runs only
// while the caller waits in `next`; dropping the stream closes the connection at once.
class LineStream {
 public:
  enum class Kind {
    nothing,  // nothing arrived within the wait
    head,     // the reply's status and reason are known (`status`, `reason`); comes once, before any line
    line,     // one body line (`text`); a last line without a line end comes too
    end,      // the body ended normally
    error,    // the transfer failed (`text`: the description); nothing follows
  };
  struct Item {
    Kind kind = Kind::nothing;
    std::string text;
    int status = 0;
    std::string reason;
    // An error item: the body or one line passed its cap.
    bool over_cap = false;
  };

  // Prepares the transfer; fails only when the client cannot be made. Nothing is sent before `next`.
  static Result<std::unique_ptr<LineStream>> open(const Request& request);
  ~LineStream();
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  // Drives the transfer until an item is ready or `wait` has passed (then `nothing`). After `end` or
  // `error` it keeps answering that item.
  Item next(std::chrono::milliseconds wait);

  struct State;

 private:
  explicit LineStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvalune::base::http
