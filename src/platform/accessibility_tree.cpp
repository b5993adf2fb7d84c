#include "platform/accessibility_tree.h"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <type_traits>

#include <atspi/atspi.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "platform/accessibility_bus.h"

namespace corvalune::platform {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kMaxTextBytes = 8191;
// More than any bounded tree needs; a child that sends more is cut off.
constexpr std::size_t kMaxReply = 64u << 20;

// --- Owning handles for what the libraries hand out ---

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;
using StateSet = std::unique_ptr<AtspiStateSet, Unref>;

struct FreeText {
  void operator()(gchar* text) const { g_free(text); }
};
using Text = std::unique_ptr<gchar, FreeText>;

// One GError out-parameter, cleared before each use and at the end.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { g_clear_error(&error_); }
  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }
  bool failed() const { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

// --- Reading one application (in the child) ---

std::optional<std::string> clean_text(Text text) {
  if (!text) return std::nullopt;
  const std::string_view view(text.get());  // ends at the first NUL
  if (view.empty() || view.size() > kMaxTextBytes || !base::is_valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

std::optional<std::string> role_text(AtspiRole role, AtspiStateSet* states) {
  switch (role) {
    case ATSPI_ROLE_INVALID:
      return std::nullopt;
    case ATSPI_ROLE_PUSH_BUTTON:
      return states && atspi_state_set_contains(states, ATSPI_STATE_HAS_POPUP) ? "AXMenuButton" : "AXButton";
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return "AXButton";
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return "AXMenuButton";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return "AXWindow";
    default:
      return clean_text(Text(atspi_role_get_name(role)));
  }
}

class ApplicationReader {
 public:
  ApplicationReader(const AccessibilityLimits& limits, Clock::time_point deadline)
      : limits_(limits), deadline_(deadline) {}

  std::vector<AccessibleElement> read(AtspiAccessible* application) {
    struct Pending {
      Accessible object;
      AccessibleElement* element;
      std::size_t depth;
    };
    std::vector<AccessibleElement> windows;
    std::deque<Pending> queue;
    std::size_t visited = 0;
    // Appends an element's children while the bound allows; `into` is reserved first so that the
    // addresses handed to the queue stay valid.
    auto enqueue_children = [&](AtspiAccessible* parent, std::vector<AccessibleElement>& into,
                                std::size_t depth) {
      const gint count =
          call([&](GError** error) { return atspi_accessible_get_child_count(parent, error); });
      if (count <= 0) return;
      const std::size_t room = limits_.max_elements - std::min(limits_.max_elements, visited + queue.size());
      const std::size_t wanted = std::min({static_cast<std::size_t>(count), limits_.max_children, room});
      into.reserve(wanted);
      for (std::size_t i = 0; i < wanted && !stopped(); ++i) {
        Accessible child(call([&](GError** error) {
          return atspi_accessible_get_child_at_index(parent, static_cast<gint>(i), error);
        }));
        if (!child) continue;
        into.emplace_back();
        queue.push_back({std::move(child), &into.back(), depth});
      }
    };
    enqueue_children(application, windows, 0);
    while (!queue.empty() && !stopped()) {
      Pending next = std::move(queue.front());
      queue.pop_front();
      describe(next.object.get(), *next.element);
      ++visited;
      if (next.depth < limits_.max_depth)
        enqueue_children(next.object.get(), next.element->children, next.depth + 1);
    }
    if (!queue.empty()) {
      std::set<const AccessibleElement*> unread;
      for (const auto& pending : queue) unread.insert(pending.element);
      drop_unread(windows, unread);
    }
    return windows;
  }

 private:
  // Removes the elements a stopped read never described. Siblings are queued together and taken in order,
  // so the unread ones of a list are its tail, and have no children yet.
  static void drop_unread(std::vector<AccessibleElement>& elements,
                          const std::set<const AccessibleElement*>& unread) {
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (unread.contains(&elements[i])) {
        elements.resize(i);
        return;
      }
      drop_unread(elements[i].children, unread);
    }
  }

  // Calls the library, noting an application that let a call run into the timeout: it is read no further.
  template <class F>
  std::invoke_result_t<F, GError**> call(F&& f) {
    ErrorSlot error;
    const auto started = Clock::now();
    auto result = f(error.out());
    if (error.failed() && Clock::now() - started >= limits_.call_timeout * 3 / 4) silent_ = true;
    return result;
  }

  bool stopped() const { return silent_ || Clock::now() >= deadline_; }

  void describe(AtspiAccessible* object, AccessibleElement& element) {
    StateSet states(atspi_accessible_get_state_set(object));
    if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT)) states.reset();
    element.role = role_text(call([&](GError** error) { return atspi_accessible_get_role(object, error); }),
                             states.get());
    element.identifier = clean_text(
        Text(call([&](GError** error) { return atspi_accessible_get_accessible_id(object, error); })));
    element.title =
        clean_text(Text(call([&](GError** error) { return atspi_accessible_get_name(object, error); })));
    element.description = clean_text(
        Text(call([&](GError** error) { return atspi_accessible_get_description(object, error); })));
    if (states) {
      element.enabled = atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED) ||
                        atspi_state_set_contains(states.get(), ATSPI_STATE_SENSITIVE);
      element.hidden = !atspi_state_set_contains(states.get(), ATSPI_STATE_VISIBLE);
    }
  }

  const AccessibilityLimits& limits_;
  Clock::time_point deadline_;
  bool silent_ = false;
};

