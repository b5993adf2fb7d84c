#include "platform/calendar_sources.h"

#include "platform/calendar_call_watch.h"

namespace corvalune::platform::calendar_store {
namespace {

bool name_listed(GDBusConnection* bus, const char* method, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  const gchar* listed = nullptr;
  while (g_variant_iter_loop(names, "&s", &listed))
    if (g_strcmp0(listed, name) == 0) found = true;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

std::string no_answer_text(ESource* source) {
  return "the desktop calendar service did not answer in time for the calendar \u201c" + calendar_name(source) +
         "\u201d";
}

}  // namespace

GDBusConnection* session_bus(std::string& error_text) {
  ErrorHolder error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
  if (!bus) {
    error_text = error.text();
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

std::string backend_name(ESource* source) {
  auto* extension = static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
  return owned_text(e_source_backend_dup_backend_name(extension));
}

bool readable_kind(ESource* source) {
  const std::string backend = backend_name(source);
  return backend != "contacts" && backend != "webcal";
}

std::string calendar_name(ESource* source) {
  std::string name = owned_text(e_source_dup_display_name(source));
  return blank(name.c_str()) ? std::string(e_source_get_uid(source)) : name;
}

std::expected<Registry, StoreError> open_registry(CallWatch& watch) {
  std::string bus_error;
  Owned<GDBusConnection> bus(session_bus(bus_error));
  if (!bus) return std::unexpected(StoreError{Problem::unavailable, "no session bus: " + bus_error});
  ErrorHolder error;
  Registry out;
  {
    const CallWatch::Call call(watch);
    out.registry.reset(e_source_registry_new_sync(call.get(), &error.error));
    if (!out.registry && call.timed_out())
      return std::unexpected(
          StoreError{Problem::unavailable, "the desktop calendar service did not answer in time"});
  }
  if (!out.registry) return std::unexpected(StoreError{Problem::unavailable, error.text()});
  GList* enabled = e_source_registry_list_enabled(out.registry.get(), E_SOURCE_EXTENSION_CALENDAR);
  for (GList* item = enabled; item; item = item->next) {
    auto* source = static_cast<ESource*>(item->data);
    if (readable_kind(source)) out.calendars.emplace_back(static_cast<ESource*>(g_object_ref(source)));
  }
  g_list_free_full(enabled, g_object_unref);
  if (out.calendars.empty())
    return std::unexpected(StoreError{Problem::no_calendars, "no enabled calendar is listed"});
  return out;
}

std::expected<Owned<ECalClient>, ConnectError> connect_calendar(ESource* source, CallWatch& watch) {
  ErrorHolder error;
  const CallWatch::Call call(watch);
  EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kConnectWaitSeconds,
                                              call.get(), &error.error);
  if (!client) {
    if (call.timed_out()) return std::unexpected(ConnectError{{Problem::unavailable, no_answer_text(source)}, true});
    return std::unexpected(ConnectError{{Problem::unavailable, error.text()}});
  }
  return Owned<ECalClient>(E_CAL_CLIENT(client));
}

bool service_present() {
  std::string ignored;
  Owned<GDBusConnection> bus(session_bus(ignored));
  if (!bus) return false;
  for (const char* name : {kSourcesService, kCalendarService}) {
    if (!name_listed(bus.get(), "ListNames", name) && !name_listed(bus.get(), "ListActivatableNames", name))
      return false;
  }
  return true;
}

}  // namespace corvalune::platform::calendar_store
