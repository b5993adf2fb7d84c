#pragma once
// One HTTP/1.1 request as the tests' fake servers read it: the head up to its blank line, then the
// number of body bytes its Content-Length names.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::testing {

struct HttpRequest {
  std::string method;
  std::string target;   // as sent, with its query
  std::string headers;  // the header lines after the request line, as sent
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  std::string query() const {
    const auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
  }
};

// Reads through `read` (fills at most `size` bytes, returns how many; zero or less: the client left);
// none when the client left before the request was whole or its request line is not one.
std::optional<HttpRequest> read_http_request(const std::function<long(char* into, std::size_t size)>& read);

// The reason phrase of a status line the fakes send ("Status" for one they never send).
std::string_view reason_phrase(int status);

}  // namespace corvalune::testing
