// The CLIPBOARD selection of the X display: our own owner window on its own thread, which answers other
// clients' requests for as long as we hold the clipboard, and reads (all types of) what others offer.
// Large transfers use the INCR protocol when reading; what we offer goes out in one property (Xlib's
// BIG-REQUESTS carries up to the server's request limit, which the per-type cap below stays under).

#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fmt/format.h>
#include <poll.h>

#include "base/channel.h"
#include "base/thread.h"
#include "base/wake_fd.h"
#include "platform/x11_input.h"

namespace corvalune::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReplyWait = std::chrono::seconds(2);
// A whole snapshot gets this long: the caller (the capture service's event thread) must not wait on a
// slow clipboard owner for each of its types in turn.
constexpr auto kSnapshotWait = std::chrono::seconds(2);
constexpr std::size_t kMaxItemBytes = 8u * 1024 * 1024;
constexpr std::size_t kMaxSnapshotBytes = 32u * 1024 * 1024;
constexpr std::size_t kMaxTargets = 64;
// The published marker that asks clipboard managers not to record the content.
constexpr const char* kConcealedTarget = "x-kde-passwordManagerHint";

// One type of clipboard content, by name so a snapshot outlives the connection that read it. Format-32
// data is kept as Xlib hands it over (one long per item).
struct Item {
  std::string target;
  std::string type;
  int format = 8;
  std::string bytes;
};

std::size_t item_count(const Item& item) {
  const std::size_t unit = item.format == 32 ? sizeof(long) : item.format == 16 ? sizeof(short) : 1;
  return item.bytes.size() / unit;
}

}  // namespace

struct Clipboard::Snapshot {
  std::vector<Item> items;
};

struct Clipboard::Impl {
  Display* display = nullptr;
  Window window = 0;
  std::unique_ptr<base::WakeFd> wake;
  std::map<std::string, Atom> atoms;
  // Only the clipboard thread reads or writes these.
  std::vector<Item> offers;
  bool owned = false;
  std::uint64_t content = 0;

  // Work for the clipboard thread, which takes it between X events (woken through `wake`); never closed,
  // so a send fails only once the channel's lock has failed.
  base::Channel<std::function<void()>> jobs;
  std::unique_ptr<base::NamedThread> thread;

  ~Impl() {
    if (thread) {
      thread->request_stop();
      wake_up();
      thread->join();
    }
    if (display) XCloseDisplay(display);
  }

  Atom atom(const std::string& name) {
    if (auto it = atoms.find(name); it != atoms.end()) return it->second;
    const Atom value = XInternAtom(display, name.c_str(), False);
    atoms.emplace(name, value);
    return value;
  }
  std::string atom_name(Atom value) {
    char* name = XGetAtomName(display, value);
    if (!name) return {};
    std::string text = name;
    XFree(name);
    return text;
  }

  void wake_up() const { wake->wake(); }

