#include "platform/calendar_store.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string_view>

#include <libecal/libecal.h>

#include "base/text.h"
#include "base/thread.h"

namespace corvalune::platform::calendar_store {
namespace {

constexpr const char* kSourcesService = "org.gnome.evolution.dataserver.Sources5";
constexpr const char* kCalendarService = "org.gnome.evolution.dataserver.Calendar8";
// A calendar whose backend is offline is read as it is (its cached events), without waiting for it.
constexpr guint32 kConnectWaitSeconds = static_cast<guint32>(-1);

struct GObjectDeleter {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using Owned = std::unique_ptr<T, GObjectDeleter>;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

bool blank(const char* text) {
  if (!text) return true;
  for (const char* c = text; *c; ++c)
    if (!g_ascii_isspace(*c)) return false;
  return true;
}
std::optional<std::string> nonblank(const char* text) {
  if (blank(text)) return std::nullopt;
  return std::string(text);
}

std::string address_of(std::string_view url) {
  std::string lowered = base::ascii_lower(url);
  if (lowered.starts_with("mailto:")) lowered.erase(0, 7);
  return lowered;
}

// The shared session connection must not end the process when the bus goes away.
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

std::string backend_name(ESource* source) {
  auto* extension = static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
  const gchar* name = e_source_backend_get_backend_name(extension);
  return name ? name : "";
}

// The birthdays calendar (read from the address books) and subscriptions are not the user's own.
bool readable_kind(ESource* source) {
  const std::string backend = backend_name(source);
  return backend != "contacts" && backend != "webcal";
}

struct Registry {
  Owned<ESourceRegistry> registry;
  std::vector<Owned<ESource>> calendars;  // enabled, of a readable kind, in the registry's order
};

std::expected<Registry, StoreError> open_registry() {
  std::string bus_error;
  Owned<GDBusConnection> bus(session_bus(bus_error));
  if (!bus) return std::unexpected(StoreError{Problem::unavailable, "no session bus: " + bus_error});
  ErrorHolder error;
  Registry out;
  out.registry.reset(e_source_registry_new_sync(nullptr, &error.error));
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

std::expected<Owned<ECalClient>, StoreError> connect(ESource* source) {
  ErrorHolder error;
  EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kConnectWaitSeconds,
                                              nullptr, &error.error);
  if (!client) return std::unexpected(StoreError{Problem::unavailable, error.text()});
  return Owned<ECalClient>(E_CAL_CLIENT(client));
}

Participant read_participant(ICalProperty* property, const char* address, const std::set<std::string>& own) {
  Participant out;
  out.url = nonblank(address);
  if (ICalParameter* cn = i_cal_property_get_first_parameter(property, I_CAL_CN_PARAMETER)) {
    out.name = nonblank(i_cal_parameter_get_cn(cn));
    g_object_unref(cn);
  }
  if (ICalParameter* cutype = i_cal_property_get_first_parameter(property, I_CAL_CUTYPE_PARAMETER)) {
    switch (i_cal_parameter_get_cutype(cutype)) {
      case I_CAL_CUTYPE_ROOM:
        out.kind = 1;
        break;
      case I_CAL_CUTYPE_RESOURCE:
        out.kind = 2;
        break;
      case I_CAL_CUTYPE_GROUP:
        out.kind = 3;
        break;
      default:
        out.kind = 0;
        break;
    }
    g_object_unref(cutype);
  }
  if (ICalParameter* partstat = i_cal_property_get_first_parameter(property, I_CAL_PARTSTAT_PARAMETER)) {
    switch (i_cal_parameter_get_partstat(partstat)) {
      case I_CAL_PARTSTAT_NEEDSACTION:
        out.response = 1;
        break;
      case I_CAL_PARTSTAT_ACCEPTED:
        out.response = 2;
        break;
      case I_CAL_PARTSTAT_DECLINED:
        out.response = 3;
        break;
      case I_CAL_PARTSTAT_TENTATIVE:
        out.response = 4;
        break;
      default:
        out.response = 0;
        break;
    }
    g_object_unref(partstat);
  }
  out.is_current_user = out.url && own.contains(address_of(*out.url));
  return out;
}

struct ReadContext {
  ECalClient* client = nullptr;
  std::string calendar_uid;
  std::set<std::string> own_addresses;
  ICalTimezone* default_zone = nullptr;
  std::vector<Event>* events = nullptr;
};

// The zone of an occurrence's time: its own, else the zone its property names (occurrences of a
// recurring event come as wall times of that zone), else the calendar's default.
ICalTimezone* zone_of(ICalTime* time, ICalComponent* component, ICalPropertyKind kind,
                      const ReadContext& context) {
  if (ICalTimezone* zone = i_cal_time_get_timezone(time)) return zone;
  if (i_cal_time_is_utc(time)) return i_cal_timezone_get_utc_timezone();
  ICalTimezone* named = nullptr;
  if (ICalProperty* property = i_cal_component_get_first_property(component, kind)) {
    if (ICalParameter* tzid = i_cal_property_get_first_parameter(property, I_CAL_TZID_PARAMETER)) {
      (void)e_cal_client_get_timezone_sync(context.client, i_cal_parameter_get_tzid(tzid), &named, nullptr,
                                           nullptr);
      g_object_unref(tzid);
    }
    g_object_unref(property);
  }
  return named ? named : context.default_zone;
}

std::int64_t to_unix_ms(ICalTime* time, ICalTimezone* zone) {
  return static_cast<std::int64_t>(i_cal_time_as_timet_with_zone(time, zone)) * 1000;
}

gboolean collect_instance(ICalComponent* component, ICalTime* start, ICalTime* end, gpointer data,
                          GCancellable*, GError**) {
  auto& context = *static_cast<ReadContext*>(data);
  Event event;
  const gchar* uid = i_cal_component_get_uid(component);
  event.external_id = nonblank(uid);
  event.event_id = event.external_id ? context.calendar_uid + ":" + *event.external_id : std::string();
  event.title = nonblank(i_cal_component_get_summary(component)).value_or("");
  event.location = nonblank(i_cal_component_get_location(component));
  event.notes = nonblank(i_cal_component_get_description(component));
  if (ICalProperty* url = i_cal_component_get_first_property(component, I_CAL_URL_PROPERTY)) {
    event.url = nonblank(i_cal_property_get_url(url));
    g_object_unref(url);
  }
  event.cancelled = i_cal_component_get_status(component) == I_CAL_STATUS_CANCELLED;
  event.all_day = i_cal_time_is_date(start);
  ICalTimezone* start_zone = zone_of(start, component, I_CAL_DTSTART_PROPERTY, context);
  event.start_ms = to_unix_ms(start, start_zone);
  // An end without a zone of its own (a duration, say) is in the start's zone.
  ICalProperty* dtend = i_cal_component_get_first_property(component, I_CAL_DTEND_PROPERTY);
  const bool own_end = dtend != nullptr;
  if (dtend) g_object_unref(dtend);
  event.end_ms =
      end ? to_unix_ms(end, own_end ? zone_of(end, component, I_CAL_DTEND_PROPERTY, context) : start_zone)
          : event.start_ms;
  if (ICalProperty* organizer = i_cal_component_get_first_property(component, I_CAL_ORGANIZER_PROPERTY)) {
    event.organizer =
        read_participant(organizer, i_cal_property_get_organizer(organizer), context.own_addresses);
    g_object_unref(organizer);
  }
  for (ICalProperty* attendee = i_cal_component_get_first_property(component, I_CAL_ATTENDEE_PROPERTY);
       attendee;) {
    event.attendees.push_back(
        read_participant(attendee, i_cal_property_get_attendee(attendee), context.own_addresses));
    g_object_unref(attendee);
    attendee = i_cal_component_get_next_property(component, I_CAL_ATTENDEE_PROPERTY);
  }
  context.events->push_back(std::move(event));
  return TRUE;
}

std::set<std::string> own_addresses(ESourceRegistry* registry, ECalClient* client) {
  std::set<std::string> out;
  gchar* address = nullptr;
  if (e_client_get_backend_property_sync(E_CLIENT(client), E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS, &address,
                                         nullptr, nullptr) &&
      !blank(address))
    out.insert(address_of(address));
  g_free(address);
  GList* identities = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_MAIL_IDENTITY);
  for (GList* item = identities; item; item = item->next) {
    auto* extension = static_cast<ESourceMailIdentity*>(
        e_source_get_extension(static_cast<ESource*>(item->data), E_SOURCE_EXTENSION_MAIL_IDENTITY));
    if (const gchar* mail = e_source_mail_identity_get_address(extension); !blank(mail))
      out.insert(address_of(mail));
  }
  g_list_free_full(identities, g_object_unref);
  return out;
}

}  // namespace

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

std::optional<StoreError> check_access() {
  auto registry = open_registry();
  if (!registry) return registry.error();
  // The factory must answer for a calendar, not only the list of sources.
  auto client = connect(registry->calendars.front().get());
  if (!client) return client.error();
  return std::nullopt;
}

std::expected<std::vector<Event>, StoreError> read_events(std::int64_t from_ms, std::int64_t to_ms) {
  auto registry = open_registry();
  if (!registry) return std::unexpected(registry.error());
  std::vector<Event> events;
  for (const Owned<ESource>& source : registry->calendars) {
    auto client = connect(source.get());
    if (!client) return std::unexpected(client.error());
    if (e_client_is_readonly(E_CLIENT(client->get()))) continue;
    ReadContext context;
    context.client = client->get();
    context.calendar_uid = e_source_get_uid(source.get());
    context.own_addresses = own_addresses(registry->registry.get(), client->get());
    context.default_zone = e_cal_client_get_default_timezone(client->get());
    std::vector<Event> found;
    context.events = &found;
    e_cal_client_generate_instances_sync(client->get(), static_cast<time_t>(from_ms / 1000),
                                         static_cast<time_t>((to_ms + 999) / 1000), nullptr, collect_instance,
                                         &context);
    std::stable_sort(found.begin(), found.end(),
                     [](const Event& a, const Event& b) { return a.start_ms < b.start_ms; });
    for (Event& event : found) events.push_back(std::move(event));
  }
  return events;
}

// The watcher's GLib objects live on its own thread, whose main context receives their signals; only that
// thread touches them. The caller's thread waits for `ready` and later asks the thread to stop.
struct ChangeWatcher::Impl {
  std::function<void()> changed;
  std::mutex mutex;
  std::condition_variable ready_signal;
  bool ready = false;
  std::optional<StoreError> failure;
  std::unique_ptr<base::NamedThread> thread;

