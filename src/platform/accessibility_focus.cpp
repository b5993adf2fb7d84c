// The focused element is found the way a screen reader finds it when it starts: the applications the
// registry lists, their top-level windows, the one that is active, and below it (breadth first, only
// through elements on screen) the element that holds the focus.

#include "platform/accessibility_focus.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <atspi/atspi-constants.h>

#include "base/environment.h"
#include "platform/accessibility_bus.h"

namespace corvalune::platform {
namespace {

namespace bus = accessibility_bus;
using Clock = bus::Clock;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

struct ObjectRef {
  std::string name;  // the program's bus name
  std::string path;
};

bool has_state(std::uint64_t states, AtspiStateType state) {
  return (states >> static_cast<unsigned>(state)) & 1u;
}

class FocusReader {
 public:
  FocusReader(DBusConnection* connection, const FocusLimits& limits, Clock::time_point deadline)
      : connection_(connection), limits_(limits), deadline_(deadline) {}

  // The objects below `object`; none when the call failed.
  std::optional<std::vector<ObjectRef>> children(const ObjectRef& object) {
    bus::Message reply = call(object, "GetChildren");
    if (!reply) return std::nullopt;
    std::vector<ObjectRef> out;
    DBusMessageIter top;
    if (!dbus_message_iter_init(reply.get(), &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
      return std::nullopt;
    DBusMessageIter items;
    dbus_message_iter_recurse(&top, &items);
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT) {
      DBusMessageIter fields;
      dbus_message_iter_recurse(&items, &fields);
      const char* name = nullptr;
      const char* path = nullptr;
      if (dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_STRING) {
        dbus_message_iter_get_basic(&fields, &name);
        dbus_message_iter_next(&fields);
        if (dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_OBJECT_PATH)
          dbus_message_iter_get_basic(&fields, &path);
      }
      if (name && path && *name) out.push_back({name, path});
      dbus_message_iter_next(&items);
    }
    return out;
  }

  // The state bits (two 32-bit words, low first).
  std::optional<std::uint64_t> states(const ObjectRef& object) {
    bus::Message reply = call(object, "GetState");
    if (!reply) return std::nullopt;
    DBusMessageIter top;
    if (!dbus_message_iter_init(reply.get(), &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
      return std::nullopt;
    DBusMessageIter words;
    dbus_message_iter_recurse(&top, &words);
    std::uint64_t bits = 0;
    for (unsigned shift = 0; shift < 64 && dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32;
         shift += 32) {
      dbus_uint32_t word = 0;
      dbus_message_iter_get_basic(&words, &word);
      bits |= static_cast<std::uint64_t>(word) << shift;
      dbus_message_iter_next(&words);
    }
    return bits;
  }

  std::optional<std::uint32_t> role(const ObjectRef& object) {
    bus::Message reply = call(object, "GetRole");
    dbus_uint32_t value = 0;
    bus::ErrorSlot error;
    if (!reply ||
        !dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID))
      return std::nullopt;
    return value;
  }

  // The focused element below an active window, breadth first through what is on screen.
  std::optional<ObjectRef> focused_below(const ObjectRef& window) {
    std::deque<ObjectRef> queue{window};
    while (!queue.empty() && !out_of_time() && visited_ < limits_.max_elements) {
      ObjectRef next = std::move(queue.front());
      queue.pop_front();
      ++visited_;
      const auto bits = states(next);
      if (!bits) continue;
      if (has_state(*bits, ATSPI_STATE_FOCUSED)) return next;
      // What is not on screen holds no focus; a list that manages its rows has too many to walk.
      if (!has_state(*bits, ATSPI_STATE_SHOWING) || has_state(*bits, ATSPI_STATE_MANAGES_DESCENDANTS))
        continue;
      if (auto below = children(next)) {
        for (auto& child : *below) queue.push_back(std::move(child));
      }
    }
    return std::nullopt;
  }

  bool out_of_time() const { return Clock::now() >= deadline_; }
  // Whether a call went unanswered within its time or the budget ended a walk: what was not read may
  // have held the focus.
  bool missed_some() const { return missed_ || out_of_time(); }

 private:
  bus::Message call(const ObjectRef& object, const char* method) {
    if (out_of_time()) {
      missed_ = true;
      return nullptr;
    }
    // The registry runs beside the bus and may be started; a program that left the bus is not.
    const bool start = object.name == kRegistry;
    bus::Message message(
        dbus_message_new_method_call(object.name.c_str(), object.path.c_str(), kAccessible, method));
    if (!message) return nullptr;
    dbus_message_set_auto_start(message.get(), start ? TRUE : FALSE);
    const int timeout =
        std::min(static_cast<int>(limits_.call_timeout.count()), bus::remaining_ms(deadline_));
    bus::ErrorSlot error;
    bus::Message reply(dbus_connection_send_with_reply_and_block(connection_, message.get(), timeout, error.get()));
    if (!reply && dbus_error_has_name(error.get(), DBUS_ERROR_NO_REPLY)) missed_ = true;
    return reply;
  }

  DBusConnection* connection_;
  const FocusLimits& limits_;
  Clock::time_point deadline_;
  std::size_t visited_ = 0;
  bool missed_ = false;
};

}  // namespace

AccessibleFocus read_accessible_focus(const base::Environment& environment, const FocusLimits& limits) {
  const auto deadline = Clock::now() + limits.budget;
  const auto address = bus::address(environment, deadline, false);
  if (!address) return AccessibleFocus::no_bus;
  bus::Connection connection = bus::open_private(*address);
  if (!connection) return AccessibleFocus::no_bus;
  bus::ErrorSlot error;
  if (!dbus_bus_register(connection.get(), error.get())) return AccessibleFocus::no_bus;
  FocusReader reader(connection.get(), limits, deadline);
  const auto applications = reader.children({kRegistry, kRootPath});
  if (!applications) return reader.missed_some() ? AccessibleFocus::unknown : AccessibleFocus::no_bus;
  for (const ObjectRef& application : *applications) {
    const auto windows = reader.children(application);
    if (!windows) continue;
    for (const ObjectRef& window : *windows) {
      if (reader.out_of_time()) return AccessibleFocus::unknown;
      const auto bits = reader.states(window);
      if (!bits || !has_state(*bits, ATSPI_STATE_ACTIVE)) continue;
      const auto focused = reader.focused_below(window);
      if (!focused) continue;
      const auto role = reader.role(*focused);
      // A focused element whose role did not come may be a password field as well as anything else.
      if (!role) return AccessibleFocus::unknown;
      return *role == static_cast<std::uint32_t>(ATSPI_ROLE_PASSWORD_TEXT) ? AccessibleFocus::password_field
                                                                           : AccessibleFocus::other;
    }
  }
  return reader.missed_some() ? AccessibleFocus::unknown : AccessibleFocus::not_found;
}

}  // namespace corvalune::platform
