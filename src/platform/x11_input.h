#pragma once
// The X display's keyboard and clipboard, for typing dictated text into another application: a
// listen-only watch of modifier keys (XInput2 raw events: they need no grab and take nothing from other
// clients), synthetic key presses (XTest), the input focus, and a clipboard owner. Each object keeps its
// own display connection and touches it from one thread only, so the process needs no XInitThreads and
// GTK's own connection is never shared. No X11 header leaks out of this file: X11's macros (None, Bool,
// Status …) collide with ordinary names.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/detailed_error.h"

namespace corvalune::platform::x11 {

// Whether $DISPLAY names an X display that offers XInput2 (2.0 or later) and XTest. Wayland alone, or no
// display at all, is "no".
bool input_available();

// The modifier keys the watch tells apart (by the key's symbol in the current layout, so a right Alt
// mapped as AltGr still counts as the right Alt).
enum class Key : std::uint8_t {
  alt_left,
  alt_right,
  super_left,
  super_right,
  control_left,
  control_right,
  shift_left,
  shift_right,
};

// Watches every key press and release of the display on its own named thread and reports the modifier
// keys among them. Stopping (or destruction) ends and joins the thread.
inline constexpr std::string_view kStartTimedOut = "the key watch did not report in time";

class KeyWatch;

// Why a key watch did not start, as dictation words it: no usable display (none, or one without XInput2),
// or no report within the time given (kStartTimedOut); any other failure (no thread for it) is told by its
// words alone. The message is the reason as the log shows it.
enum class KeyWatchFailure {
  other,
  display_unavailable,
  timed_out,
};
// What a start that timed out leaves behind: the watch whose thread had not reported, already asked to
// stop. Its thread may still be blocked on the display, so whoever keeps this waits for it when letting it
// go (at the latest at its own shutdown); it ends as soon as the display answers or drops the connection.
struct LateWatch {
  std::shared_ptr<KeyWatch> late;
  friend bool operator==(const LateWatch&, const LateWatch&) = default;
};
using KeyWatchError = DetailedError<KeyWatchFailure, LateWatch>;

class KeyWatch {
 public:
  // The modifier keys held at one moment.
  struct Held {
    std::uint16_t bits = 0;
    bool contains(Key key) const { return (bits >> static_cast<unsigned>(key)) & 1u; }
  };
  // Called on the watch thread with the key, whether it is now down, and every key held after it.
  using OnKey = std::function<void(Key key, bool down, Held held)>;

  // Opens the display on a new thread named `thread_name` and waits for it to select the raw events.
  // Fails with the reason when no display, XInput2 or the thread is available.
  // Gives up (timed_out) when the thread has not reported within `timeout`.
  static Result<std::unique_ptr<KeyWatch>, KeyWatchError> start(std::string thread_name, OnKey on_key,
                                                                std::chrono::milliseconds timeout);
  ~KeyWatch();
  KeyWatch(const KeyWatch&) = delete;
  KeyWatch& operator=(const KeyWatch&) = delete;

  // False once the thread has ended (stopped, or the display went away).
  bool running() const;
  // True once the thread's body has returned (letting the watch go then does not wait).
  bool finished() const;
  void stop();

  struct Impl;

 private:
  explicit KeyWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What has the keyboard focus.
enum class Focus : std::uint8_t {
  none,     // nothing has it
  window,   // a window of some client has it
  unknown,  // focus follows the pointer, or the display could not be asked
};

// One connection to the display for the calls of one operation, so that a paste checks the keyboard
// access and the focus and then types over a single connection. Closed when it goes: never kept between
// unrelated calls, and used by the one thread that opened it.
class DisplayHandle {
 public:
  // The display $DISPLAY names, or "no X display".
  static Result<DisplayHandle> open();
  ~DisplayHandle();
  DisplayHandle(DisplayHandle&& other) noexcept;
  DisplayHandle& operator=(DisplayHandle&& other) noexcept;
  DisplayHandle(const DisplayHandle&) = delete;
  DisplayHandle& operator=(const DisplayHandle&) = delete;

  // Whether the display offers XInput2 (2.0 or later) and XTest.
  bool input_available() const;
  Focus input_focus() const;
  // Whether another program holds the keyboard grabbed, as a password prompt does so that no other
  // program reads its keys. Found by grabbing the keyboard for an instant and letting it go; keys typed
  // in that instant wait in the server and reach the focused window afterwards.
  bool keyboard_held_elsewhere() const;
  // Presses (down) or releases one modifier key through XTest, as if typed on the keyboard (tests press
  // the dictation key with it).
  Result<void> send_key(Key key, bool down) const;
  // Types the paste keystroke (Control+V) through XTest.
  Result<void> send_paste() const;

  struct Connection;

 private:
  explicit DisplayHandle(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

// The same on a connection of their own, for a single call.
Result<void> send_key(Key key, bool down);
Focus input_focus();

// The CLIPBOARD selection, owned by a window of our own on a named thread that answers other clients'
// requests while we hold it. A snapshot keeps every type the previous owner offered.
class Clipboard {
 public:
  static Result<std::unique_ptr<Clipboard>> start(std::string thread_name);
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Everything the clipboard offers now (each type with its data), or nothing when no one owns it.
  struct Snapshot;
  Result<std::shared_ptr<const Snapshot>> snapshot();

  // Takes the clipboard with `text` (UTF-8). Concealed text also carries the marker that asks clipboard
  // managers not to record it. Returns a number that identifies this content.
  Result<std::uint64_t> set_text(std::string text, bool concealed);

  // Puts `snapshot` back, but only while the clipboard still holds the content `content` (nobody copied
  // anything since). An empty snapshot gives the clipboard up. True when it was restored.
  Result<bool> restore_if_unchanged(std::uint64_t content, std::shared_ptr<const Snapshot> snapshot);

  // The clipboard's text as any client reads it (UTF8_STRING), for tests and diagnostics.
  Result<std::string> read_text();

  struct Impl;

 private:
  explicit Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvalune::platform::x11
