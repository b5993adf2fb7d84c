/*
 * Keeps one calendar registry for the whole process and hands out listings of, and connections to,
 * the calendars in it. A listing first tries the kept registry under a mutex; if there is none,
 * the calling thread queues an open on the keeper's main context and blocks until it is answered.
 * Bus notices handled on that same thread drop the registry when its service goes away, so the
 * next listing opens a new one. Connecting to a calendar and checking that the services are
 * present run on the caller's own thread and do not touch the kept state.
 */
#include "platform/calendar_sources.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/thread.h"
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
  // "&s" borrows each string from the reply instead of copying it, so the comparison has to happen
  // before the reply is released.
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


// The one registry of the process, opened on the keeper's own thread with that thread's main context as
// its own: the library delivers the registry's updates there (a source added, removed, enabled, renamed),
// and that thread runs them as they come and sleeps otherwise. Any thread may take a reference to it.
class KeptRegistry {
 public:
  static KeptRegistry& instance() {
    static KeptRegistry kept;
    return kept;
  }

  // The kept registry, opened first when none is kept.
  std::expected<Owned<ESourceRegistry>, StoreError> get() {
    // Blocks until the keeper's thread has answered, so it must not be called on that thread: it
    // would wait for itself.
    if (auto held = current()) return held;
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto opened = std::make_shared<std::promise<std::optional<StoreError>>>();
    auto answer = opened->get_future();
    {
      // The check and the post share one lock with the setting of stopped_ in run(). A task posted
      // here is therefore queued before the final drain and its promise is always answered;
      // otherwise the caller could wait for ever.
      std::lock_guard lock(mutex_);
      if (stopped_) return std::unexpected(StoreError{Problem::unavailable, "the application is ending"});
      post([this, opened] { opened->set_value(open()); });
    }
    if (auto problem = answer.get()) return std::unexpected(*problem);
    if (auto held = current()) return held;
    // It went away again while it was opened.
    return std::unexpected(StoreError{Problem::unavailable, "the desktop calendar service went away"});
  }

  std::uint64_t opens() const { return opens_.load(); }

  KeptRegistry(const KeptRegistry&) = delete;
  KeptRegistry& operator=(const KeptRegistry&) = delete;

 private:
  KeptRegistry() : context_(g_main_context_new()) {
    // An open waits for its calls' limits on the timer, which outlives this object's end.
    CallWatch::keep_timer();
    thread_ = std::make_unique<base::NamedThread>("calendar-list", [this](std::stop_token stop) { run(stop); });
  }
  ~KeptRegistry() {
    // The context is released only after the join, since run() uses it up to its last line.
    thread_->request_stop();
    thread_->join();
    g_main_context_unref(context_);
  }

  // A reference to the kept registry; none when none is kept.
  Owned<ESourceRegistry> current() {
    std::lock_guard lock(mutex_);
    // The reference is taken under the lock, so forget_registry() cannot release the object
    // between the test and the ref.
    if (!registry_) return nullptr;
    return Owned<ESourceRegistry>(static_cast<ESourceRegistry*>(g_object_ref(registry_.get())));
  }

  // Runs `task` on the keeper's thread.
  void post(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    // The source owns the heap copy of the task and deletes it when it is removed, after its
    // single run. Attaching gives the context its own reference, so the one from creation is
    // dropped at once.
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  void run(std::stop_token stop) {
    g_main_context_push_thread_default(context_);
    {
      // The loop sleeps inside a blocking iteration, so a stop request has to wake it. A wakeup
      // that arrives just before the iteration starts still makes it return.
      const std::stop_callback wake(stop, [this] { g_main_context_wakeup(context_); });
      while (!stop.stop_requested()) g_main_context_iteration(context_, TRUE);
    }
    {
      std::lock_guard lock(mutex_);
      // Set before the bus is dropped and the queue drained, so an open that runs during the drain
      // fails instead of creating a new connection or registry.
      stopped_ = true;
    }
    forget_bus();
    // What is still queued (an open asked meanwhile answers that the application is ending, and the
    // library's own updates) runs before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  // On the keeper's thread.
  std::optional<StoreError> open() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return StoreError{Problem::unavailable, "the application is ending"};
      // Two callers that both found nothing kept each post an open; the second ends here and
      // shares the first one's registry.
      if (registry_) return std::nullopt;
    }
    // on_closed() drops only the registry; the dead connection is replaced here, at the next open.
    if (bus_ && g_dbus_connection_is_closed(bus_.get())) forget_bus();
    if (!bus_) {
      std::string bus_error;
      bus_.reset(session_bus(bus_error));
      if (!bus_) return StoreError{Problem::unavailable, "no session bus: " + bus_error};
      // Made on the keeper's thread while its context is the default, so the notices arrive there.
      // The service's name as first argument filters out owner changes of other names.
      owner_changes_ = g_dbus_connection_signal_subscribe(
          bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
          kSourcesService, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, this, nullptr);
      closed_ = g_signal_connect(bus_.get(), "closed", G_CALLBACK(on_closed), this);
    }
    CallWatch watch;
    ErrorHolder error;
    Owned<ESourceRegistry> opened;
    {
      const CallWatch::Call call(watch);
      // Counts attempts, so an open that fails or times out is included.
      ++opens_;
      opened.reset(e_source_registry_new_sync(call.get(), &error.error));
      if (!opened && call.timed_out())
        return StoreError{Problem::unavailable, "the desktop calendar service did not answer in time"};
    }
    if (!opened) return StoreError{Problem::unavailable, error.text()};
    std::lock_guard lock(mutex_);
    registry_ = std::move(opened);
    return std::nullopt;
  }

