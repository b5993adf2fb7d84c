/*
 * Finds the accessibility bus from the environment or by asking the session bus, and returns its
 * address only after a trial connection succeeds. Each failure on the way gives an empty result,
 * and the handles release their D-Bus objects on every return path.
 */
#include "platform/accessibility_bus.h"

#include "base/environment.h"
#include "platform/accessibility_bridge.h"

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

namespace corvalune::platform::accessibility_bus {
namespace {

// The session bus the desktop gave this process; none rather than an automatically launched one.
std::optional<std::string> session_bus_address(const base::Environment& environment) {
  if (auto address = environment.find("DBUS_SESSION_BUS_ADDRESS"); base::is_set(address)) return address;
  const auto runtime = environment.find("XDG_RUNTIME_DIR");
  if (!base::is_set(runtime)) return std::nullopt;
  // Stands in when no address is set: with XDG_RUNTIME_DIR at /run/user/1000 the socket looked for
  // is /run/user/1000/bus.
  const std::string socket = (std::filesystem::path(*runtime) / "bus").string();
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  // D-Bus addresses reserve some characters, so the path is escaped before it goes into one. The
  // result belongs to libdbus and is freed with dbus_free() once copied.
  char* escaped = dbus_address_escape_value(socket.c_str());
  if (!escaped) return std::nullopt;
  std::string address = std::string("unix:path=") + escaped;
  dbus_free(escaped);
  return address;
}

}  // namespace

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // An expired deadline must not turn negative, since libdbus reads -1 as its default time-out: 40
  // ms past the deadline gives 1, not -40.
  return static_cast<int>(std::max<long long>(1, left));
}

Connection open_private(const std::string& address) {
  ErrorSlot error;
  // Private because ConnectionClose closes the connection, which libdbus forbids for shared ones.
  return Connection(dbus_connection_open_private(address.c_str(), error.get()));
}

std::optional<std::string> address(const base::Environment& environment, Clock::time_point deadline,
                                   bool start_bus) {
  std::optional<std::string> found;
  if (base::is_set(environment.find("AT_SPI_BUS_ADDRESS"))) {
    found = environment.find("AT_SPI_BUS_ADDRESS");
  } else {
    const auto session_address = session_bus_address(environment);
    if (!session_address) return std::nullopt;
    Connection session = open_private(*session_address);
    if (!session) return std::nullopt;
    ErrorSlot error;
    // A privately opened connection has to register with the bus itself before it may send other
    // messages.
    if (!dbus_bus_register(session.get(), error.get())) return std::nullopt;
    Message call(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
    if (!call) return std::nullopt;
    dbus_message_set_auto_start(call.get(), start_bus ? TRUE : FALSE);
    Message reply(dbus_connection_send_with_reply_and_block(session.get(), call.get(), remaining_ms(deadline),
                                                            error.get()));
    const char* text = nullptr;
    if (!reply ||
        !dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) ||
        !text || !*text)
      return std::nullopt;
    // The text points into the reply's memory, so it is copied while the reply is still alive.
    found = text;
  }
  // The trial connection is a temporary and closes right away; callers open their own from the
  // address.
  if (!open_private(*found)) return std::nullopt;
  return found;
}

}  // namespace corvalune::platform::accessibility_bus

namespace corvalune::platform {

bool accessibility_bus_answers(const base::Environment& environment, std::chrono::milliseconds wait) {
  // Leaves start_bus at its default of true, so asking may start the accessibility service.
  return accessibility_bus::address(environment, accessibility_bus::Clock::now() + wait).has_value();
}

}  // namespace corvalune::platform