  // Runs `job` on the clipboard thread and waits for its answer.
  template <class T>
  Result<T> run(std::function<Result<T>()> job) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto answer = promise->get_future();
    std::function<void()> queued = [promise, job = std::move(job)] { promise->set_value(job()); };
    if (jobs.try_send(queued) != base::ChannelSent::sent) return fail(uncoded, jobs.poisoned_text());
    wake_up();
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return fail(uncoded, "the clipboard did not answer");
    }
    return answer.get();
  }

  // Asleep until the display or a job has something for it, or it is stopped. The jobs run before the
  // events are handled: their round trips leave what else came in Xlib's queue, where poll() cannot see it.
  void loop(std::stop_token stop) {
    std::array<pollfd, 2> watched{{{ConnectionNumber(display), POLLIN, 0}, {wake->fd(), POLLIN, 0}}};
    while (!stop.stop_requested()) {
      run_jobs();
      pump();
      (void)poll(watched.data(), watched.size(), -1);
      if (watched[1].revents & POLLIN) wake->drain();
    }
  }

  void run_jobs() {
    while (auto job = jobs.try_receive()) (*job)();
  }

  // Handles every event that has arrived.
  void pump() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle(event);
    }
  }

  void handle(XEvent& event) {
    if (event.type == SelectionClear && event.xselectionclear.selection == atom("CLIPBOARD")) {
      owned = false;
    } else if (event.type == SelectionRequest) {
      answer_request(event.xselectionrequest);
    }
  }

  void answer_request(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    if (owned && request.selection == atom("CLIPBOARD")) {
      if (request.target == atom("TARGETS")) {
        std::vector<Atom> list = {atom("TARGETS")};
        for (const Item& item : offers) list.push_back(atom(item.target));
        XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else {
        for (const Item& item : offers) {
          if (atom(item.target) != request.target) continue;
          XChangeProperty(display, request.requestor, property, atom(item.type), item.format, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(item.bytes.data()),
                          static_cast<int>(item_count(item)));
          reply.property = property;
          break;
        }
      }
    }
    XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }

  // Waits for an event that `wanted` accepts, handling every other event meanwhile.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& wanted,
                                 Clock::time_point deadline) {
    pollfd watched{ConnectionNumber(display), POLLIN, 0};
    for (;;) {
      XFlush(display);
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (wanted(event)) return event;
        handle(event);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      (void)poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    }
  }

  // A server timestamp, from a zero-length change of our own property.
  Time server_time() {
    const Atom property = atom("CORVALUNE_TIME");
    XChangeProperty(display, window, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    auto event = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property;
        },
        Clock::now() + kReplyWait);
    return event ? event->xproperty.time : CurrentTime;
  }

  // Reads and deletes our transfer property, following INCR transfers to their end.
  std::optional<Item> read_property(Atom property, Clock::time_point deadline) {
    auto read_once = [&](Item& out, bool& incremental) -> bool {
      Atom type = None;
      int format = 0;
      unsigned long count = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                             &format, &count, &after, &data) != Success) {
        return false;
      }
      incremental = type == atom("INCR");
      if (!incremental && type != None) {
        const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        out.type = atom_name(type);
        out.format = format;
        if (data) out.bytes.append(reinterpret_cast<const char*>(data), count * unit);
      }
      if (data) XFree(data);
      return type != None;
    };
    Item item;
    bool incremental = false;
    if (!read_once(item, incremental)) return std::nullopt;
    if (!incremental) return item;
    // INCR: every chunk is a new value of the property; an empty one ends the transfer.
    Item whole;
    for (;;) {
      auto event = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
          },
          deadline);
      if (!event) return std::nullopt;
      Item chunk;
      bool again = false;
      if (!read_once(chunk, again)) return std::nullopt;
      if (chunk.bytes.empty()) return whole;
      whole.type = chunk.type;
      whole.format = chunk.format;
      whole.bytes += chunk.bytes;
      if (whole.bytes.size() > kMaxItemBytes) return std::nullopt;
    }
  }

  // Asks the owner for `target` and reads the answer; none when refused or too slow.
  std::optional<Item> convert(const std::string& target, Clock::time_point deadline) {
    const Atom property = atom("CORVALUNE_SELECTION");
    XDeleteProperty(display, window, property);
    XConvertSelection(display, atom("CLIPBOARD"), atom(target), property, window, CurrentTime);
    auto event = wait_for(
        [&](const XEvent& e) {
          // The answer to this request, not a late one to an earlier request that timed out.
          return e.type == SelectionNotify && e.xselection.requestor == window &&
                 e.xselection.target == atom(target);
        },
        deadline);
    if (!event || event->xselection.property == None) return std::nullopt;
    auto item = read_property(property, deadline);
    if (item) item->target = target;
    return item;
  }

  Snapshot take_snapshot() {
    Snapshot snapshot;
    if (owned) {
      snapshot.items = offers;
      return snapshot;
    }
    if (XGetSelectionOwner(display, atom("CLIPBOARD")) == None) return snapshot;
    const auto deadline = Clock::now() + kSnapshotWait;
    auto targets = convert("TARGETS", deadline);
    if (!targets || targets->format != 32) return snapshot;
    const auto* list = reinterpret_cast<const long*>(targets->bytes.data());
    const std::size_t count = std::min(targets->bytes.size() / sizeof(long), kMaxTargets);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = atom_name(static_cast<Atom>(list[i]));
      // The protocol's own targets are answered by whoever owns the clipboard, not kept.
      if (name.empty() || name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" ||
          name == "SAVE_TARGETS" || name == "DELETE" || name.starts_with("INSERT_")) {
        continue;
      }
      auto item = convert(name, deadline);
      if (!item || item->bytes.size() > kMaxItemBytes || total + item->bytes.size() > kMaxSnapshotBytes)
        continue;
      total += item->bytes.size();
      snapshot.items.push_back(std::move(*item));
    }
    return snapshot;
  }

  Result<std::uint64_t> take_ownership(std::vector<Item> items) {
    offers = std::move(items);
    XSetSelectionOwner(display, atom("CLIPBOARD"), window, server_time());
    if (XGetSelectionOwner(display, atom("CLIPBOARD")) != window) {
      owned = false;
      offers.clear();
      return fail(uncoded, "the X display did not give us the clipboard");
    }
    owned = true;
    return ++content;
  }
};

