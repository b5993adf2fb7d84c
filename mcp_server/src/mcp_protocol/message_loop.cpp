#include "mcp_protocol/message_loop.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "mcp_protocol/texts.h"

namespace corvalune::mcp_protocol {
namespace {

void report(std::string_view prefix, int error) {
  fmt::print(stderr, "{}{}\n", prefix, std::strerror(error));
  std::fflush(stderr);
}

}  // namespace

std::optional<std::string> handle_line(ServerState& state, const Line& line) {
  if (line.too_long()) {
    return base::json::to_compact_string(error_reply(nullptr, rpc::kParseError, texts::kMessageTooLarge));
  }
  // The strict reader: nesting capped at 128, invalid UTF-8 refused, only JSON white space after the
  // value; an empty or blank line is no value at all.
  const auto message = base::json::parse(line.kept);
  if (!message)
    return base::json::to_compact_string(error_reply(nullptr, rpc::kParseError, texts::kParseError));
  const auto reply = dispatch_message(state, *message);
  if (!reply) return std::nullopt;
  return base::json::to_compact_string(*reply);
}

int run_server(int input, std::FILE* output) {
  ServerState state;
  LineReader reader(input);
  Line line;
  for (;;) {
    switch (reader.next(line)) {
      case LineReader::Status::end_of_input:
        return 0;
      case LineReader::Status::failed:
        // A closed descriptor is an end of input like any other.
        if (reader.error() == EBADF) return 0;
        report(texts::kReadStdin, reader.error());
        return 1;
      case LineReader::Status::line:
        break;
    }
    if (const auto reply = handle_line(state, line)) {
      errno = 0;
      if (std::fwrite(reply->data(), 1, reply->size(), output) != reply->size() ||
          std::fputc('\n', output) == EOF) {
        report(texts::kWriteStdout, errno != 0 ? errno : EIO);
        return 1;
      }
      if (std::fflush(output) != 0) {
        report(texts::kFlushStdout, errno != 0 ? errno : EIO);
        return 1;
      }
    }
    if (state.stop_after_reply) return 0;
  }
}

}  // namespace corvalune::mcp_protocol
