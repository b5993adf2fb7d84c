/*
 * Derives the tray's texts from a recording state record and publishes them when they differ from
 * those last applied. tray_texts builds the English texts, localized turns them into what the user
 * will see, and refresh_tray_status compares that result with the shared TrayCache before posting
 * the tray calls to the main thread. The stop reminder window is handled in a similar way: a quick
 * check first, then the closing on the main thread.
 */
#include "sidecar/tray_status.h"

#include <utility>
#include <vector>

#include "base/ignore_failure.h"
#include "base/text.h"
#include "shell/shell.h"
#include "sidecar/services.h"
#include "tray/tray.h"
#include "ui_language/ui_language.h"

namespace corvalune::sidecar {
namespace {

// The user's own words on the status line, marked so the tray can put them in its language.
constexpr base::SentenceKey kOwnWords = "Me: {0}";

// The status line while listening: the newest utterance, "Me: " marking the user's own words.
StatusLine listening_status(const CaptureStateRecord& state) {
  if (state.utterances.empty()) return {"Listening to computer audio"};
  const LiveUtterance& last = state.utterances.back();
  if (last.source == "microphone") {
    // 56 characters plus the four of "Me: " make 60, the same limit as the other status lines.
    base::Sentence said = base::sentence(kOwnWords, truncate_status_text(last.text, 56));
    // text() is read before the sentence is moved; the elements of a braced list are evaluated
    // from left to right.
    return {said.text(), StatusKind::shown, std::move(said)};
  }
  return {truncate_status_text(last.text, 60)};
}

// A line as it is shown, with its sentence where one carries a number or a name (the tray translates
// that by its template).
StatusLine shown(const StatusLine& line) {
  return {truncate_status_text(line.text, 60), line.kind, line.sentence};
}

// The order decides what wins: an error text hides everything else, then the finalizing label,
// then what the phase calls for. Loading has no text of its own and shows the label.
StatusLine status_line(const CaptureStateRecord& state) {
  if (state.error) return {truncate_status_text(*state.error, 60)};
  const StatusLine label{state.label, state.label_kind, state.label_sentence};
  if (state.finalizing) return shown(label);
  switch (state.phase) {
    case Phase::listening:
      return listening_status(state);
    case Phase::error:
      return {"Something went wrong"};
    case Phase::ready:
      if (!CaptureState::is_idle_ready(state)) return CaptureState::preparation(state);
      // After a rejected listen request the label stays visible instead of the plain ready line,
      // until its kind is `ready` again.
      if (state.listen_rejection_rev == 0 || state.label_kind == StatusKind::ready) return {"Ready — not listening"};
      return shown(label);
    case Phase::loading:
      break;
  }
  return shown(label);
}

TrayCache localized(const TrayTexts& texts, bool chinese) {
  auto text = [&](const std::string& english) { return ui_language::localize_host_text(chinese, english); };
  // A status that is a sentence with values is translated by its template, never by reading its English.
  const std::string status = texts.status_sentence.has_values()
                                 ? ui_language::localize_host_sentence(chinese, texts.status_sentence)
                                 : text(texts.status_item);
  return TrayCache{text(texts.title),       text(texts.show_item), status,
                   text(texts.listen_item), text(texts.quit_item), texts.listen_checked,
                   texts.listen_enabled};
}

// A field added to TrayCache must be compared here too, or a change in it alone would not reach
// the tray. The status sentence needs no comparison, as its localized text is already in
// status_item.
bool same(const TrayCache& a, const TrayCache& b) {
  return a.title == b.title && a.show_item == b.show_item && a.status_item == b.status_item &&
         a.listen_item == b.listen_item && a.quit_item == b.quit_item &&
         a.listen_checked == b.listen_checked && a.listen_enabled == b.listen_enabled;
}

void close_stop_reminder_if_idle(Services& services) {
  auto state = services.state.get();
  // A missing state counts as no pending reminder, so the window is closed then too.
  if (state && state->pending_stop_reminder()) return;
  if (services.shell().has_window(kStopReminderWindow))
    base::ignore_failure(services.shell().close_window(kStopReminderWindow),
                         "a window that cannot be closed is passed over");
}

}  // namespace

// The title stays empty unless the state is finalizing or in error. Finalizing comes first for the
// title and the listen item, and it also unchecks and disables that item, so listening cannot be
// toggled until it ends.
TrayTexts tray_texts(const CaptureStateRecord& state) {
  TrayTexts texts;
  if (state.finalizing) {
    texts.title = "Finalizing…";
  } else if (state.phase == Phase::error) {
    texts.title = "Needs attention";
  }
  texts.show_item = "Show Transcript";
  StatusLine status = status_line(state);
  texts.status_item = std::move(status.text);
  texts.status_sentence = std::move(status.sentence);
  if (state.finalizing) {
    texts.listen_item = "Finalizing transcript…";
  } else if (state.phase == Phase::listening) {
    texts.listen_item = "Stop listening";
  } else {
    texts.listen_item = "Listen to computer audio";
  }
  texts.quit_item = "Quit Corvalune";
  texts.listen_checked = state.phase == Phase::listening && !state.finalizing;
  // Enabled while listening so it can be stopped, and when idle and ready so it can be started.
  texts.listen_enabled =
      !state.finalizing && (state.phase == Phase::listening || CaptureState::is_idle_ready(state));
  return texts;
}

void refresh_tray_status(base::Guarded<TrayCache>& cache, Services& services,
                         const CaptureStateRecord& state) {
  if (!services.shell.has()) return;
  const bool chinese = ui_language::is_chinese(services.ui_language);
  TrayTexts texts = tray_texts(state);
  auto tray = services.tray.get();
  if (!tray) return;
  // The cache holds localized texts, so a change of language alone also counts as a difference.
  const TrayCache wanted = localized(texts, chinese);
  // Comparing and storing under one lock means that two callers with the same texts post only one
  // update.
  auto changed = cache.with_locked([&](TrayCache& applied) {
    if (same(applied, wanted)) return false;
    applied = wanted;
    return true;
  });
  if (!changed) return;
  // The tray keeps the English texts and draws them in the interface language, so a later language
  // change relabels them too.
  base::ignore_failure(services.shell().post_to_main([&services, tray, texts = std::move(texts)] {
    tray->set_title(texts.title);
    tray->set_status(texts.status_item, texts.status_sentence);
    tray->set_listen(texts.listen_enabled, texts.listen_checked, texts.listen_item);
    // The language is read again here, since it may have changed between posting and running.
    base::ignore_failure(tray->publish(services.shell(), ui_language::is_chinese(services.ui_language)),
                         "the tray keeps its old labels");
  }),
                       "after exit the tray is gone");
}

void update_recording_stop_reminder(Services& services) {
  // Spares the main thread a task when no reminder is open. close_stop_reminder_if_idle checks the
  // window again, because it may be gone by the time the task runs.
  if (!services.shell.has() || !services.shell().has_window(kStopReminderWindow)) return;
  base::ignore_failure(services.shell().post_to_main([&services] { close_stop_reminder_if_idle(services); }),
                       "after exit the tray is gone");
}

// Keeps the end of the text, where the newest words are. The ellipsis takes one of the n
// characters: "abcdef" with n = 4 becomes "…def", and n = 1 leaves just the ellipsis.
std::string truncate_status_text(std::string_view text, std::size_t n) {
  const std::string_view trimmed = base::trim(text);
  // Counts characters, not bytes, so text outside ASCII is not cut too early.
  if (base::scalar_count(trimmed) <= n) return std::string(trimmed);
  // Keep the last n − 1 characters: walk back over whole UTF-8 sequences.
  std::size_t kept = 0;
  std::size_t start = trimmed.size();
  while (start > 0 && kept + 1 < n) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(trimmed[start]) & 0xC0) == 0x80) --start;
    ++kept;
  }
  return "…" + std::string(trimmed.substr(start));
}

}  // namespace corvalune::sidecar
