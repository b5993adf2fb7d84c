/*
 * Runs the executable as a browser's native messaging host, or registers it as one, depending on
 * the arguments. The relay reads port and token from the endpoint file, connects over loopback,
 * authenticates, and only then moves data. A thread copies standard input to the socket while the
 * calling thread copies frames from the socket to standard output. The end of the socket's side
 * ends the relay; the end of standard input only closes the sending direction, so replies can
 * still arrive.
 */
#include "native_messaging/relay.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/wake_fd.h"
#include "base/write_all.h"
#include "native_messaging/auth.h"
#include "native_messaging/endpoint.h"
#include "native_messaging/frame.h"
#include "platform/app_paths.h"
#include "platform/autostart.h"

namespace corvalune::native_messaging {
namespace {

// Connects to 127.0.0.1:port, giving up after two seconds.
Result<int> connect_loopback(std::uint16_t port) {
  // Non-blocking for the connect alone, so that poll can limit the wait.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(base::errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return fail(base::errno_text(error));
    }
    pollfd waiting{fd, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, 2000);
    // Writable does not yet mean connected: a refused connection wakes poll too, so the real
    // outcome is fetched through SO_ERROR. No event within 2000 ms becomes ETIMEDOUT.
    int error = ready == 0 ? ETIMEDOUT : ready < 0 ? errno : 0;
    socklen_t length = sizeof error;
    if (ready > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      ::close(fd);
      return fail(base::errno_text(error));
    }
  }
  // Back to blocking mode; the two-second limit covers connecting only, not the traffic that
  // follows.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Browser to application: bytes copied unchanged; the end of standard input half-closes the socket. Standard
// input is waited on beside a wake descriptor that a stop (the application's side has ended) makes readable.
void copy_input(int socket_fd, const std::stop_token& stop) {
  char buffer[8192];
  const auto wake = base::WakeFd::make(stop);
  while (!stop.stop_requested()) {
    // Without a wake descriptor the second entry is -1, which poll ignores.
    std::array<pollfd, 2> waits{{{STDIN_FILENO, POLLIN, 0}, {wake ? wake->fd() : -1, POLLIN, 0}}};
    const int ready = ::poll(waits.data(), waits.size(), base::WakeFd::poll_timeout(wake.get(), 200));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 || stop.stop_requested()) continue;
    // Only the wake descriptor fired; reading standard input now could block. A hang-up on
    // standard input does set its revents, so the end of input still reaches the read below.
    if (ready > 0 && waits[0].revents == 0) continue;
    const ssize_t got = ready < 0 ? -1 : ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fmt::print(stderr, "[corvalune-native] proxy Chrome Native Messaging input: {}\n", base::errno_text(errno));
      break;
    }
    if (got == 0) break;
    if (auto sent = base::write_all(socket_fd, std::string_view(buffer, static_cast<std::size_t>(got)),
                                    base::WriteMode::send);
        !sent) {
      // Once stopped, the socket was shut down on purpose: not a failure to report.
      if (!stop.stop_requested()) {
        fmt::print(stderr, "[corvalune-native] proxy Chrome Native Messaging input: {}\n",
                   sent.error().text());
      }
      break;
    }
  }
  ::shutdown(socket_fd, SHUT_WR);
  ::close(socket_fd);
}

// Application to browser: every frame read, checked and written again, flushed at once.
Result<void> copy_output(int socket_fd) {
  // An end of the stream between frames is success; a failed read or write leaves through TRY and
  // becomes the relay's failure exit.
  for (;;) {
    auto frame = TRY(read_frame(socket_fd));
    if (!frame) return ok();
    TRY(write_frame(STDOUT_FILENO, *frame, Channel::stream));
  }
}

// Messages go to standard error because standard output carries the browser's frames.
int relay_failure(const std::string& error) {
  fmt::print(stderr, "[corvalune-native] {}\n", error);
  return EXIT_FAILURE;
}

