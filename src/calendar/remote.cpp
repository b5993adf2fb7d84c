#include "calendar/remote.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"

namespace corvalune::calendar {
namespace {

constexpr std::string_view kUserAgent = "Corvalune/0.1";

}  // namespace

Result<base::http::Response> send_request(const Remote& remote, base::http::Request request, std::size_t cap) {
  request.total_timeout = std::chrono::seconds(15);
  request.connect_timeout = std::chrono::seconds(15);
  request.max_redirects = 0;
  request.max_body_bytes = cap + 1;
  if (remote.endpoints.ca_file) request.ca_file = remote.endpoints.ca_file->string();
  request.headers.push_back(fmt::format("User-Agent: {}", kUserAgent));
  return base::http::send(request);
}

bool over_cap(const base::http::Response& response, std::size_t cap) {
  if (auto declared = response.header("Content-Length")) {
    const std::string_view text = base::trim(*declared);
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
      const unsigned long long length = std::strtoull(std::string(text).c_str(), nullptr, 10);
      if (length > cap) return true;
    }
  }
  return response.over_cap || response.body.size() > cap;
}

std::string http_status_text(int status) {
  const std::string_view reason = base::http::standard_reason(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

std::string decode_error_text(std::string_view error) {
  return fmt::format("decode response: {}", error);
}

}  // namespace corvalune::calendar
