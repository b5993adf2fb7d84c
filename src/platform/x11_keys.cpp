// The modifier-key watch, synthetic keys and the input focus on the X display. See x11_input.h.

#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <poll.h>

#include "base/thread.h"
#include "base/wake_fd.h"
#include "platform/x11_input.h"

namespace corvalune::platform::x11 {
namespace {

constexpr std::string_view kNoDisplay = "no X display";

// XTestQueryExtension insists on places for its event, error and version numbers; only the answer
// whether the extension is there counts.
bool has_xtest(Display* display) {
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  return XTestQueryExtension(display, &event, &error, &major, &minor) != False;
}

// XInput2 2.2: raw events reach every listener whatever grabs are active. Answers the extension's opcode.
std::optional<int> xinput2_opcode(Display* display) {
  int opcode = 0;
  int event = 0;
  int error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  // The call reads the version we ask for and overwrites it with the one the server grants. A
  // server that answers 2.0 therefore still passes, and one that answers 1.x is refused.
  int major = 2;
  int minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return std::nullopt;
  return opcode;
}

// Several symbols fold into one key, so symbol_of_key is no exact inverse: XK_ISO_Level3_Shift
// becomes alt_right here, and alt_right goes back as XK_Alt_R.
std::optional<Key> key_of_symbol(KeySym symbol) {
  switch (symbol) {
    case XK_Alt_L:
    case XK_Meta_L:
      return Key::alt_left;
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
      return Key::alt_right;
    case XK_Super_L:
      return Key::super_left;
    case XK_Super_R:
      return Key::super_right;
    case XK_Control_L:
      return Key::control_left;
    case XK_Control_R:
      return Key::control_right;
    case XK_Shift_L:
      return Key::shift_left;
    case XK_Shift_R:
      return Key::shift_right;
    default:
      return std::nullopt;
  }
}

KeySym symbol_of_key(Key key) {
  switch (key) {
    case Key::alt_left:
      return XK_Alt_L;
    case Key::alt_right:
      return XK_Alt_R;
    case Key::super_left:
      return XK_Super_L;
    case Key::super_right:
      return XK_Super_R;
    case Key::control_left:
      return XK_Control_L;
    case Key::control_right:
      return XK_Control_R;
    case Key::shift_left:
      return XK_Shift_L;
    case Key::shift_right:
      return XK_Shift_R;
  }
  // Reached only by a value outside the enum, as the switch covers its enumerators.
  return NoSymbol;
}

std::optional<Key> key_of_code(Display* display, unsigned code) {
  // Core keycodes have eight bits. Without this check the cast below would wrap, and code 300
  // would be looked up as 44.
  if (code > 255) return std::nullopt;
  // Group 0, level 0 is the key's unshifted symbol in the first group, so a press and its release
  // name the same key even if Shift changed in between.
  return key_of_symbol(XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0));
}

std::uint16_t bit(Key key) {
  // The same numbering that Held::contains reads: alt_left is 1, shift_left 64, shift_right 128.
  return static_cast<std::uint16_t>(1u << static_cast<unsigned>(key));
}

// The keys pressed and released in order, through XTest.
Result<void> fake_keys(Display* display, std::initializer_list<std::pair<KeySym, bool>> presses) {
  if (!has_xtest(display)) return fail(uncoded, "the X display has no XTest");
  for (const auto& [symbol, down] : presses) {
    const KeyCode code = XKeysymToKeycode(display, symbol);
    if (code == 0) return fail(uncoded, "the keyboard layout has no such key");
    // The last argument is a delay in milliseconds, not a timestamp; CurrentTime is 0, so the
    // event goes out without one.
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
  }
  // Xlib only buffers the requests. The sync sends them and returns once the server has processed
  // them.
  XSync(display, False);
  return ok();
}

}  // namespace

// Owns one open display and closes it exactly once, hence no copies. The pointer may be null,
// which lets the watch thread wrap the result of XOpenDisplay before checking it.
struct DisplayHandle::Connection {
  Display* display = nullptr;
  explicit Connection(Display* opened) : display(opened) {}
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

Result<DisplayHandle> DisplayHandle::open() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail(uncoded, std::string(kNoDisplay));
  return DisplayHandle(std::make_unique<Connection>(display));
}