int run_relay(std::string_view origin, const base::Environment& environment) {
  // The caller selected this mode by prefix only; here the whole origin must match, before the
  // endpoint file with its token is read.
  if (origin != allowed_origin()) return EXIT_FAILURE;
  auto data_dir = platform::app_data_dir(environment);
  if (!data_dir) return relay_failure("the per-user application data directory is unavailable");
  auto descriptor = read_endpoint_file(*data_dir / kEndpointFileName);
  if (!descriptor) return relay_failure(descriptor.error().text());
  auto connected = connect_loopback(descriptor->port);
  if (!connected) return relay_failure("connect to running Corvalune: " + connected.error().text());
  const int fd = *connected;
  const int enable = 1;
  // Turns off the kernel's gathering of small writes, so short messages are sent without delay.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &enable, sizeof enable) != 0) {
    const int error = errno;
    ::close(fd);
    return relay_failure("configure Corvalune bridge socket: " + base::errno_text(error));
  }
  // Must finish before the input thread starts, or browser bytes could reach the socket ahead of
  // the authentication.
  if (auto authenticated = authenticate_to_bridge(fd, descriptor->token, origin); !authenticated) {
    ::close(fd);
    return relay_failure(authenticated.error().text());
  }
  // Gives the input thread a descriptor of its own to close. Both refer to one connection, so
  // shutdown on either takes effect for both, while close releases just the one.
  const int input_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (input_fd < 0) {
    const int error = errno;
    ::close(fd);
    return relay_failure("clone Corvalune bridge socket: " + base::errno_text(error));
  }
  // The input thread is the only writer to the socket from here on; it ends when standard input does, or
  // when the application's side has ended and it is stopped and joined below.
  std::optional<base::NamedThread> input;
  try {
    // Once started, the thread owns input_fd and closes it; only when it cannot start is that left
    // to the handler below.
    input.emplace("corvalune-native-stdin", [input_fd](std::stop_token stop) { copy_input(input_fd, stop); });
  } catch (const std::system_error& error) {
    ::close(input_fd);
    ::close(fd);
    return relay_failure(fmt::format("start Native Messaging input proxy: {}", error.what()));
  }
  // Blocks for the life of the relay, until the application ends the stream or a frame cannot be
  // passed on.
  auto copied = copy_output(fd);
  // A write to the application in progress fails at once instead of holding up the exit.
  ::shutdown(fd, SHUT_RDWR);
  // Comes after the shutdown so that a thread stuck in a socket write is released first; a browser
  // that keeps standard input open does not delay the exit.
  input.reset();
  ::close(fd);
  if (!copied) return relay_failure("proxy Corvalune Native Messaging output: " + copied.error().text());
  return EXIT_SUCCESS;
}

int run_install(const base::Environment& environment) {
  auto executable = current_executable();
  if (!executable) return relay_failure("resolve Corvalune executable: " + executable.error().text());
  // The path itself is not used here, but run_relay needs the same directory to find the endpoint
  // file, so registration fails early without it.
  if (!platform::app_data_dir(environment))
    return relay_failure("the per-user application data directory is unavailable");
  if (auto installed = install_host_manifests(*executable, environment); !installed)
    return relay_failure(installed.error().text());
  return EXIT_SUCCESS;
}

}  // namespace

// The path is forced to valid UTF-8 because dump throws on invalid bytes, and a Linux path may
// hold any.
std::string host_manifest_text(const std::filesystem::path& executable) {
  // nlohmann::json keeps its keys in byte order.
  nlohmann::json manifest{{"allowed_origins", nlohmann::json::array({allowed_origin()})},
                          {"description", "Local Corvalune browser companion bridge"},
                          {"name", kHostName},
                          {"path", base::to_valid_utf8(executable.string())},
                          {"type", "stdio"}};
  return manifest.dump(2);
}

// Lists the folders without asking which browsers are installed; the first four lie under the
// configuration directory, the last directly under home.
std::vector<std::filesystem::path> manifest_folders(const std::filesystem::path& config,
                                                    const std::filesystem::path& home) {
  return {config / "google-chrome/NativeMessagingHosts", config / "chromium/NativeMessagingHosts",
          config / "BraveSoftware/Brave-Browser/NativeMessagingHosts",
          config / "microsoft-edge/NativeMessagingHosts", home / ".mozilla/native-messaging-hosts"};
}

Result<void> install_host_manifests(const std::filesystem::path& executable,
                                    const base::Environment& environment) {
  const std::string text = host_manifest_text(executable);
  const base::Variable home = environment.find("HOME");
  if (!base::is_set(home)) return fail("HOME is unavailable");
  const std::filesystem::path config = TRY(platform::config_home(environment));
  std::vector<std::string> errors;
  bool any = false;
  // Every folder is tried even after a failure, and one success is enough. If two of five fail,
  // the result is success with two lines on standard error; if all fail, the first error is
  // returned.
  for (const auto& folder : manifest_folders(config, *home)) {
    if (auto written = write_json_atomically(folder / fmt::format("{}.json", kHostName), text); written) {
      any = true;
    } else {
      errors.push_back(written.error().text());
    }
  }
  if (!any)
    return fail(errors.empty() ? "no Native Messaging manifest locations were configured" : errors.front());
  for (const auto& error : errors)
    fmt::print(stderr, "[corvalune] optional browser Native Messaging registration: {}\n", error);
  return ok();
}

// The link names the running executable itself, whatever path or name it was started by.
Result<std::filesystem::path> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
}

// The install flag is looked for in all arguments first, so it wins over an origin wherever it
// stands. No match gives nullopt, which tells the caller that neither mode was asked for;
// otherwise the value is the exit code.
std::optional<int> run_messaging_host_modes(const std::vector<std::string>& args,
                                            const base::Environment& environment) {
  for (const auto& arg : args) {
    if (arg == kInstallHostFlag) return run_install(environment);
  }
  for (const auto& arg : args) {
    if (arg.starts_with(kOriginPrefix)) return run_relay(arg, environment);
  }
  return std::nullopt;
}

}  // namespace corvalune::native_messaging