  // The registry kept lists what the service that went away had: the next listing opens it again.
  void forget_registry() {
    // Declared before the lock and so destroyed after it: the registry's last reference may go
    // here, and that happens with the mutex free.
    Owned<ESourceRegistry> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(registry_);
  }

  void forget_bus() {
    forget_registry();
    if (!bus_) return;
    // The session connection is shared within the process and can outlive this reference, so both
    // handlers holding `this` are removed first. An id of 0 means nothing was connected.
    if (owner_changes_) g_dbus_connection_signal_unsubscribe(bus_.get(), owner_changes_);
    if (closed_) g_signal_handler_disconnect(bus_.get(), closed_);
    owner_changes_ = 0;
    closed_ = 0;
    bus_.reset();
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    // An empty old owner means the service has just appeared, perhaps started by the open itself,
    // and the registry stays. A change from ":1.42" to "" or to ":1.50" means the listed service
    // left, and the registry is dropped.
    if (old_owner && *old_owner) static_cast<KeptRegistry*>(data)->forget_registry();
  }

  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    static_cast<KeptRegistry*>(data)->forget_registry();
  }

  // Guards registry_ and stopped_, which any thread may reach through get().
  std::mutex mutex_;
  Owned<ESourceRegistry> registry_;
  bool stopped_ = false;
  std::atomic<std::uint64_t> opens_{0};
  GMainContext* context_;
  // The keeper thread's own.
  Owned<GDBusConnection> bus_;
  guint owner_changes_ = 0;
  gulong closed_ = 0;
  std::unique_ptr<base::NamedThread> thread_;
};

}  // namespace

GDBusConnection* session_bus(std::string& error_text) {
  ErrorHolder error;
  // The caller owns the returned reference; error_text is written only on failure.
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
  // Only these two exact names are refused; any other backend name passes.
  return backend != "contacts" && backend != "webcal";
}

std::string calendar_name(ESource* source) {
  std::string name = owned_text(e_source_dup_display_name(source));
  return blank(name.c_str()) ? std::string(e_source_get_uid(source)) : name;
}

std::expected<Registry, StoreError> kept_registry() {
  auto held = KeptRegistry::instance().get();
  if (!held) return std::unexpected(held.error());
  Registry out;
  out.registry = std::move(*held);
  GList* enabled = e_source_registry_list_enabled(out.registry.get(), E_SOURCE_EXTENSION_CALENDAR);
  for (GList* item = enabled; item; item = item->next) {
    auto* source = static_cast<ESource*>(item->data);
    // The list's own references are released below, so each source kept takes one more.
    if (readable_kind(source)) out.calendars.emplace_back(static_cast<ESource*>(g_object_ref(source)));
  }
  g_list_free_full(enabled, g_object_unref);
  return out;
}

std::expected<Registry, StoreError> listed_calendars() {
  auto out = kept_registry();
  if (out && out->calendars.empty())
    return std::unexpected(StoreError{Problem::no_calendars, "no enabled calendar is listed"});
  return out;
}

std::uint64_t registry_opens() {
  // Starts the keeper's thread if nothing has used it yet, but opens no registry.
  return KeptRegistry::instance().opens();
}

std::expected<Owned<ECalClient>, ConnectError> connect_calendar(ESource* source, CallWatch& watch) {
  ErrorHolder error;
  const CallWatch::Call call(watch);
  EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kConnectWaitSeconds,
                                              call.get(), &error.error);
  if (!client) {
    // Only a call that ran past its limit sets the flag; check_access() uses it to rank other
    // errors above late answers.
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
    // A service counts when it is running or the bus can start it. A call that fails counts as not
    // listed. With two names, two lists and 5000 ms a call, the worst case is about 20 seconds.
    if (!name_listed(bus.get(), "ListNames", name) && !name_listed(bus.get(), "ListActivatableNames", name))
      return false;
  }
  return true;
}

}  // namespace corvalune::platform::calendar_store
