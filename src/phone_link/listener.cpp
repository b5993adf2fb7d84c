#include "phone_link/listener.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "phone_link/connection.h"
#include "phone_link/identity.h"
#include "phone_link/texts.h"

namespace corvalune::phone_link {
namespace {

Result<int> bind_socket(int family, const sockaddr* address, socklen_t length) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::errno_text(errno));
  if (family == AF_INET6) {
    int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      const auto why = base::errno_text(errno);
      ::close(fd);
      return fail(why);
    }
  }
  if (::bind(fd, address, length) != 0 || ::listen(fd, 128) != 0) {
    const auto why = base::errno_text(errno);
    ::close(fd);
    return fail(why);
  }
  return fd;
}

Result<int> open_listening_socket(const std::string& bind_address) {
  if (!bind_address.empty()) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    if (::inet_pton(AF_INET, bind_address.c_str(), &v4.sin_addr) != 1)
      return fail(std::string(text::kOpenPort) + "invalid address " + bind_address);
    auto fd = bind_socket(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    if (!fd) return fail(std::string(text::kOpenPort) + fd.error().text());
    return fd;
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_any;
  if (auto fd = bind_socket(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6)) return fd;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  auto fd = bind_socket(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  if (!fd) return fail(std::string(text::kOpenPort) + fd.error().text());
  return fd;
}

// The address a phone on the same network dials when DNS-SD cannot tell it: the bound address when one
// was set, else the first IPv4 address of an interface that is up and not loopback.
std::string reachable_host(const std::string& bind_address) {
  if (!bind_address.empty()) return bind_address;
  ifaddrs* list = nullptr;
  std::string host;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
      if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
      host = text;
      break;
    }
    ::freeifaddrs(list);
  }
  return host.empty() ? "127.0.0.1" : host;
}

// Asleep until a connection comes, the next tick, or the stop (the wake descriptor); without the
// descriptor, or while the kernel refuses connections (`refused`), it looks again every accept_poll.
void await_connection(const PhoneLink& link, int fd, const base::WakeFd* wake, std::stop_token owner,
                      std::chrono::steady_clock::time_point next_tick, bool refused) {
  const auto& timings = link.options.timings;
  if (!wake || refused) {
    base::sleep_unless_stopped(owner, timings.accept_poll);
    return;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_tick - base::clock().monotonic_now());
  std::array<pollfd, 2> waits{{{fd, POLLIN, 0}, {wake->fd(), POLLIN, 0}}};
  (void)::poll(waits.data(), waits.size(),
               static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max())));
}

void accept_loop(PhoneLink& link, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<base::WakeFd> wake,
                 int fd, std::stop_token owner) {
  const auto& timings = link.options.timings;
  if (wake) wake->follow(owner);
  auto reference = base::clock().monotonic_now();
  while (!stop->load(std::memory_order_acquire) && !owner.stop_requested()) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (client < 0) {
      const bool refused = errno != EAGAIN && errno != EINTR;  // EWOULDBLOCK is EAGAIN here
      await_connection(link, fd, wake.get(), owner, reference + timings.tick, refused);
    } else if (auto ticket = link.admission.admit(peer_key(reinterpret_cast<sockaddr*>(&peer)), client);
               !ticket) {
      // No place for this peer: closed without a word (there is no TLS session yet to say it in).
      ::close(client);
    } else {
      link.active_connections.fetch_add(1);
      const auto accepted = std::chrono::steady_clock::now();
      if (!link.workers.start("phone-link-connection", [&link, client, ticket, accepted](std::stop_token) {
            run_connection(link, client, ticket, accepted);
          })) {
        link.active_connections.fetch_sub(1);
        ticket->release();
        ::close(client);
      }
    }
    if (base::clock().monotonic_now() - reference >= timings.tick) {
      if (link.host.emit_and_kick) link.host.emit_and_kick();
      reference = base::clock().monotonic_now();
    }
  }
  ::close(fd);
}

}  // namespace

Result<void> start(PhoneLink& link, bool on) {
  TRY(link.settings.save(text::kEnabledKey, on ? "1" : "0"));
  link.locked([&](LinkState& state) {
    state.enabled = on;
    state.pairing.reset();
    if (!on) {
      if (state.listener) state.listener->request_stop();
      state.listener.reset();  // the advertisement goes with its registration
      state.error.reset();
      return;
    }
    if (state.listener) return;
    auto started = [&]() -> Result<void> {
      const LinkIdentity identity = TRY(obtain_identity(link, state));
      const int fd = TRY(open_listening_socket(link.options.bind_address));
      auto close_on_failure = [fd](std::string why) {
        ::close(fd);
        return fail(std::move(why));
      };
      sockaddr_storage bound{};
      socklen_t length = sizeof bound;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return close_on_failure(base::errno_text(errno));
      const std::uint16_t port =
          ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return close_on_failure(base::errno_text(errno));

      platform::DnsSdService service;
      service.instance_name = "Corvalune " + identity.mac_id.substr(0, 6);
      service.type = "_corvalune._tcp";
      service.port = port;
      service.txt = {"v=1", "id=" + identity.mac_id};
      for (const std::string* part : {&service.instance_name, &service.type}) {
        if (auto nul = part->find('\0'); nul != std::string::npos)
          return close_on_failure(fmt::format("{}{}", text::kNulByte, nul));
      }
      Listener listener;
      auto advertised = link.options.advertise(service);
      if (!advertised) return close_on_failure(fmt::format("{}{})", text::kAdvertise, advertised.error()));
      if (advertised->daemon_missing) {
        // Servers and test machines have no DNS-SD daemon; the pairing link's address still reaches us.
        fmt::print(stderr, fmt::runtime(std::string(text::kNoDnsSdDaemon) + "\n"), advertised->daemon_reason);
      }
      listener.registration = std::move(advertised->registration);
      listener.stop = std::make_shared<std::atomic<bool>>(false);
      listener.wake = base::WakeFd::make({});
      listener.port = port;
      listener.address = fmt::format("{}:{}", reachable_host(link.options.bind_address), port);
      if (!link.workers.start("phone-link",
                              [&link, stop = listener.stop, wake = listener.wake, fd](std::stop_token owner) {
                                accept_loop(link, stop, wake, fd, owner);
                              }))
        return close_on_failure("the application is stopping");
      state.listener = std::move(listener);
      return ok();
    }();
    if (started) {
      state.error.reset();
    } else {
      state.error_sentence = base::sentence(text::kCouldNotStart, started.error().text());
      state.error = state.error_sentence.text();
    }
  });
  return ok();
}

}  // namespace corvalune::phone_link