  // The watcher thread's own.
  Owned<GDBusConnection> bus;
  guint subscription = 0;
  Owned<ESourceRegistry> registry;
  std::vector<Owned<ECalClient>> clients;
  std::vector<Owned<ECalClientView>> views;
  GSource* rebuild = nullptr;

  void run(std::stop_token stop);
  std::optional<StoreError> watch();
  bool watch_calendars();
  void unwatch_calendars();
  void schedule_rebuild();
};

namespace {

void on_objects(ECalClientView*, gpointer, gpointer data) {
  static_cast<ChangeWatcher::Impl*>(data)->changed();
}

// Any signal of the sources service (a source added, removed, enabled, disabled or edited) may change
// the set of calendars. The service is subscribed to on the bus directly: its signals then arrive on the
// watcher's context whatever the calendar library does with its own registry objects.
void on_sources_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer data) {
  auto* impl = static_cast<ChangeWatcher::Impl*>(data);
  impl->changed();
  impl->schedule_rebuild();
}

gboolean rebuild_now(gpointer data) {
  auto* impl = static_cast<ChangeWatcher::Impl*>(data);
  g_source_unref(impl->rebuild);
  impl->rebuild = nullptr;
  impl->unwatch_calendars();
  (void)impl->watch_calendars();
  // A change made while the calendars were not watched would go unnoticed: one more read covers it.
  impl->changed();
  return G_SOURCE_REMOVE;
}

}  // namespace

