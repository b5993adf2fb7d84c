// A desktop notification service for tests, on the session bus the environment names: it owns
// org.freedesktop.Notifications, answers what libnotify asks (server information, capabilities,
// Notify, CloseNotification) and keeps every notification it was sent. A second interface on the same
// object lets a test read them back and press a notification's button as a person would:
//   org.corvalune.FakeNotifications.Sent() -> s   every Notify call so far, as a JSON array
//   org.corvalune.FakeNotifications.Press(u id, s action)   ActionInvoked, then NotificationClosed
// It ends when its bus goes away.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include <gio/gio.h>

namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.corvalune.FakeNotifications">
    <method name="Sent"><arg type="s" direction="out"/></method>
    <method name="Press"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)xml";

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

struct Server {
  nlohmann::json sent = nlohmann::json::array();
  guint32 next_id = 1;
  GMainLoop* loop = nullptr;
};

void emit(GDBusConnection* connection, const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, signal, parameters, nullptr);
}

void on_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& server = *static_cast<Server*>(data);
  const std::string name = method;
  if (name == "GetCapabilities") {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "fake-notifications", "Corvalune tests", "1", "1.2"));
  } else if (name == "Notify") {
    const gchar* app = nullptr;
    guint32 replaces = 0;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                  &hints, &timeout);
    nlohmann::json action_list = nlohmann::json::array();
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) action_list.push_back(action);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    const guint32 id = replaces != 0 ? replaces : server.next_id++;
    server.sent.push_back({{"id", id},
                           {"app", app},
                           {"summary", summary},
                           {"body", body},
                           {"actions", std::move(action_list)}});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    emit(connection, "NotificationClosed", g_variant_new("(uu)", id, 3u));
  } else if (name == "Sent") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", server.sent.dump().c_str()));
  } else if (name == "Press") {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    // As a notification service does when a button is pressed: the action, then the close (reason 2,
    // dismissed by the user).
    emit(connection, "ActionInvoked", g_variant_new("(us)", id, key));
    emit(connection, "NotificationClosed", g_variant_new("(uu)", id, 2u));
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
  }
}

}  // namespace

int main() {
  Server server;
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) {
    std::fprintf(stderr, "fake notification server: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) {
    std::fprintf(stderr, "fake notification server: %s\n", error->message);
    return 1;
  }
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  for (GDBusInterfaceInfo** info = node->interfaces; *info; ++info) {
    if (!g_dbus_connection_register_object(connection, kPath, *info, &vtable, &server, nullptr, &error)) {
      std::fprintf(stderr, "fake notification server: %s\n", error->message);
      return 1;
    }
  }
  server.loop = g_main_loop_new(nullptr, FALSE);
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  g_signal_connect_swapped(connection, "closed", G_CALLBACK(g_main_loop_quit), server.loop);
  // The name is taken only once the object answers, so a client that sees the name can use it.
  GVariant* owned = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kInterface, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &error);
  guint32 reply = 0;
  if (owned) {
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
  }
  if (reply != 1) {
    std::fprintf(stderr, "fake notification server: the name %s is taken\n", kInterface);
    return 1;
  }
  g_main_loop_run(server.loop);
  g_main_loop_unref(server.loop);
  g_dbus_node_info_unref(node);
  g_object_unref(connection);
  return 0;
}
