#include "platform/calendar_read.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include <malloc.h>

#include "platform/calendar_call_watch.h"
#include "platform/calendar_file_count.h"
#include "platform/calendar_occurrences.h"
#include "platform/calendar_series.h"
#include "platform/calendar_sources.h"

namespace corvalune::platform::calendar_store {
namespace {

// The calendar's events in [from_ms, to_ms), recurring ones expanded here (calendar_series.h). A query
// the service does not answer fails the read: an empty answer would read as a calendar with no meetings.
std::expected<std::vector<Event>, StoreError> read_calendar(ReadContext& context, std::int64_t from_ms,
                                                            std::int64_t to_ms) {
  std::vector<Event> found;
  context.events = &found;
  const auto from = static_cast<time_t>(from_ms / 1000);
  const auto to = static_cast<time_t>((to_ms + 999) / 1000);
  gchar* from_text = isodate_from_time_t(from);
  gchar* to_text = isodate_from_time_t(to);
  const std::string range =
      std::string("(occur-in-time-range? (make-time \"") + from_text + "\") (make-time \"" + to_text + "\"))";
  g_free(from_text);
  g_free(to_text);
  // The service's time-range test would expand every recurring event over the whole window (the same
  // costly expansion as the library's): it is asked only of single events, and the recurring ones are
  // listed as they are and expanded here, as far as the window and the limits reach.
  GSList* listed = nullptr;
  for (const std::string& query :
       {"(and (not (has-recurrences?)) " + range + ")", std::string("(has-recurrences?)")}) {
    GSList* part = nullptr;
    ErrorHolder error;
    const CallWatch::Call call(*context.watch);
    if (!e_cal_client_get_object_list_sync(context.client, query.c_str(), &part, call.get(), &error.error)) {
      g_slist_free_full(listed, g_object_unref);
      context.timed_out = call.timed_out();
      return std::unexpected(StoreError{Problem::unavailable, "list the calendar's events: " + error.text()});
    }
    const bool series_query = query.starts_with("(has-recurrences?)");
    if (series_query && g_slist_length(part) > kMostRepeatingEvents) {
      g_slist_free_full(part, g_object_unref);
      g_slist_free_full(listed, g_object_unref);
      // What the listing took is handed back at once rather than kept by the allocator for good.
      malloc_trim(0);
      context.too_large = true;
      return found;
    }
    listed = g_slist_concat(listed, part);
  }
  std::vector<ICalComponent*> components;
  for (GSList* item = listed; item; item = item->next)
    components.push_back(static_cast<ICalComponent*>(item->data));
  // A series' moved or changed occurrences are not always among the components the window query lists:
  // they are asked for by the series' UID.
  GSList* occurrences = nullptr;
  std::set<std::string> asked;
  for (std::size_t i = 0, listed_count = components.size(); i < listed_count; ++i) {
    const gchar* uid = i_cal_component_get_uid(components[i]);
    if (!uid || !e_cal_util_component_has_recurrences(components[i]) || asked.contains(uid)) continue;
    // Once the service did not answer for one series, the series after it are read without their moved
    // occurrences rather than waited for one by one.
    if (context.timed_out) continue;
    // Series listed whatever their dates: only one with an occurrence in the window is asked about.
    if (!occurs_in_window(components[i], context, from, to)) continue;
    asked.insert(uid);
    GSList* of_series = nullptr;
    ErrorHolder error;
    const CallWatch::Call call(*context.watch);
    if (!e_cal_client_get_objects_for_uid_sync(context.client, uid, &of_series, call.get(), &error.error)) {
      // Removed since it was listed: it has nothing to add.
      if (g_error_matches(error.error, E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND)) continue;
      // No answer in time: the series is read as listed, and the read says the service did not answer.
      if (call.timed_out()) {
        context.timed_out = true;
        continue;
      }
      g_slist_free_full(occurrences, g_object_unref);
      g_slist_free_full(listed, g_object_unref);
      return std::unexpected(
          StoreError{Problem::unavailable, "read the changed occurrences of a series: " + error.text()});
    }
    for (GSList* item = of_series; item; item = item->next) {
      ICalComponent* component = e_cal_component_get_icalcomponent(static_cast<ECalComponent*>(item->data));
      if (component && recurrence_id_ms(component, context)) components.push_back(component);
    }
    occurrences = g_slist_concat(occurrences, of_series);
  }
  expand_components(components, from, to, context);
  g_slist_free_full(occurrences, g_object_unref);
  g_slist_free_full(listed, g_object_unref);
  std::stable_sort(found.begin(), found.end(),
                   [](const Event& a, const Event& b) { return a.start_ms < b.start_ms; });
  return found;
}

std::set<std::string> own_addresses(ESourceRegistry* registry, ECalClient* client, CallWatch& watch) {
  std::set<std::string> out;
  gchar* address = nullptr;
  const CallWatch::Call call(watch);
  if (e_client_get_backend_property_sync(E_CLIENT(client), E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS, &address,
                                         call.get(), nullptr) &&
      !blank(address))
    out.insert(address_of(address));
  g_free(address);
  GList* identities = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_MAIL_IDENTITY);
  for (GList* item = identities; item; item = item->next) {
    auto* extension = static_cast<ESourceMailIdentity*>(
        e_source_get_extension(static_cast<ESource*>(item->data), E_SOURCE_EXTENSION_MAIL_IDENTITY));
    if (const std::string mail = owned_text(e_source_mail_identity_dup_address(extension)); !blank(mail.c_str()))
      out.insert(address_of(mail));
  }
  g_list_free_full(identities, g_object_unref);
  return out;
}

// The file in which the service keeps a calendar of this computer, when it keeps it in one.
std::optional<std::filesystem::path> calendar_file(ESource* source) {
  if (e_source_has_extension(source, E_SOURCE_EXTENSION_LOCAL_BACKEND)) {
    auto* local =
        static_cast<ESourceLocal*>(e_source_get_extension(source, E_SOURCE_EXTENSION_LOCAL_BACKEND));
    if (GFile* custom = e_source_local_dup_custom_file(local)) {
      gchar* path = g_file_get_path(custom);
      g_object_unref(custom);
      if (!path) return std::nullopt;
      std::filesystem::path out(path);
      g_free(path);
      return out;
    }
  }
  const gchar* uid = e_source_get_uid(source);
  if (!uid) return std::nullopt;
  return std::filesystem::path(e_get_user_data_dir()) / "calendar" / uid / "calendar.ics";
}

CalendarOutcome read_with(ESourceRegistry* registry, ESource* source, Owned<ECalClient> client,
                          std::int64_t from_ms, std::int64_t to_ms, std::int64_t now_ms, CallWatch& watch) {
  CalendarOutcome out;
  // A calendar kept on this computer is the user's own, never a shared or subscribed one: it is read
  // whatever the service says of changes. The service now and then says a calendar it opened moments
  // after the calendar was made accepts none, and keeps saying so while it runs.
  const bool own_file = backend_name(source) == "local";
  // Whether the calendar accepts changes is a property the client learns from the service's notices,
  // which may come after the answer to its open and, on a thread that runs no main context, are not
  // applied at all: a connection made while the service was still opening the calendar read as read-only,
  // and the calendar as empty, on every read. While the client says read-only, the service is asked.
  if (!own_file && e_client_is_readonly(E_CLIENT(client.get()))) {
    ErrorHolder error;
    const CallWatch::Call call(watch);
    if (!e_client_retrieve_properties_sync(E_CLIENT(client.get()), call.get(), &error.error)) {
      out.timed_out = call.timed_out();
      if (!out.timed_out)
        out.error = StoreError{Problem::unavailable, "read the calendar's properties: " + error.text()};
      return out;
    }
  }
  out.answered = true;
  out.read_only = !own_file && e_client_is_readonly(E_CLIENT(client.get()));
  // A calendar file of this computer is counted before anything of it is listed.
  if (!out.read_only && own_file) {
    if (const auto file = calendar_file(source)) {
      const auto repeating = count_repeating_events(*file, kMostRepeatingEvents + 1);
      if (repeating && *repeating > kMostRepeatingEvents) {
        out.too_large = true;
        out.client = std::move(client);
        return out;
      }
    }
  }
  if (!out.read_only) {
    ReadContext context;
    context.client = client.get();
    context.watch = &watch;
    context.calendar_uid = e_source_get_uid(source);
    context.own_addresses = own_addresses(registry, client.get(), watch);
    context.default_zone = e_cal_client_get_default_timezone(client.get());
    context.now_ms = now_ms;
    auto read = read_calendar(context, from_ms, to_ms);
    out.timed_out = context.timed_out;
    if (!read) {
      out.answered = false;
      if (!context.timed_out) out.error = read.error();
      return out;
    }
    out.events = std::move(*read);
    out.too_large = context.too_large;
  }
  out.client = std::move(client);
  return out;
}

}  // namespace

CalendarOutcome read_one_calendar(ESourceRegistry* registry, ESource* source, Owned<ECalClient> kept,
                                  std::int64_t from_ms, std::int64_t to_ms, std::int64_t now_ms,
                                  std::stop_token stop) {
  CallWatch watch(kAnswerLimit);
  const std::stop_callback give_up(stop, [&watch] { watch.cancel_all(); });
  if (kept) {
    CalendarOutcome out = read_with(registry, source, std::move(kept), from_ms, to_ms, now_ms, watch);
    if (!out.error || stop.stop_requested()) return out;
  }
  auto client = connect_calendar(source, watch);
  if (!client) {
    CalendarOutcome out;
    out.timed_out = client.error().timed_out;
    if (!out.timed_out) out.error = client.error().error;
    return out;
  }
  return read_with(registry, source, std::move(*client), from_ms, to_ms, now_ms, watch);
}

}  // namespace corvalune::platform::calendar_store
