#include "support/http_request.h"

#include <cstdlib>

namespace corvalune::testing {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// The Content-Length of the header lines, or zero.
std::size_t content_length(const std::string& headers) {
  for (std::size_t at = 0; at < headers.size();) {
    const auto end = headers.find("\r\n", at);
    const std::string line = lower(headers.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (line.starts_with("content-length:")) return std::strtoul(line.c_str() + 15, nullptr, 10);
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return 0;
}

}  // namespace

std::optional<HttpRequest> read_http_request(const std::function<long(char* into, std::size_t size)>& read) {
  std::string data;
  char buffer[4096];
  auto more = [&] {
    const long got = read(buffer, sizeof buffer);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return std::nullopt;
  }
  const std::string head = data.substr(0, head_end);
  const auto line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space =
      first_space == std::string::npos ? std::string::npos : request_line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return std::nullopt;
  HttpRequest request;
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  request.headers = line_end == std::string::npos ? std::string() : head.substr(line_end + 2);
  const std::size_t length = content_length(request.headers);
  while (data.size() < head_end + 4 + length) {
    if (!more()) return std::nullopt;
  }
  request.body = data.substr(head_end + 4, length);
  return request;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace corvalune::testing