void ChangeWatcher::Impl::schedule_rebuild() {
  if (rebuild) return;
  rebuild = g_idle_source_new();
  g_source_set_callback(rebuild, rebuild_now, this, nullptr);
  g_source_attach(rebuild, g_main_context_get_thread_default());
}

// A calendar that cannot be connected or watched is left out (the regular reads still see it); false
// then, or when the calendars cannot be listed.
bool ChangeWatcher::Impl::watch_calendars() {
  // A fresh registry lists the calendars as they are now.
  registry.reset(e_source_registry_new_sync(nullptr, nullptr));
  if (!registry) return false;
  bool all = true;
  GList* enabled = e_source_registry_list_enabled(registry.get(), E_SOURCE_EXTENSION_CALENDAR);
  for (GList* item = enabled; item; item = item->next) {
    auto* source = static_cast<ESource*>(item->data);
    if (!readable_kind(source)) continue;
    auto client = connect(source);
    ECalClientView* raw = nullptr;
    ErrorHolder error;
    if (!client || !e_cal_client_get_view_sync(client->get(), "#t", &raw, nullptr, &error.error) || !raw) {
      all = false;
      continue;
    }
    Owned<ECalClientView> view(raw);
    // Only changes matter: the objects already there are not announced.
    e_cal_client_view_set_flags(view.get(), E_CAL_CLIENT_VIEW_FLAGS_NONE, nullptr);
    for (const char* signal : {"objects-added", "objects-modified", "objects-removed"})
      g_signal_connect(view.get(), signal, G_CALLBACK(on_objects), this);
    ErrorHolder start_error;
    e_cal_client_view_start(view.get(), &start_error.error);
    if (start_error.error) {
      g_signal_handlers_disconnect_by_data(view.get(), this);
      all = false;
      continue;
    }
    clients.push_back(std::move(*client));
    views.push_back(std::move(view));
  }
  g_list_free_full(enabled, g_object_unref);
  return all;
}

