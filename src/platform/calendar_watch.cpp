#include "platform/calendar_store.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <libecal/libecal.h>

#include "base/thread.h"
#include "platform/calendar_gobject.h"
#include "platform/calendar_sources.h"

namespace corvalune::platform::calendar_store {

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
  std::vector<Owned<ECalClient>> clients;
  std::vector<Owned<ECalClientView>> views;
  GSource* rebuild = nullptr;
  // The calendars' connections and views of the current round are asked for without waiting for them
  // (one the service is slow for is watched once it answers); a rebuild or the end cancels them.
  Owned<GCancellable> round;
  // A calendar whose watch could not be set up: the next read starts a new watcher.
  std::atomic<bool> failed{false};

  void run(std::stop_token stop);
  std::optional<StoreError> watch();
  bool watch_calendars();
  void unwatch_calendars();
  void schedule_rebuild();
  void watch_view(Owned<ECalClient> client, Owned<ECalClientView> view);
};

namespace {

void on_objects(ECalClientView*, gpointer, gpointer data) {
  static_cast<ChangeWatcher::Impl*>(data)->changed();
}

// The service starts a view after answering its start, reading what the calendar holds first, and drops
// the additions made meanwhile rather than announcing them (only changes are asked for). The view
// reports every change once it says it is complete: a read then covers the ones made before.
void on_complete(ECalClientView*, const GError*, gpointer data) {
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

namespace {

// One calendar's watch being set up: the round it belongs to (cancelled once the watcher rebuilds or
// ends, and then the watcher is not touched) and its client once connected.
struct PendingWatch {
  ChangeWatcher::Impl* impl;
  Owned<GCancellable> round;
  Owned<ECalClient> client;
};

void on_view(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingWatch> pending(static_cast<PendingWatch*>(data));
  ECalClientView* raw = nullptr;
  ErrorHolder error;
  const bool viewed = e_cal_client_get_view_finish(pending->client.get(), result, &raw, &error.error) && raw;
  Owned<ECalClientView> view(raw);
  if (g_cancellable_is_cancelled(pending->round.get())) return;
  if (!viewed) {
    pending->impl->failed = true;
    return;
  }
  pending->impl->watch_view(std::move(pending->client), std::move(view));
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingWatch> pending(static_cast<PendingWatch*>(data));
  ErrorHolder error;
  EClient* client = e_cal_client_connect_finish(result, &error.error);
  if (client) pending->client.reset(E_CAL_CLIENT(client));
  if (g_cancellable_is_cancelled(pending->round.get())) return;
  if (!client) {
    pending->impl->failed = true;
    return;
  }
  ECalClient* asked = pending->client.get();
  GCancellable* round = pending->round.get();
  e_cal_client_get_view(asked, "#t", round, on_view, pending.release());
}

}  // namespace

void ChangeWatcher::Impl::watch_view(Owned<ECalClient> client, Owned<ECalClientView> view) {
  // Only changes matter: the objects already there are not announced.
  e_cal_client_view_set_flags(view.get(), E_CAL_CLIENT_VIEW_FLAGS_NONE, nullptr);
  for (const char* signal : {"objects-added", "objects-modified", "objects-removed"})
    g_signal_connect(view.get(), signal, G_CALLBACK(on_objects), this);
  g_signal_connect(view.get(), "complete", G_CALLBACK(on_complete), this);
  ErrorHolder start_error;
  e_cal_client_view_start(view.get(), &start_error.error);
  if (start_error.error) {
    g_signal_handlers_disconnect_by_data(view.get(), this);
    failed = true;
    return;
  }
  clients.push_back(std::move(client));
  views.push_back(std::move(view));
}

// Each calendar's watch is asked for, and set up as its calendar answers; one that cannot be connected or
// watched is left out (the regular reads still see it) and marks the watcher failed. False when the
// calendars cannot be listed.
bool ChangeWatcher::Impl::watch_calendars() {
  // The kept registry lists the calendars as they are now.
  const auto listed = kept_registry();
  if (!listed) return false;
  round.reset(g_cancellable_new());
  for (const Owned<ESource>& source : listed->calendars) {
    auto* pending = new PendingWatch{this, Owned<GCancellable>(G_CANCELLABLE(g_object_ref(round.get()))), {}};
    e_cal_client_connect(source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kConnectWaitSeconds, round.get(),
                         on_connected, pending);
  }
  return true;
}

void ChangeWatcher::Impl::unwatch_calendars() {
  if (round) g_cancellable_cancel(round.get());
  round.reset();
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
  // Calendars that cannot be listed fail the start, so that the next read tries again.
  if (!watch_calendars()) return StoreError{Problem::unavailable, "the calendars cannot be watched"};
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

bool ChangeWatcher::failed() const {
  return impl_->failed.load();
}

ChangeWatcher::~ChangeWatcher() {
  impl_->thread->request_stop();
  impl_->thread->join();
}

}  // namespace corvalune::platform::calendar_store
