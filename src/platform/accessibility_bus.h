#pragma once
// Reaching the desktop's accessibility bus (AT-SPI2) over plain D-Bus connections of our own: the address,
// and the handles for the calls. Shared by the accessibility tree reader and the focus query.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <dbus/dbus.h>

#include "base/environment_fwd.h"

namespace corvalune::platform::accessibility_bus {

using Clock = std::chrono::steady_clock;

struct ConnectionClose {
  void operator()(DBusConnection* connection) const {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;
struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

class ErrorSlot {
 public:
  ErrorSlot() { dbus_error_init(&error_); }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { dbus_error_free(&error_); }
  DBusError* get() { return &error_; }

 private:
  DBusError error_;
};

// Milliseconds left until `deadline`, at least 1.
int remaining_ms(Clock::time_point deadline);

// A private connection to the bus at `address`; null when it cannot be opened.
Connection open_private(const std::string& address);

// The address of the accessibility bus: the one the environment names (AT_SPI_BUS_ADDRESS), else the one
// the session bus's accessibility service reports. The session bus is the one the desktop gave this
// process (DBUS_SESSION_BUS_ADDRESS, else the "bus" socket in XDG_RUNTIME_DIR); none is launched. With
// `start_bus` false the accessibility service is only asked when it already runs. Checked by connecting.
std::optional<std::string> address(const base::Environment& environment, Clock::time_point deadline,
                                   bool start_bus = true);

}  // namespace corvalune::platform::accessibility_bus