DisplayHandle::DisplayHandle(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Connection to
// delete it. A handle that has been moved from holds no connection, and its methods must not be
// called.
DisplayHandle::~DisplayHandle() = default;
DisplayHandle::DisplayHandle(DisplayHandle&& other) noexcept = default;
DisplayHandle& DisplayHandle::operator=(DisplayHandle&& other) noexcept = default;

bool DisplayHandle::input_available() const {
  return xinput2_opcode(connection_->display).has_value() && has_xtest(connection_->display);
}

Focus DisplayHandle::input_focus() const {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(connection_->display, &focus, &revert);
  // None and PointerRoot are reserved values rather than windows, so they are sorted out before
  // anything else counts as a window.
  if (focus == None) return Focus::none;
  if (focus == PointerRoot) return Focus::unknown;
  return Focus::window;
}

bool DisplayHandle::keyboard_held_elsewhere() const {
  Display* display = connection_->display;
  // The keyboard side frozen (GrabModeSync): while the probe holds the grab the server queues key
  // changes instead of handing them to us, and releases them to their usual receiver when we let go.
  const int grabbed =
      XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeSync, CurrentTime);
  // A successful grab proves that nobody else had the keyboard, and must be undone at once. The
  // sync keeps the release from lingering in Xlib's buffer while the keyboard stays ours.
  if (grabbed == GrabSuccess) {
    XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    return false;
  }
  // AlreadyGrabbed: another client holds it; GrabFrozen: another client's grab froze it.
  return grabbed == AlreadyGrabbed || grabbed == GrabFrozen;
}

// Sends a single event: after a press the key stays down for the whole display until the caller
// sends the matching release.
Result<void> DisplayHandle::send_key(Key key, bool down) const {
  return fake_keys(connection_->display, {{symbol_of_key(key), down}});
}

Result<void> DisplayHandle::send_paste() const {
  // V goes down and up while Control is held; in another order the focused window could receive a
  // plain "v".
  return fake_keys(connection_->display,
                   {{XK_Control_L, true}, {XK_v, true}, {XK_v, false}, {XK_Control_L, false}});
}

bool input_available() {
  auto handle = DisplayHandle::open();
  return handle && handle->input_available();
}

namespace {

// What the watch thread uses, shared with it so that it stays valid for as long as the thread runs, even
// past a start that gave up waiting for it.
struct WatchState {
  // Set before the thread starts and only read by the thread afterwards, so it needs no lock.
  KeyWatch::OnKey on_key;
  // Atomic because running() reads it from other threads while the watch thread writes it.
  std::atomic<bool> running{false};
  std::atomic<std::uint16_t> held{0};

