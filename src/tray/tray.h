#pragma once
// The tray icon's menu: show the transcript window, the recording status line, listening to the
// computer's audio, the consent notice, and quit; the update item appears when an update is offered.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "base/sentence.h"
#include "shell/shell.h"

namespace corvalune::tray {

inline constexpr std::string_view kShowItem = "corvalune-tray-show";
inline constexpr std::string_view kStatusItem = "corvalune-tray-status";
inline constexpr std::string_view kListenItem = "corvalune-tray-listen";
inline constexpr std::string_view kQuitItem = "corvalune-tray-quit";
inline constexpr std::string_view kUpdateItem = "corvalune-tray-update";

// The tray's items, in English, with the state their owners gave them; the shell shows them in the
// effective interface language.
class TrayState {
 public:
  TrayState();

  // The model as the shell shows it, in the given language.
  shell::TrayModel model(bool chinese) const;

  // Owners change their items; each change is published to the shell by `publish`.
  // The text beside the icon (empty: none).
  void set_title(std::string english_text);
  // A status that carries a number or a name comes with its sentence, which is translated by its template.
  void set_status(std::string english_text, base::Sentence sentence = {});
  void set_listen(bool enabled, bool checked, std::string english_text);
  // Shows the update item with a text, or removes it from the menu.
  void set_update_item(std::optional<std::string> text);

  // Publishes the menu to the shell in the given language (again whenever the language changes).
  Result<void> publish(shell::Shell& shell, bool chinese) const;

 private:
  // What the owners set, in English.
  struct Items {
    std::string title;
    std::string status = "Preparing transcription…";
    base::Sentence status_sentence;
    std::string listen = "Listen to computer audio";
    bool listen_enabled = false;
    bool listen_checked = false;
    std::optional<std::string> update_text;
  };

  base::Guarded<Items> items_;
  const std::string notice_id_;
};

// The tray state with the menu built and published; run once by start-up on the main thread.
Result<std::shared_ptr<TrayState>> build(shell::Shell& shell, bool chinese);

}  // namespace corvalune::tray
