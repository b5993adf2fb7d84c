// The GTK backend's modal dialogs: file choosers (GtkFileChooserNative, so a desktop portal is used where
// one runs) and a message box. Each runs on the main thread while the calling worker thread waits for
// the answer; the main thread itself must not ask, since it would wait for itself.

#include <chrono>
#include <future>
#include <string>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "base/clock.h"
#include "base/person_wait.h"
#include "shell/gtk_shell_internal.h"

namespace corvalune::shell::gtk {
namespace {


// The answer a waiting worker receives exactly once: the person's choice, or `fallback` when the dialog
// goes away unanswered (the last holder drops it).
template <class T>
class Answer {
 public:
  explicit Answer(T fallback) : fallback_(std::move(fallback)) {}
  ~Answer() { give(std::move(fallback_)); }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  std::future<T> future() { return promise_.get_future(); }
  // Wakes the asking thread, which sleeps in base::sleep_until.
  void give(T value) {
    if (given_.exchange(true)) return;
    promise_.set_value(std::move(value));
    base::wake_sleepers();
  }

 private:
  T fallback_;
  std::promise<T> promise_;
  std::atomic<bool> given_{false};
};

using PathAnswer = Answer<std::optional<std::filesystem::path>>;
using DoneAnswer = Answer<bool>;

template <class T>
void release_answer(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<Answer<T>>*>(data);
}

template <class T>
void connect_response(gpointer dialog, GCallback handler, const std::shared_ptr<Answer<T>>& answer) {
  g_signal_connect_data(dialog, "response", handler, new std::shared_ptr<Answer<T>>(answer),
                        release_answer<T>, GConnectFlags{});
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& answer = *static_cast<std::shared_ptr<PathAnswer>*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  answer->give(std::move(chosen));
  g_object_unref(dialog);  // the reference taken at creation; freed once this signal returns
}

void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  auto& answer = *static_cast<std::shared_ptr<DoneAnswer>*>(data);
  answer->give(true);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// "pdf" -> "*.[pP][dD][fF]": file systems are case-sensitive, extensions in the wild are not.
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) {
      pattern += c;
      continue;
    }
    const char lower = static_cast<char>(c | 0x20);
    const char upper = static_cast<char>(lower & ~0x20);
    pattern += fmt::format("[{}{}]", lower, upper);
  }
  return pattern;
}

void add_filter(GtkFileChooser* chooser, const FileFilter& filter) {
  if (filter.extensions.empty()) return;
  GtkFileFilter* gtk_filter = gtk_file_filter_new();
  gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
  for (const auto& extension : filter.extensions) {
    gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
  }
  gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
}

GtkWindow* dialog_parent(GtkShell& shell) {
  WindowEntry* main = shell.find_window(shell.config().main_window.label);
  if (!main || !gtk_widget_get_visible(main->window)) return nullptr;
  return GTK_WINDOW(main->window);
}

// Runs `start` on the main thread and waits for the answer it hands to the dialog. Gives `fallback`
// when called on the main thread, when the loop has ended, or when the dialog is dropped unanswered.
template <class T>
T ask_main_thread(GtkShell& shell, const std::shared_ptr<std::atomic<bool>>& loop_ended, T fallback,
                  std::function<void(GtkShell&, const std::shared_ptr<Answer<T>>&)> start) {
  if (shell.on_main_thread()) {
    fmt::print(stderr, "[corvalune] a dialog was asked for on the main thread; call it from a worker\n");
    return fallback;
  }
  auto answer = std::make_shared<Answer<T>>(fallback);
  auto future = answer->future();
  const auto posted =
      shell.post_to_main([weak = shell.lifeline(), answer = std::move(answer), start = std::move(start)] {
        if (auto self = weak.lock()) start(**self, answer);
      });
  if (!posted) return fallback;
  // The task waiting here may wait for as long as the person takes; the other tasks run meanwhile. It
  // sleeps until the answer is given or the loop ends (each wakes the sleepers).
  const base::PersonWait waiting;
  base::sleep_until({}, std::chrono::steady_clock::time_point::max(), [&] {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready || loop_ended->load();
  });
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return fallback;
  return future.get();
}

}  // namespace

std::optional<std::filesystem::path> GtkShell::open_file_dialog(const FileFilter& filter) {
  return ask_main_thread<std::optional<std::filesystem::path>>(
      *this, loop_ended_, std::nullopt, [filter](GtkShell& self, const std::shared_ptr<PathAnswer>& answer) {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            "Open File", dialog_parent(self), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        add_filter(GTK_FILE_CHOOSER(dialog), filter);
        connect_response(dialog, G_CALLBACK(on_file_response), answer);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
      });
}

std::optional<std::filesystem::path> GtkShell::save_file_dialog(std::string_view default_name,
                                                                const std::vector<FileFilter>& filters) {
  return ask_main_thread<std::optional<std::filesystem::path>>(
      *this, loop_ended_, std::nullopt,
      [name = std::string(default_name), filters](GtkShell& self, const std::shared_ptr<PathAnswer>& answer) {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            "Save File", dialog_parent(self), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
        for (const auto& filter : filters) add_filter(chooser, filter);
        connect_response(dialog, G_CALLBACK(on_file_response), answer);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
      });
}

void GtkShell::message_dialog(std::string_view title, std::string_view message) {
  show_message_dialog(MessageDialog{.kind = MessageDialog::Kind::info,
                                    .title = std::string(title),
                                    .message = std::string(message),
                                    .button = {}});
}

void GtkShell::show_message_dialog(const MessageDialog& message) {
  (void)ask_main_thread<bool>(
      *this, loop_ended_, false, [message](GtkShell& self, const std::shared_ptr<DoneAnswer>& answer) {
        const GtkMessageType type = message.kind == MessageDialog::Kind::error     ? GTK_MESSAGE_ERROR
                                    : message.kind == MessageDialog::Kind::warning ? GTK_MESSAGE_WARNING
                                                                                   : GTK_MESSAGE_INFO;
        // Texts go in as arguments of "%s", never as format strings.
        GtkWidget* dialog = gtk_message_dialog_new(dialog_parent(self), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                                   message.button.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE,
                                                   "%s", message.title.c_str());
        if (!message.button.empty()) {
          gtk_dialog_add_button(GTK_DIALOG(dialog), message.button.c_str(), GTK_RESPONSE_CLOSE);
        }
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), self.config().app_name.c_str());
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        connect_response(dialog, G_CALLBACK(on_message_response), answer);
        gtk_widget_show(dialog);
      });
}

}  // namespace corvalune::shell::gtk
