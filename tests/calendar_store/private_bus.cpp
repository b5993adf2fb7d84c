/*
 * Runs a session bus for the test process in a temporary folder that also serves as home for the
 * services it activates. The constructor prepares folders, service files, configuration and
 * environment before it starts the daemon and reads its address, and stops at the first failure
 * with the reason in error_. The other methods reach the bus through DBUS_SESSION_BUS_ADDRESS, so
 * they need a constructor that ended without an error. They control services by moving a service
 * file and having the daemon reload, or by killing the process that owns a bus name.
 */
#include "calendar_store/private_bus.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

namespace corvalune::testing {
namespace {

// Serves both as the bus name and, with ".service" added, as the name of the service file that is
// moved away and back.
constexpr const char* kCalendarService = "org.gnome.evolution.dataserver.Calendar8";
constexpr const char* kSourcesService = "org.gnome.evolution.dataserver.Sources5";
const std::filesystem::path kSystemServices = "/usr/share/dbus-1/services";

// Gives a reference to GIO's shared session connection, which the caller must release, or null on
// failure. The address comes from the environment, so the constructor must have set it first.
GDBusConnection* bus() {
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

}  // namespace

PrivateBus::PrivateBus() {
  // A writable array, because mkdtemp() replaces the X characters in place. If it fails, root_
  // stays empty and the destructor deletes nothing.
  char pattern[] = "/tmp/corvalune-eds-XXXXXX";
  if (!mkdtemp(pattern)) {
    error_ = "no temporary folder";
    return;
  }
  root_ = pattern;
  for (const char* dir : {"home", "config", "data", "cache", "run", "services"})
    std::filesystem::create_directories(root_ / dir);
  std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  for (const char* name :
       {"org.gnome.evolution.dataserver.Sources5.service", "org.gnome.evolution.dataserver.Calendar8.service",
        "org.gnome.evolution.dataserver.AddressBook10.service",
        "org.gnome.evolution.dataserver.UserPrompter0.service"}) {
    std::error_code copy_error;
    std::filesystem::copy_file(kSystemServices / name, root_ / "services" / name, copy_error);
    // Only a missing sources service ends the setup. The other service files are copied when
    // present and skipped without a word when not.
    if (copy_error && std::string(name).find("Sources5") != std::string::npos) {
      error_ = "the desktop calendar service is not installed (" + copy_error.message() + ")";
      return;
    }
  }
  std::ofstream(root_ / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
      << "<listen>unix:tmpdir=" << root_.string() << "</listen><servicedir>" << (root_ / "services").string()
      << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // The activated services inherit the bus's environment: they live in the temporary home.
  setenv("HOME", (root_ / "home").c_str(), 1);
  // These settings hold for the whole test process, so FixtureCalendars::create_from_file() also
  // finds its data folder through them.
  setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // Until the new address is set at the end, no inherited one remains, so a setup that fails below
  // does not leave the process pointing at the user's own session bus.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  std::array<int, 2> pipe_fds{};
  if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  // The daemon and the services it activates are one process group, killed when this bus ends or the
  // test process dies, so no failing test leaves them behind.
  daemon_ = std::make_unique<ProcessGroup>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(), "--nofork",
                               "--print-address=1"},
      pipe_fds[1]);
  // The parent's copy of the write end must go before reading. While it is open, the read loop
  // below would never see the end of the pipe if the daemon died without printing a line.
  close(pipe_fds[1]);
  if (daemon_->error()) {
    close(pipe_fds[0]);
    error_ = "dbus-daemon could not be started: " + *daemon_->error();
    return;
  }
  std::string address;
  char c = 0;
  while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') address += c;
  close(pipe_fds[0]);
  if (address.empty()) {
    error_ = "dbus-daemon printed no address";
    return;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  // The daemon and its services end first, so that they no longer write into the folder while it
  // is being deleted.
  daemon_.reset();
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

// The daemon reads its service folder again on this call, and the reply comes after that, so a
// moved service file counts once this returns true. The call gives up after 5000 ms.
bool PrivateBus::reload_config() {
  GDBusConnection* connection = bus();
  if (!connection) return false;
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReloadConfig", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(connection);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

bool PrivateBus::stop_calendar_factory() {
  std::error_code error;
  // The file is moved out and the bus reloaded before the kill; in the other order a call arriving
  // in between could activate the factory again. It stays under root_ for
  // restore_calendar_factory(). A second stop without a restore fails here, because the file is no
  // longer in the folder.
  std::filesystem::rename(root_ / "services" / (std::string(kCalendarService) + ".service"),
                          root_ / (std::string(kCalendarService) + ".service"), error);
  if (error || !reload_config()) return false;
  return kill_owner(kCalendarService);
}

// The service file stays in place, which is why the bus can activate the service again.
bool PrivateBus::kill_sources_service() {
  return kill_owner(kSourcesService);
}

bool PrivateBus::kill_owner(const char* name) {
  GDBusConnection* connection = bus();
  // Both calls in this method are answered by the bus daemon itself, so asking about a name does
  // not start its service.
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // Without a reply there is no process to kill, and a service that is not running counts as
  // stopped.
  bool stopped = true;
  if (reply) {
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    stopped = kill(static_cast<pid_t>(pid), SIGKILL) == 0;
  }
  // Wait until the name is gone from the bus.
  for (int i = 0; i < 500 && stopped; ++i) {
    GVariant* owner = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    gboolean has_owner = FALSE;
    if (owner) {
      g_variant_get(owner, "(b)", &has_owner);
      g_variant_unref(owner);
    }
    if (!has_owner) break;
    g_usleep(10000);
  }
  g_object_unref(connection);
  return stopped;
}

// Only makes the factory available again; it starts when something next calls it. Without an
// earlier stop there is no file to move back and the result is false.
bool PrivateBus::restore_calendar_factory() {
  std::error_code error;
  std::filesystem::rename(root_ / (std::string(kCalendarService) + ".service"),
                          root_ / "services" / (std::string(kCalendarService) + ".service"), error);
  return !error && reload_config();
}

}  // namespace corvalune::testing
