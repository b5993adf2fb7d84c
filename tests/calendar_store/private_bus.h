#pragma once
// A private session bus for one test binary: a temporary HOME and XDG folders, a dbus-daemon whose
// service folder holds copies of the desktop calendar services (so they start there by activation, and a
// test can take one away), and helpers that write fixture calendars through the calendar client library.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/process_group.h"

namespace corvalune::testing {

class PrivateBus {
 public:
  // Starts the bus and points this process at it; the reason in `error()` when it cannot.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  const std::filesystem::path& root() const { return root_; }

  // Takes the calendar factory away (its service file goes, the running one is stopped) or brings it back.
  bool stop_calendar_factory();
  bool restore_calendar_factory();
  // Ends the sources service as a crash would; the next call to it starts it again.
  bool kill_sources_service();

 private:
  bool reload_config();
  // Kills the process that owns `name` on the bus, if one does, and waits until the name is gone.
  bool kill_owner(const char* name);

  std::filesystem::path root_;
  std::unique_ptr<ProcessGroup> daemon_;
  std::optional<std::string> error_;
};

}  // namespace corvalune::testing
