#include "platform/calendar_store.h"

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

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

std::expected<Owned<ECalClient>, StoreError> connect_calendar(ESource* source) {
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
  std::int64_t now_ms = 0;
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

// An occurrence's start and end in Unix milliseconds.
std::pair<std::int64_t, std::int64_t> times_of(ICalComponent* component, ICalTime* start, ICalTime* end,
                                               const ReadContext& context) {
  ICalTimezone* start_zone = zone_of(start, component, I_CAL_DTSTART_PROPERTY, context);
  const std::int64_t start_ms = to_unix_ms(start, start_zone);
  if (!end) return {start_ms, start_ms};
  // An end without a zone of its own (a duration, say) is in the start's zone.
  ICalProperty* dtend = i_cal_component_get_first_property(component, I_CAL_DTEND_PROPERTY);
  const bool own_end = dtend != nullptr;
  if (dtend) g_object_unref(dtend);
  return {start_ms,
          to_unix_ms(end, own_end ? zone_of(end, component, I_CAL_DTEND_PROPERTY, context) : start_zone)};
}

Event make_event(ICalComponent* component, ICalTime* start, ICalTime* end, const ReadContext& context) {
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
  std::tie(event.start_ms, event.end_ms) = times_of(component, start, end, context);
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
  return event;
}

// The occurrence time a moved or changed occurrence replaces, in Unix milliseconds; none for a component
// that is not such an occurrence.
std::optional<std::int64_t> recurrence_id_ms(ICalComponent* component, const ReadContext& context) {
  ICalProperty* property = i_cal_component_get_first_property(component, I_CAL_RECURRENCEID_PROPERTY);
  if (!property) return std::nullopt;
  g_object_unref(property);
  ICalTime* id = i_cal_component_get_recurrenceid(component);
  if (!id) return std::nullopt;
  std::optional<std::int64_t> out;
  if (!i_cal_time_is_null_time(id))
    out = to_unix_ms(id, zone_of(id, component, I_CAL_RECURRENCEID_PROPERTY, context));
  g_object_unref(id);
  return out;
}

// One component's expansion: its occurrences in the window up to the per-event limits, without those
// that a component of their own replaces.
struct Expansion {
  ReadContext* context = nullptr;
  const std::set<std::int64_t>* replaced = nullptr;
  std::size_t ahead = 0;
  std::size_t ended = 0;
};

gboolean collect_occurrence(ICalComponent* component, ICalTime* start, ICalTime* end, gpointer data,
                            GCancellable*, GError**) {
  auto& expansion = *static_cast<Expansion*>(data);
  ReadContext& context = *expansion.context;
  const auto [start_ms, end_ms] = times_of(component, start, end, context);
  if (expansion.replaced && expansion.replaced->contains(start_ms)) return TRUE;
  if (end_ms <= context.now_ms) {
    // Occurrences already over come first in the expansion; past the limit they are dropped, not
    // counted against the ones still ahead.
    if (expansion.ended >= kOccurrenceLimit) return TRUE;
    ++expansion.ended;
  } else {
    ++expansion.ahead;
  }
  context.events->push_back(make_event(component, start, end, context));
  return expansion.ahead < kOccurrenceLimit ? TRUE : FALSE;
}

// The calendar's events in [from_ms, to_ms). Recurring events are expanded here, one component at a
// time, rather than by the client library's instance generator, which copies the whole component for
// every occurrence in the window before handing out the first: an event repeating every minute with no
// end meant some 20,000 copies on every read.
std::vector<Event> read_calendar(ReadContext& context, std::int64_t from_ms, std::int64_t to_ms) {
  std::vector<Event> found;
  context.events = &found;
  const auto from = static_cast<time_t>(from_ms / 1000);
  const auto to = static_cast<time_t>((to_ms + 999) / 1000);
  gchar* from_text = isodate_from_time_t(from);
  gchar* to_text = isodate_from_time_t(to);
  const std::string query =
      std::string("(occur-in-time-range? (make-time \"") + from_text + "\") (make-time \"" + to_text + "\"))";
  g_free(from_text);
  g_free(to_text);
  GSList* listed = nullptr;
  if (!e_cal_client_get_object_list_sync(context.client, query.c_str(), &listed, nullptr, nullptr))
    return found;
  std::vector<ICalComponent*> components;
  for (GSList* item = listed; item; item = item->next)
    components.push_back(static_cast<ICalComponent*>(item->data));
  // A series' moved or changed occurrences are not always among the components the window query lists:
  // they are asked for by the series' UID.
  GSList* occurrences = nullptr;
  std::set<std::string> asked;
  for (std::size_t i = 0, listed_count = components.size(); i < listed_count; ++i) {
    const gchar* uid = i_cal_component_get_uid(components[i]);
    if (!uid || !e_cal_util_component_has_recurrences(components[i]) || !asked.insert(uid).second) continue;
    GSList* of_series = nullptr;
    if (!e_cal_client_get_objects_for_uid_sync(context.client, uid, &of_series, nullptr, nullptr)) continue;
    for (GSList* item = of_series; item; item = item->next) {
      ICalComponent* component = e_cal_component_get_icalcomponent(static_cast<ECalComponent*>(item->data));
      if (component && recurrence_id_ms(component, context)) components.push_back(component);
    }
    occurrences = g_slist_concat(occurrences, of_series);
  }
  // Occurrences moved or changed on their own replace the series' occurrence at their recurrence id.
  std::unordered_map<std::string, std::set<std::int64_t>> replaced;
  std::vector<ICalComponent*> unique;
  for (ICalComponent* component : components) {
    const gchar* uid = i_cal_component_get_uid(component);
    const auto id = recurrence_id_ms(component, context);
    if (uid && id && !replaced[uid].insert(*id).second) continue;  // listed and asked for: read once
    unique.push_back(component);
  }
  ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
  ICalTime* window_start = i_cal_time_new_from_timet_with_zone(from, FALSE, utc);
  ICalTime* window_end = i_cal_time_new_from_timet_with_zone(to, FALSE, utc);
  for (ICalComponent* component : unique) {
    if (i_cal_component_isa(component) != I_CAL_VEVENT_COMPONENT) continue;
    Expansion expansion;
    expansion.context = &context;
    const gchar* uid = i_cal_component_get_uid(component);
    if (uid && !recurrence_id_ms(component, context))
      if (auto found_ids = replaced.find(uid); found_ids != replaced.end())
        expansion.replaced = &found_ids->second;
    e_cal_recur_generate_instances_sync(component, window_start, window_end, collect_occurrence, &expansion,
                                        e_cal_client_tzlookup_cb, context.client,
                                        context.default_zone ? context.default_zone : utc, nullptr, nullptr);
  }
  g_object_unref(window_start);
  g_object_unref(window_end);
  g_slist_free_full(occurrences, g_object_unref);
  g_slist_free_full(listed, g_object_unref);
  std::stable_sort(found.begin(), found.end(),
                   [](const Event& a, const Event& b) { return a.start_ms < b.start_ms; });
  return found;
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
  auto client = connect_calendar(registry->calendars.front().get());
  if (!client) return client.error();
  return std::nullopt;
}

std::expected<std::vector<Event>, StoreError> read_events(std::int64_t from_ms, std::int64_t to_ms,
                                                          std::int64_t now_ms) {
  auto registry = open_registry();
  if (!registry) return std::unexpected(registry.error());
  std::vector<Event> events;
  for (const Owned<ESource>& source : registry->calendars) {
    auto client = connect_calendar(source.get());
    if (!client) return std::unexpected(client.error());
    if (e_client_is_readonly(E_CLIENT(client->get()))) continue;
    ReadContext context;
    context.client = client->get();
    context.calendar_uid = e_source_get_uid(source.get());
    context.own_addresses = own_addresses(registry->registry.get(), client->get());
    context.default_zone = e_cal_client_get_default_timezone(client->get());
    context.now_ms = now_ms;
    for (Event& event : read_calendar(context, from_ms, to_ms)) events.push_back(std::move(event));
  }
  return events;
}

// The watcher's GLib objects live on its own thread, whose main context receives their signals; only that
// thread touches them. The caller's thread waits for `started` and later asks the thread to stop.
struct ChangeWatcher::Impl {
  std::function<void()> changed;
  // Set once by the watcher thread: how its start went (a problem, or none).
  std::promise<std::optional<StoreError>> started;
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
    auto client = connect_calendar(source);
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
  started.set_value(problem);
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
  auto started = impl->started.get_future();
  impl->thread =
      std::make_unique<base::NamedThread>("calendar-watch", [raw](std::stop_token stop) { raw->run(stop); });
  const std::optional<StoreError> failure = started.get();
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