  // Each path reports through `started` exactly once: a failure before returning, or success once
  // the events are selected. A second set_value would throw, and a path without one would leave
  // start() waiting for its whole timeout.
  void run(std::stop_token stop, std::promise<Result<void, KeyWatchError>>& started) {
    // The watch's own connection, for as long as its thread runs.
    DisplayHandle::Connection connection(XOpenDisplay(nullptr));
    Display* display = connection.display;
    if (!display) {
      started.set_value(
          fail(KeyWatchFailure::display_unavailable, std::string(kNoDisplay)));
      return;
    }
    const auto opcode = xinput2_opcode(display);
    if (!opcode) {
      started.set_value(
          fail(KeyWatchFailure::display_unavailable, "the X display has no XInput2"));
      return;
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = static_cast<int>(bits.size());
    mask.mask = bits.data();
    // Selected before the keymap is read, so a key that changes in between still arrives as an
    // event. If the keymap shows the change too, the event just sets or clears the same bit again.
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // The keys already held when the watch starts count as held.
    std::array<char, 32> keys{};
    XQueryKeymap(display, keys.data());
    std::uint16_t initial = 0;
    // X keycodes start at 8, and the keymap holds one bit for each code: code 64 is bit 0 of byte
    // 8.
    for (unsigned code = 8; code < 256; ++code) {
      if ((keys[code / 8] >> (code % 8)) & 1) {
        if (auto key = key_of_code(display, code)) initial |= bit(*key);
      }
    }
    held = initial;
    XSync(display, False);
    // Set before the report, so that running() does not say false to a caller whose start() has
    // just succeeded.
    running = true;
    started.set_value({});

    // Asleep until a key event or the stop; without a wake descriptor it looks at its stop every 200 ms.
    const auto stopped = base::WakeFd::make(stop);
    // poll() skips a negative descriptor, so the second entry is simply inert when there is no
    // wake descriptor.
    std::array<pollfd, 2> watched{
        {{ConnectionNumber(display), POLLIN, 0}, {stopped ? stopped->fd() : -1, POLLIN, 0}}};
    while (!stop.stop_requested()) {
      // Emptied before each poll(): events Xlib has already read from the socket sit in its own
      // queue, where poll() cannot see them.
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != *opcode) continue;
        // Raw events carry their data separately. It has to be fetched before `data` is read and
        // freed below, but only when the fetch succeeded.
        if (!XGetEventData(display, cookie)) continue;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
          const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
          if (auto key = key_of_code(display, static_cast<unsigned>(raw->detail))) {
            const bool down = cookie->evtype == XI_RawKeyPress;
            if (down) {
              held |= bit(*key);
            } else {
              held &= static_cast<std::uint16_t>(~bit(*key));
            }
            // `held` is updated first, so the callback sees the state after the change: with
            // alt_left down (1), pressing shift_left gives 65, and releasing alt_left then gives
            // 64. A slow callback holds up the keys behind it.
            if (on_key) on_key(*key, down, KeyWatch::Held{held.load()});
          }
        }
        XFreeEventData(display, cookie);
      }
      (void)poll(watched.data(), watched.size(), base::WakeFd::poll_timeout(stopped.get(), 200));
    }
    running = false;
  }
};

}  // namespace

struct KeyWatch::Impl {
  std::shared_ptr<WatchState> state = std::make_shared<WatchState>();
  std::unique_ptr<base::NamedThread> thread;
};

KeyWatch::KeyWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KeyWatch::~KeyWatch() {
  stop();
}

Result<std::unique_ptr<KeyWatch>, KeyWatchError> KeyWatch::start(std::string thread_name, OnKey on_key,
                                                                 std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  impl->state->on_key = std::move(on_key);
  // Shared with the thread, because a start that times out returns while the thread may yet report
  // into it.
  auto started = std::make_shared<std::promise<Result<void, KeyWatchError>>>();
  auto report = started->get_future();
  try {
    // The thread captures the state and the promise, not the Impl, which is moved into a KeyWatch
    // later.
    impl->thread = std::make_unique<base::NamedThread>(
        std::move(thread_name), [state = impl->state, started](std::stop_token stop) { state->run(stop, *started); });
  } catch (const std::system_error& error) {
    return fail(KeyWatchError(uncoded, error.what()));
  }
  if (report.wait_for(timeout) != std::future_status::ready) {
    // A display that never answers: the thread is asked to stop and handed to the caller, who waits for
    // it when it lets it go.
    impl->thread->request_stop();
    return fail(KeyWatchError(KeyWatchFailure::timed_out, Failure(uncoded, std::string(kStartTimedOut)),
                              LateWatch{std::shared_ptr<KeyWatch>(new KeyWatch(std::move(impl)))}));
  }
  auto result = report.get();
  if (!result) {
    // The thread has reported its failure and is about to return, so this wait does not hang on
    // the display.
    impl->thread->join();
    return fail(std::move(result).error());
  }
  return std::unique_ptr<KeyWatch>(new KeyWatch(std::move(impl)));
}

bool KeyWatch::running() const {
  return impl_->state->running;
}

bool KeyWatch::finished() const {
  return !impl_->thread || impl_->thread->finished();
}

void KeyWatch::stop() {
  if (!impl_->thread) return;
  impl_->thread->request_stop();
  impl_->thread->join();
  // Written after the join, when the thread can no longer set it to true.
  impl_->state->running = false;
}

Result<void> send_key(Key key, bool down) {
  return TRY(DisplayHandle::open()).send_key(key, down);
}

Focus input_focus() {
  auto handle = DisplayHandle::open();
  return handle ? handle->input_focus() : Focus::unknown;
}

}  // namespace corvalune::platform::x11
