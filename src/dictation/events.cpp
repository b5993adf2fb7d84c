// The capture service's dictation events: the session kept in step, the floating panel that shows the
// words forming, the language learned from what was said, and the final text typed where the keyboard
// is. Only the final text is ever typed: a preview is revised as audio arrives, and text pasted into
// another application cannot be revised.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "dictation/dictation.h"
#include "dictation/texts.h"
#include "language_detection/language_detection.h"
#include "platform/x11_input.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "ui_language/ui_language.h"

namespace corvalune::dictation {
namespace {

// The top language of the whole text, with the share of the text in it as the confidence (none when
// the detector itself calls the result unreliable).
std::optional<std::pair<std::string, double>> identify_with_cld2(std::string_view text) {
  const auto reading = language_detection::read_language(text);
  if (!reading || !reading->reliable) return std::nullopt;
  return std::make_pair(reading->code, reading->percent / 100.0);
}

std::string panel_page(Services& services) {
  return std::string("dictation.html?lang=") +
         (ui_language::is_chinese(services.ui_language) ? "zh-CN" : "en");
}

// What the accessibility bus says of the focused field; the log says once per run when no bus can tell.
platform::AccessibleFocus focused_field(Services& services, Dictation& dictation) {
  if (!services.accessible_focus) return platform::AccessibleFocus::not_found;
  const platform::AccessibleFocus focus = services.accessible_focus();
  if (focus == platform::AccessibleFocus::no_bus && !dictation.told_no_accessibility.exchange(true)) {
    fmt::print(stderr, "[corvalune] dictation: {}\n", kNoAccessibilityBus);
  }
  return focus;
}

void emit_main(Services& services, std::string_view event, const nlohmann::ordered_json& payload) {
  base::ignore_failure(
      app_window::emit_to_main_window(services.windows, event, base::json::to_compact_string(payload)),
      "a page that is not there hears nothing");
}

}  // namespace

void show_panel(Services& services) {
  if (!services.shell.has()) return;
  // Window operations belong to the main thread; none of them is awaited.
  base::ignore_failure(services.shell().post_to_main([&services] {
    auto& shell = services.shell();
    if (!shell.has_window(kPanelLabel)) {
      auto options = app_window::new_panel_window(kPanelLabel, panel_page(services));
      options.title = std::string(kPanelTitle);
      options.width = kPanelWidth;
      options.height = kPanelHeight;
      options.transparent = true;
      if (!shell.create_window(options)) return;
      // The paste goes to whatever has the keyboard: the panel must never take it.
      base::ignore_failure(shell.set_focusable(kPanelLabel, false), "the panel only shows words");
      base::ignore_failure(shell.set_visible_on_all_workspaces(kPanelLabel, true),
                           "the panel only shows words");
      for (const shell::Monitor& monitor : shell.monitors()) {
        if (!monitor.primary) continue;
        const double scale = monitor.scale > 0 ? monitor.scale : 1.0;
        const double x = (monitor.width / scale - kPanelWidth) / 2;
        const double y = monitor.height / scale - kPanelHeight - kPanelBottomGap;
        base::ignore_failure(shell.set_window_position(kPanelLabel, monitor.x + static_cast<int>(x * scale),
                                                       monitor.y + static_cast<int>(y * scale)),
                             "an unplaced panel stays where it was built");
      }
    }
    base::ignore_failure(shell.show_window(kPanelLabel), "the panel only shows words");
  }),
                       "after exit there is no panel");
}

void hide_panel(Services& services) {
  if (!services.shell.has()) return;
  base::ignore_failure(services.shell().post_to_main([&services] {
    auto& shell = services.shell();
    if (shell.has_window(kPanelLabel)) {
      base::ignore_failure(shell.hide_window(kPanelLabel), "a panel that cannot hide stays");
    }
  }),
                       "after exit there is no panel");
}

void emit_preview(Services& services, std::string_view state, std::optional<std::string_view> text) {
  if (!services.shell.has()) return;
  nlohmann::ordered_json payload;
  payload["state"] = state;
  payload["text"] = text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  base::ignore_failure(
      services.shell().emit(kPreviewEvent, base::json::to_compact_string(payload), kPanelLabel),
      "without the panel nobody hears the preview");
}

void show_refusal(Services& services, std::string_view message) {
  show_panel(services);
  emit_preview(services, "refused", message);
  auto dictation = services.dictation.get();
  if (!dictation) return;
  // Hidden after a while whatever happened since, even if another dictation started meanwhile.
  const auto deadline = Dictation::deadline_after(dictation->timings().refusal_hide);
  dictation->spawn("dictation-refusal", [&services, deadline](std::stop_token stop) {
    if (Dictation::wait_until(stop, deadline)) hide_panel(services);
  });
}

void learn_language(Services& services, std::string_view text) {
  const auto identified =
      services.identify_language ? services.identify_language(text) : identify_with_cld2(text);
  if (!identified || identified->second <= 0.9) return;
  if (std::ranges::find(kLanguages, identified->first) == kLanguages.end()) return;
  auto store = services.store.get();
  if (!store || !store->is_open()) return;
  base::ignore_failure(store::save_setting(*store, kLanguageSetting, identified->first),
                       "the language is learned again next time");
}

Result<Insertion> insert_text(Services& services, const std::string& text) {
  auto dictation = services.dictation.get();
  if (!dictation) return fail(uncoded, std::string(kClipboardRefused));
  // Without keyboard access to the display the text can only be offered on the clipboard, and on a
  // display nobody reads from, not even that.
  // One display connection for the checks and the keystroke.
  auto display = platform::x11::DisplayHandle::open();
  const bool trusted = display && display->input_available();
  const platform::x11::Focus focus = trusted ? display->input_focus() : platform::x11::Focus::unknown;
  // The focused program is asked what has its focus before the keyboard probe below: the probe's instant
  // grab leaves that program's window inactive until it has handled the grab's end, and asked meanwhile
  // it says nothing has the focus, which would let the words be typed into a password field.
  const platform::AccessibleFocus field = trusted && focus == platform::x11::Focus::window
                                              ? focused_field(services, *dictation)
                                              : platform::AccessibleFocus::not_found;
  std::optional<std::string> copy_reason;
  if (!trusted) {
    copy_reason = "not_trusted";
  } else if (display->keyboard_held_elsewhere()) {
    // A password prompt (or another program) has taken the keyboard: a paste would type into it.
    copy_reason = "secure_input";
  } else if (focus != platform::x11::Focus::window) {
    // Nothing has the keyboard, or we cannot tell what has it: a paste keystroke could land anywhere.
    copy_reason = "no_text_field";
  } else if (field == platform::AccessibleFocus::password_field) {
    // Dictated words never go into a password field; they stay on the clipboard, marked concealed.
    copy_reason = "secure_field";
  } else if (field == platform::AccessibleFocus::unknown) {
    // The accessibility bus answered but could not tell in time what has the focus: it may be a password
    // field, so the words are not typed.
    copy_reason = "no_text_field";
  }

  auto clipboard = dictation->clipboard();
  if (!clipboard) return fail(uncoded, std::string(kClipboardRefused));
  if (copy_reason) {
    if (!(*clipboard)->set_text(text, true)) return fail(uncoded, std::string(kClipboardRefused));
    return Insertion{"copied", copy_reason};
  }

  // Paste: keep everything the clipboard offered, type the text through it, then give the earlier
  // content back, unless someone copied something else meanwhile.
  auto saved = (*clipboard)->snapshot();
  if (!saved) return fail(uncoded, std::string(kClipboardRefused));
  const auto content = (*clipboard)->set_text(text, true);
  if (!content) return fail(uncoded, std::string(kClipboardRefused));
  if (auto pasted = display->send_paste(); !pasted) return fail(uncoded, std::string(kNoKeyboardEvent));
  const auto deadline = Dictation::deadline_after(dictation->timings().clipboard_restore);
  dictation->spawn("dictation-restore", [deadline, owner = *clipboard, id = *content,
                                         snapshot = *saved](std::stop_token stop) {
    if (!Dictation::wait_until(stop, deadline)) return;
    base::ignore_failure(owner->restore_if_unchanged(id, snapshot), "the text stays on the clipboard");
  });
  return Insertion{"inserted", std::nullopt};
}

void apply_event(Services& services, std::string_view state, std::string_view text) {
  auto dictation = services.dictation.get();
  // 1-3: the route, and the session kept in step, under the session lock.
  std::optional<std::string> route;
  if (dictation) {
    auto kept = dictation->session_lock().try_with_locked([&](Session& session) {
      if (session.kind == Session::Kind::composer || session.kind == Session::Kind::cancelled) {
        route = session.route;
      }
      if (state == "decoding") {
        dictation->decoding = true;
      } else if (state == "ready" || state == "failed" || state == "refused") {
        session = Session{};
        dictation->decoding = false;
      } else if (state == "cancelled") {
        if (dictation->decoding) {
          // The decode goes on: the session stays taken until its end arrives, and that text is never typed.
          session = Session{Session::Kind::cancelled, route.value_or(std::string(kCancelledSystemRoute))};
        } else {
          session = Session{};
          dictation->decoding = false;
        }
      }
    });
    if (!kept) route.reset();  // a poisoned lock: handled as an event without a route
  }

  // 4: a composer dictation, or the tail of a cancelled one, only goes back as an event.
  if (route) {
    if (state == "ready" && !text.empty()) learn_language(services, text);
    nlohmann::ordered_json payload;
    payload["token"] = *route;
    payload["state"] = state;
    payload["text"] = text;
    emit_main(services, kComposerEvent, payload);
    return;
  }

  // 5: a system dictation (or none): the panel, the typed text, and the event to the main window.
  if (state == "listening") {
    show_panel(services);
    emit_preview(services, "listening", std::nullopt);
  } else if (state == "preview") {
    emit_preview(services, "listening", text);
  } else if (state == "decoding") {
    emit_preview(services, "decoding", std::nullopt);
  } else if (state == "refused" && !text.empty()) {
    show_refusal(services, text);
  } else {
    hide_panel(services);
  }

  nlohmann::ordered_json payload;
  payload["state"] = state;
  if (!text.empty()) payload["text"] = text;
  if (state == "ready" && !text.empty()) {
    learn_language(services, text);
    auto inserted = insert_text(services, std::string(text));
    if (inserted) {
      nlohmann::ordered_json insertion;
      insertion["outcome"] = inserted->outcome;
      if (inserted->reason) insertion["reason"] = *inserted->reason;
      payload["insertion"] = insertion;
    } else {
      if (services.count_insertion_failure) services.count_insertion_failure();
      payload["state"] = "failed";
      payload["text"] = inserted.error().text();
    }
  }
  emit_main(services, kDictationEvent, payload);
}

}  // namespace corvalune::dictation