void ChangeWatcher::Impl::unwatch_calendars() {
  for (auto& view : views) {
    g_signal_handlers_disconnect_by_data(view.get(), this);
    e_cal_client_view_stop(view.get(), nullptr);
  }
  views.clear();
  clients.clear();
}

std::optional<StoreError> ChangeWatcher::Impl::watch() {
  std::string bus_error;
  bus.reset(session_bus(bus_error));
  if (!bus) return StoreError{Problem::unavailable, "no session bus: " + bus_error};
  subscription =
      g_dbus_connection_signal_subscribe(bus.get(), kSourcesService, nullptr, nullptr, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_sources_signal, this, nullptr);
  // A calendar left unwatched fails the start, so that the next read tries again.
  if (!watch_calendars()) return StoreError{Problem::unavailable, "a calendar cannot be watched"};
  return std::nullopt;
}

void ChangeWatcher::Impl::run(std::stop_token stop) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<StoreError> problem = watch();
  {
    std::lock_guard lock(mutex);
    failure = problem;
    ready = true;
  }
  ready_signal.notify_all();
  if (!problem) {
    std::stop_callback wake(stop, [context] { g_main_context_wakeup(context); });
    while (!stop.stop_requested()) g_main_context_iteration(context, TRUE);
  }
  if (rebuild) {
    g_source_destroy(rebuild);
    g_source_unref(rebuild);
    rebuild = nullptr;
  }
  unwatch_calendars();
  if (subscription) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
  registry.reset();
  bus.reset();
  // Let the library finish what the objects above left queued on this context.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

std::expected<std::unique_ptr<ChangeWatcher>, StoreError> ChangeWatcher::start(
    std::function<void()> changed) {
  auto impl = std::make_unique<Impl>();
  impl->changed = std::move(changed);
  Impl* raw = impl.get();
  impl->thread =
      std::make_unique<base::NamedThread>("calendar-watch", [raw](std::stop_token stop) { raw->run(stop); });
  std::optional<StoreError> failure;
  {
    std::unique_lock lock(raw->mutex);
    raw->ready_signal.wait(lock, [raw] { return raw->ready; });
    failure = raw->failure;
  }
  std::unique_ptr<ChangeWatcher> watcher(new ChangeWatcher(std::move(impl)));
  if (failure) return std::unexpected(*failure);
  return watcher;
}

ChangeWatcher::ChangeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChangeWatcher::~ChangeWatcher() {
  impl_->thread->request_stop();
  impl_->thread->join();
}

}  // namespace corvalune::platform::calendar_store
