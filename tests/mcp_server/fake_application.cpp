/*
 * Plays the application's end of the socket on a worker thread, so that a test can script the
 * answers and look at what was sent. The constructor is already listening when it starts the
 * thread; from then on serve() takes one connection at a time, reads a line, records it, asks the
 * handler, and replies, hangs or closes. The recorded lines are shared between that thread and the
 * test's, and both reach them through the guarded list. Waiting is cut into 50 ms polls so that
 * the destructor's stop request is noticed.
 */
#include "mcp_server/fake_application.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvalune::testing {
namespace {

// Reads up to the first "\n" (kept) or the end of the stream; gives up when asked to stop.
std::string read_request_line(int fd, const std::stop_token& stop) {
  std::string line;
  char byte = 0;
  while (!stop.stop_requested()) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // A quiet client gives 0 after 50 ms, which leads back to the stop check; a plain blocking
    // read would keep the destructor waiting in join().
    if (::poll(&ready, 1, 50) <= 0) continue;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.push_back(byte);
    if (byte == '\n') break;
  }
  return line;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // makes a client that has gone away an error return instead of a SIGPIPE that would end the
    // test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

FakeApplication::FakeApplication(const std::filesystem::path& folder, Handler handler)
    : handler_(std::move(handler)) {
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  socket_path_ = (folder / "corvalune-mcp-v1.sock").string();
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal size is refused too: the path needs one more byte for its closing zero, which the
  // zeroed address supplies.
  if (socket_path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error(std::string("fake application cannot listen: ") + std::strerror(errno));
  }
  thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
}

FakeApplication::~FakeApplication() {
  // The thread must be finished before the listener is closed, because serve() polls that
  // descriptor until it sees the stop.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::unlink(socket_path_.c_str());
}

void FakeApplication::serve(const std::stop_token& stop) {
  std::vector<int> held;  // connections left hanging, closed at the end
  while (!stop.stop_requested()) {
    pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const std::string line = read_request_line(connection, stop);
    // Recorded before the handler runs, so a client that has its answer also finds its request in
    // the list. A connection closed without sending anything adds an empty line.
    lines_.with_locked([&](std::vector<std::string>& lines) { lines.push_back(line); });
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded()) request = nullptr;
    const Answer answer = handler_(request);
    if (answer.kind == Answer::Kind::hang) {
      held.push_back(connection);
      continue;
    }
    if (answer.kind == Answer::Kind::reply) write_all(connection, answer.line);
    ::close(connection);
  }
  for (const int connection : held) ::close(connection);
}

std::vector<std::string> FakeApplication::request_lines() {
  return lines_.with_locked([](std::vector<std::string>& lines) { return lines; });
}

std::vector<nlohmann::json> FakeApplication::requests() {
  std::vector<nlohmann::json> parsed;
  for (const std::string& line : request_lines()) {
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    parsed.push_back(value.is_discarded() ? nlohmann::json(nullptr) : value);
  }
  return parsed;
}

FakeApplication::Handler FakeApplication::scripted(std::vector<std::string> tools, std::string revision,
                                                   nlohmann::json results) {
  return [tools = std::move(tools), revision = std::move(revision),
          results = std::move(results)](const nlohmann::json& request) -> Answer {
    const std::string operation = request.is_object() ? request.value("operation", "") : "";
    if (operation == "list_tools") return Answer::ok({{"tools", tools}, {"client_revision", revision}});
    if (operation == "call_tool") {
      const std::string tool = request.value("tool", "");
      // The captured results are const here, and operator[] on a const object must not be given a
      // missing key, hence the contains() check.
      return Answer::ok(results.is_object() && results.contains(tool) ? results[tool]
                                                                      : nlohmann::json::object());
    }
    return Answer::ok(nlohmann::json::object());
  };
}

}  // namespace corvalune::testing
