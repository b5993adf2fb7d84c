// The GTK backend's tray icon (Ayatana AppIndicator with a GtkMenu) and notifications (libnotify).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/stat.h>

#include "base/environment.h"
#include "shell/gtk_shell_internal.h"

namespace corvalune::shell::gtk {
namespace {

constexpr const char* kIndicatorId = "digital.yorv.corvalune";
constexpr const char* kIconName = "audio-input-microphone";
constexpr const char* kItemIdKey = "corvalune-tray-id";

// The indicator talks to the tray host over the session bus. Without a bus the desktop gave us, GLib would
// try to launch one (dbus-launch) and the indicator libraries print their warnings about it.
bool has_session_bus(const base::Environment& environment) {
  if (base::is_set(environment.find("DBUS_SESSION_BUS_ADDRESS"))) return true;
  const auto runtime = environment.find("XDG_RUNTIME_DIR");
  if (!base::is_set(runtime)) return false;
  struct stat info {};
  const std::string socket = (std::filesystem::path(*runtime) / "bus").string();
  return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

void on_tray_activate(GtkMenuItem* item, gpointer data) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id) static_cast<GtkShell*>(data)->tray_item_activated(id);
}

GtkWidget* build_menu(const TrayModel& model, GtkShell* shell) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayItem& item : model.items) {
    GtkWidget* widget = nullptr;
    if (item.separator) {
      widget = gtk_separator_menu_item_new();
    } else if (item.checkable) {
      widget = gtk_check_menu_item_new_with_label(item.text.c_str());
      // Ticked before the handler is connected: setting the state activates the item.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    } else {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.separator) {
      g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_tray_activate), shell);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// libnotify keeps process-wide state: initialise it once and show one notification at a time.
base::Guarded<bool>& notify_ready() {
  static base::Guarded<bool> ready(false);
  return ready;
}

// The answer a shown notification still owes; it lives as long as the notification object.
struct PendingAnswer {
  std::function<void(std::string_view)> respond;
  bool answered = false;

  void give(std::string_view answer) {
    if (answered) return;
    answered = true;
    respond(answer);
  }
};

constexpr const char* kAnswerKey = "corvalune-answer";
// The notification service's reason for a notification the person dismissed.
constexpr gint kDismissedByUser = 2;

void on_notification_action(NotifyNotification*, char* action, gpointer data) {
  static_cast<PendingAnswer*>(data)->give(action ? action : "");
}

void on_notification_closed(NotifyNotification* note, gpointer data) {
  // An expired bubble, or one closed by the application, is no answer; after an action the service
  // also reports the close, which the answer given already covers.
  if (notify_notification_get_closed_reason(note) == kDismissedByUser)
    static_cast<PendingAnswer*>(data)->give(kNotificationClosed);
  // The reference kept while the answer was awaited goes once this signal has been delivered.
  g_idle_add(
      [](gpointer object) -> gboolean {
        g_object_unref(object);
        return G_SOURCE_REMOVE;
      },
      note);
}

}  // namespace

Result<void> GtkShell::set_tray(const TrayModel& tray) {
  tray_model_.with_locked([&](TrayModel& model) { model = tray; });
  return on_main([](GtkShell& self) {
    self.apply_tray();
    return ok();
  });
}

TrayModel GtkShell::tray() const {
  return tray_model_.with_locked_const([](const TrayModel& model) { return model; });
}

void GtkShell::apply_tray() {
  if (tray_unavailable_) return;
  const TrayModel model = tray();
  if (!indicator_ && !has_session_bus(config_.process_environment())) {
    tray_unavailable_ = true;
    fmt::print(stderr, "[corvalune] no session bus: the tray icon is not shown\n");
    return;
  }
  if (!indicator_) {
    // Without a tray host the indicator simply stays unseen; the application goes on.
    indicator_ = app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  const std::string title = model.title.empty() ? config_.app_name : model.title;
  app_indicator_set_title(indicator_, (model.tooltip.empty() ? title : model.tooltip).c_str());
  app_indicator_set_label(indicator_, model.title.c_str(), nullptr);

  GtkWidget* menu = build_menu(model, this);
  g_object_ref_sink(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  if (tray_menu_) {
    gtk_widget_destroy(tray_menu_);
    g_object_unref(tray_menu_);
  }
  tray_menu_ = menu;
}

void GtkShell::tray_item_activated(std::string_view id) {
  if (config_.on_tray_item) config_.on_tray_item(id);
}

void GtkShell::release_tray() {
  if (tray_menu_) {
    gtk_widget_destroy(tray_menu_);
    g_object_unref(tray_menu_);
    tray_menu_ = nullptr;
  }
  if (indicator_) {
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
}

Result<void> GtkShell::notify(const Notification& notification) {
  auto shown = notify_ready().with_locked([&](bool& ready) -> Result<void> {
    if (!ready) ready = notify_init(config_.app_name.c_str());
    if (!ready) return fail(uncoded, "notifications are unavailable");
    NotifyNotification* note =
        notify_notification_new(notification.title.c_str(), notification.body.c_str(), kIconName);
    PendingAnswer* pending = nullptr;
    if (notification.on_answer) {
      // Actions and the close arrive on the main loop; the notification is kept until it is closed.
      pending = new PendingAnswer{.respond = notification.on_answer, .answered = false};
      g_object_set_data_full(G_OBJECT(note), kAnswerKey, pending,
                             [](gpointer data) { delete static_cast<PendingAnswer*>(data); });
      notify_notification_add_action(note, std::string(kNotificationClicked).c_str(), notification.title.c_str(),
                                     on_notification_action, pending, nullptr);
      for (const NotificationAction& action : notification.actions) {
        notify_notification_add_action(note, action.id.c_str(), action.label.c_str(), on_notification_action,
                                       pending, nullptr);
      }
      g_signal_connect(note, "closed", G_CALLBACK(on_notification_closed), pending);
    }
    GError* error = nullptr;
    const gboolean done = notify_notification_show(note, &error);
    // Without an answer to wait for (or when nothing was shown) the notification is not kept.
    if (!pending || !done) g_object_unref(note);
    if (done) return ok();
    std::string text = error && error->message ? error->message : "the notification could not be shown";
    if (error) g_error_free(error);
    return fail(uncoded, std::move(text));
  });
  return shown;
}

Result<bool> GtkShell::request_notification_permission() {
  // The desktop has no per-application grant: posting is allowed whenever a notification service
  // answers on the session bus.
  auto granted = notify_ready().with_locked([&](bool& ready) -> Result<bool> {
    if (!ready) ready = notify_init(config_.app_name.c_str());
    if (!ready) return fail(uncoded, "notifications are unavailable");
    char* name = nullptr;
    if (!notify_get_server_info(&name, nullptr, nullptr, nullptr)) return fail(uncoded, "no notification service is running");
    g_free(name);
    return true;
  });
  return granted;
}

}  // namespace corvalune::shell::gtk
