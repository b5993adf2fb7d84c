/*
 * Keeps the tray menu's English texts and flags under one lock and turns them into a shell model
 * on request. The setters change only the held state; the shell sees nothing until publish builds
 * a fresh model and hands it over. build publishes once before returning, so a caller receives the
 * state only if that first publish succeeded.
 */
#include "tray/tray.h"

#include <atomic>

#include "ui_language/ui_language.h"

namespace corvalune::tray {
namespace {

constexpr std::string_view kShowText = "Show Transcript";
constexpr std::string_view kQuitText = "Quit Corvalune";
constexpr std::string_view kNoticeText = "Tell everyone and get permission before recording.";

std::string next_generated_id() {
  static std::atomic<unsigned> counter{0};
  return "corvalune-tray-item-" + std::to_string(++counter);
}

}  // namespace

TrayState::TrayState() : notice_id_(next_generated_id()) {}

shell::TrayModel TrayState::model(bool chinese) const {
  // Copies all items under one lock, so title, status and listen belong to the same moment and
  // translation runs without holding the lock.
  const Items items = items_.with_locked_const([](const Items& held) { return held; });
  auto text = [&](std::string_view english) { return ui_language::localize_host_text(chinese, english); };
  shell::TrayModel model;
  model.tooltip = "Corvalune";
  if (!items.title.empty()) model.title = text(items.title);
  model.items.push_back({std::string(kShowItem), text(kShowText), true});
  model.items.push_back({"", "", true, true});
  // A sentence with values wins over the plain status: "Preparing transcription · 40%" has no
  // table entry of its own and is translated only through its {0} template.
  const std::string status = items.status_sentence.has_values()
                                 ? ui_language::localize_host_sentence(chinese, items.status_sentence)
                                 : text(items.status);
  model.items.push_back({std::string(kStatusItem), status, false});
  model.items.push_back({std::string(kListenItem), text(items.listen), items.listen_enabled, false, true,
                         items.listen_checked});
  model.items.push_back({notice_id_, text(kNoticeText), false});
  // Goes in as given, without translation, so a language change alone does not alter it; its owner
  // has to set it again.
  if (items.update_text) model.items.push_back({std::string(kUpdateItem), *items.update_text, true});
  model.items.push_back({"", "", true, true});
  model.items.push_back({std::string(kQuitItem), text(kQuitText), true});
  return model;
}

void TrayState::set_title(std::string english_text) {
  items_.with_locked([&](Items& items) { items.title = std::move(english_text); });
}

// Both fields are replaced together. A call without a sentence stores the default one, so an
// earlier sentence with values cannot keep hiding the new plain status.
void TrayState::set_status(std::string english_text, base::Sentence sentence) {
  items_.with_locked([&](Items& items) {
    items.status = std::move(english_text);
    items.status_sentence = std::move(sentence);
  });
}

void TrayState::set_listen(bool enabled, bool checked, std::string english_text) {
  items_.with_locked([&](Items& items) {
    items.listen_enabled = enabled;
    items.listen_checked = checked;
    items.listen = std::move(english_text);
  });
}

void TrayState::set_update_item(std::optional<std::string> text) {
  items_.with_locked([&](Items& items) { items.update_text = std::move(text); });
}

Result<void> TrayState::publish(shell::Shell& shell, bool chinese) const {
  return shell.set_tray(model(chinese));
}

Result<std::shared_ptr<TrayState>> build(shell::Shell& shell, bool chinese) {
  auto state = std::make_shared<TrayState>();
  TRY(state->publish(shell, chinese));
  return state;
}

}  // namespace corvalune::tray