Clipboard::Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Clipboard::~Clipboard() = default;

Result<std::unique_ptr<Clipboard>> Clipboard::start(std::string thread_name) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(nullptr);
  if (!impl->display) return fail(uncoded, "no X display");
  impl->wake = base::WakeFd::make({});
  if (!impl->wake) return fail(uncoded, "no event descriptor for the clipboard thread");
  Display* display = impl->display;
  impl->window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display, impl->window, PropertyChangeMask);
  XSync(display, False);
  Impl* raw = impl.get();
  try {
    impl->thread = std::make_unique<base::NamedThread>(std::move(thread_name),
                                                       [raw](std::stop_token stop) { raw->loop(stop); });
  } catch (const std::system_error& error) {
    return fail(uncoded, error.what());
  }
  return std::unique_ptr<Clipboard>(new Clipboard(std::move(impl)));
}

Result<std::shared_ptr<const Clipboard::Snapshot>> Clipboard::snapshot() {
  Impl* impl = impl_.get();
  return impl->run<std::shared_ptr<const Snapshot>>([impl]() -> Result<std::shared_ptr<const Snapshot>> {
    return std::make_shared<const Snapshot>(impl->take_snapshot());
  });
}

Result<std::uint64_t> Clipboard::set_text(std::string text, bool concealed) {
  Impl* impl = impl_.get();
  return impl->run<std::uint64_t>([impl, text = std::move(text), concealed]() -> Result<std::uint64_t> {
    std::vector<Item> items;
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"}) {
      const bool utf8 = std::string_view(target) == "UTF8_STRING" || std::string_view(target) == "TEXT";
      items.push_back(Item{target, utf8 ? "UTF8_STRING" : target, 8, text});
    }
    if (concealed) items.push_back(Item{kConcealedTarget, kConcealedTarget, 8, "secret"});
    return impl->take_ownership(std::move(items));
  });
}

Result<bool> Clipboard::restore_if_unchanged(std::uint64_t content,
                                             std::shared_ptr<const Snapshot> snapshot) {
  Impl* impl = impl_.get();
  return impl->run<bool>([impl, content, snapshot = std::move(snapshot)]() -> Result<bool> {
    impl->pump();  // a SelectionClear that has arrived counts
    if (!impl->owned || impl->content != content ||
        XGetSelectionOwner(impl->display, impl->atom("CLIPBOARD")) != impl->window) {
      return false;
    }
    if (!snapshot || snapshot->items.empty()) {
      XSetSelectionOwner(impl->display, impl->atom("CLIPBOARD"), None, CurrentTime);
      XFlush(impl->display);
      impl->owned = false;
      impl->offers.clear();
      ++impl->content;
      return true;
    }
    impl->offers = snapshot->items;
    ++impl->content;
    return true;
  });
}

Result<std::string> Clipboard::read_text() {
  Impl* impl = impl_.get();
  return impl->run<std::string>([impl]() -> Result<std::string> {
    if (XGetSelectionOwner(impl->display, impl->atom("CLIPBOARD")) == None) return std::string();
    auto item = impl->convert("UTF8_STRING", Clock::now() + kReplyWait);
    if (!item) return fail(uncoded, "the clipboard offers no text");
    return item->bytes;
  });
}

}  // namespace corvalune::platform::x11
