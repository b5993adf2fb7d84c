// The line a second launch hands the running application, as the first instance's listener reads it:
// the input is up to four launches' bytes, split at NUL, each sent over a connection of its own, all of
// them open at once and their write sides closed after sending. Each launch is answered with one
// acknowledgement or nothing (no newline came, so nothing was said), an acknowledged launch reaches the
// handler with exactly the arguments its line holds, and the listener keeps answering after every input.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "platform/single_instance.h"
#include "fuzz/scratch_folder.h"

namespace {

using namespace corvalune;

struct Heard {
  std::mutex lock;
  std::vector<std::vector<std::string>> launches;
};

Heard& heard() {
  static Heard launches;
  return launches;
}

const std::string& socket_path() {
  static const std::string path = [] {
    const auto folder = fuzz::scratch_folder("single-instance");
    static auto instance = platform::SingleInstance::acquire("fuzz", folder);
    if (!instance || (*instance)->role() != platform::SingleInstance::Role::primary) std::abort();
    auto listening = (*instance)->start_listening([](std::vector<std::string> args) {
      std::lock_guard held(heard().lock);
      heard().launches.push_back(std::move(args));
    });
    if (!listening) std::abort();
    return (folder / "fuzz.sock").string();
  }();
  return path;
}

int connect_to_listener() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path().c_str(), socket_path().size() + 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char chunk[256];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;  // the fuzzer's own timers interrupt a read now and then
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// The arguments a well-formed launch line holds, as the handler must receive them.
std::optional<std::vector<std::string>> arguments_of(std::string_view line) {
  auto value = base::json::parse(line);
  if (!value || !value->is_object() || !value->contains("args") || !(*value)["args"].is_array()) return std::nullopt;
  std::vector<std::string> args;
  for (const auto& arg : (*value)["args"]) {
    if (!arg.is_string()) return std::nullopt;
    args.push_back(arg.get<std::string>());
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  std::vector<std::string_view> launches;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (launches.size() < 4) {
    const std::size_t cut = input.find('\0');
    launches.push_back(input.substr(0, cut));
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 1);
  }
  {
    std::lock_guard held(heard().lock);
    heard().launches.clear();
  }
  std::vector<int> connections;
  for (std::size_t i = 0; i < launches.size(); ++i) connections.push_back(connect_to_listener());
  for (std::size_t i = 0; i < launches.size(); ++i) {
    std::string_view rest = launches[i];
    while (!rest.empty()) {
      const ssize_t n = send(connections[i], rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the listener already answered a line and closed
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    shutdown(connections[i], SHUT_WR);
  }
  std::vector<std::vector<std::string>> expected;
  for (std::size_t i = 0; i < launches.size(); ++i) {
    const std::string reply = read_to_end(connections[i]);
    close(connections[i]);
    const std::size_t newline = launches[i].find('\n');
    if (newline == std::string_view::npos) {
      if (!reply.empty()) __builtin_trap();  // no line, no answer
      continue;
    }
    const auto args = arguments_of(launches[i].substr(0, newline));
    if (reply != (args ? "{\"ok\":true}\n" : "{\"ok\":false}\n")) __builtin_trap();
    if (args) expected.push_back(*args);
  }
  // The listener closes a connection only once its handler has returned, so every launch it took is in.
  std::lock_guard held(heard().lock);
  auto got = heard().launches;
  auto want = expected;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  if (got != want) __builtin_trap();
  return 0;
}