// --- The wire between the child and the caller: one JSON line per application ---

json element_json(const AccessibleElement& element) {
  json out = json::object();
  auto put = [&](const char* name, const auto& value) {
    if (value) out[name] = *value;
  };
  put("role", element.role);
  put("identifier", element.identifier);
  put("title", element.title);
  put("description", element.description);
  put("enabled", element.enabled);
  put("hidden", element.hidden);
  if (!element.children.empty()) {
    json children = json::array();
    for (const auto& child : element.children) children.push_back(element_json(child));
    out["children"] = std::move(children);
  }
  return out;
}

AccessibleElement element_from_json(const json& value) {
  AccessibleElement element;
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto found = value.find(name);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto flag = [&](const char* name) -> std::optional<bool> {
    auto found = value.find(name);
    if (found == value.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
  };
  element.role = text("role");
  element.identifier = text("identifier");
  element.title = text("title");
  element.description = text("description");
  element.enabled = flag("enabled");
  element.hidden = flag("hidden");
  if (auto children = value.find("children"); children != value.end() && children->is_array()) {
    for (const auto& child : *children) {
      if (child.is_object()) element.children.push_back(element_from_json(child));
    }
  }
  return element;
}

// The child's whole work: find the bus, walk the desktop's applications, send each asked-for one.
void read_in_child(const base::Environment& environment, int out, const std::set<std::uint32_t>& pids,
                   const AccessibilityLimits& limits, Clock::time_point deadline) {
  const auto address = accessibility_bus::address(environment, deadline);
  if (!address) return;
  // The library connects to exactly the bus just checked.
  ::setenv("AT_SPI_BUS_ADDRESS", address->c_str(), 1);
  const auto timeout = static_cast<gint>(limits.call_timeout.count());
  atspi_set_timeout(timeout, timeout);
  if (atspi_init() != 0) return;
  {
    Accessible desktop(atspi_get_desktop(0));
    ErrorSlot error;
    const gint count = desktop ? atspi_accessible_get_child_count(desktop.get(), error.out()) : 0;
    const gint listed = std::min<gint>(count, static_cast<gint>(limits.max_children));
    for (gint i = 0; i < listed && Clock::now() < deadline; ++i) {
      Accessible application(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
      if (!application) continue;
      const guint pid = atspi_accessible_get_process_id(application.get(), error.out());
      if (error.failed() || !pids.contains(pid)) continue;
      ApplicationReader reader(limits, deadline);
      json windows = json::array();
      for (const auto& window : reader.read(application.get())) windows.push_back(element_json(window));
      const json line = {{"pid", pid}, {"windows", std::move(windows)}};
      if (!base::write_all(out, base::json::to_compact_string(line) + "\n")) break;
    }
  }
  atspi_exit();
}

void parse_lines(std::string_view received, std::vector<AccessibleApplication>& applications) {
  while (true) {
    const auto end = received.find('\n');
    if (end == std::string_view::npos) return;  // a line cut off by the deadline is dropped
    const auto value = base::json::parse(received.substr(0, end));
    received.remove_prefix(end + 1);
    if (!value || !value->is_object()) continue;
    auto pid = value->find("pid");
    auto windows = value->find("windows");
    if (pid == value->end() || !pid->is_number_unsigned() || windows == value->end() || !windows->is_array())
      continue;
    AccessibleApplication application;
    application.pid = pid->get<std::uint32_t>();
    for (const auto& window : *windows) {
      if (window.is_object()) application.windows.push_back(element_from_json(window));
    }
    applications.push_back(std::move(application));
  }
}

}  // namespace

std::vector<AccessibleApplication> read_accessible_applications(const base::Environment& environment,
                                                                const std::set<std::uint32_t>& pids,
                                                                const AccessibilityLimits& limits) {
  std::vector<AccessibleApplication> applications;
  if (pids.empty()) return applications;
  const auto started = Clock::now();
  const auto hard_deadline = started + limits.budget;
  // The child stops early enough for one last call to end within the budget.
  const auto child_deadline = hard_deadline - std::min(limits.call_timeout, limits.budget / 2);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return applications;
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) return applications;
  if (child == 0) {
    // The library and the bus may write warnings; the caller's output streams are not theirs.
    const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (quiet >= 0) {
      ::dup2(quiet, STDIN_FILENO);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
    }
    read_in_child(environment, write_end.get(), pids, limits, child_deadline);
    ::_exit(0);
  }
  write_end.reset();
  std::string received;
  bool open = true;
  while (open && Clock::now() < hard_deadline) {
    pollfd ready{read_end.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, accessibility_bus::remaining_ms(hard_deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char buffer[16384];
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      open = false;
      break;
    }
    received.append(buffer, static_cast<std::size_t>(got));
    if (received.size() > kMaxReply) break;
  }
  // A child still working past the budget is not waited for.
  if (open) ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  parse_lines(received, applications);
  return applications;
}

}  // namespace corvalune::platform
