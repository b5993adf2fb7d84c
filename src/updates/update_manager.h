#pragma once
// The update offer: a background check of the release service, the offer it found, the person's
// dismissal (three days, kept in two settings rows), and its publication to the main window
// ("corvalune://update") and the tray's update item. Nothing is downloaded or installed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "app_window/windows.h"
#include "base/environment_fwd.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/slot.h"
#include "base/thread.h"
#include "shell/shell.h"
#include "updates/release.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::tray {
class TrayState;
}
namespace corvalune::ui_language {
class UiLanguageState;
}

namespace corvalune::updates {

class UpdateManager;

inline constexpr std::string_view kUpdateEvent = "corvalune://update";
inline constexpr std::string_view kReleasePath = "/v1/corvalune/release";
inline constexpr std::string_view kDismissedVersionKey = "update_dismissed_version";
inline constexpr std::string_view kDismissedAtKey = "update_dismissed_at";
inline constexpr std::string_view kTrayLabel = "Update to Corvalune {version}…";
inline constexpr std::string_view kPoisonedText = "update state poisoned";
inline constexpr std::int64_t kDismissalSeconds = 259200;
// The build number shown beside the version.
inline constexpr std::string_view kInstalledBuild = "15";

// What the manager reaches outside itself; members refer to the application's services.
struct Services {
  const shell::ShellRef& shell;
  const app_window::Windows& windows;
  base::Slot<store::StoreHandle>& store;
  base::Slot<tray::TrayState>& tray;
  const base::Slot<ui_language::UiLanguageState>& ui_language;
  base::Slot<UpdateManager>& manager;
  const base::Environment& environment;  // the release service's address
};

struct CheckTimings {
  std::chrono::milliseconds first_delay{std::chrono::seconds(20)};
  std::chrono::milliseconds after_success{std::chrono::hours(6)};
  std::chrono::milliseconds after_failure{std::chrono::minutes(30)};
};

struct UpdateState {
  std::string installed_version;
  std::optional<AnnouncedRelease> release;
  bool dismissed = false;
  bool checked = false;

  bool operator==(const UpdateState&) const = default;
  // {"installedVersion","installedBuild","release","dismissed","checked"} in this order.
  nlohmann::ordered_json to_json() const;
};

class UpdateManager {
 public:
  // Fails when the application's version text is not a semantic version.
  // `environment` places the release service (CORVALUNE_RELEASE_BASE_URL).
  static Result<std::shared_ptr<UpdateManager>> create(const base::Environment& environment,
                                                       CheckTimings timings = {});
  ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // The release endpoint: the release service's base address and "/v1/corvalune/release" (empty when the
  // build has no release service).
  const std::string& release_url() const { return release_url_; }

  // Reads the two settings rows of an earlier dismissal.
  void restore_dismissal(store::StoreHandle* store);
  // One check of the release service; on success the offer is replaced and the state counts as checked.
  Result<void> check_once();
  UpdateState state() const;
  // Records and sends the current state, then refreshes the tray item.
  void publish(Services& services);
  // Shows, relabels or removes the tray's update item.
  void refresh_tray_item(Services& services);
  // Hides the offered version for three days; the state after it.
  Result<UpdateState> dismiss(Services& services);

  // Starts the thread "update-check" (no check at all when the build has no release service).
  void start_checks(Services& services);
  // Stops and joins it.
  void stop();

 private:
  UpdateManager(const base::Environment& environment, SemanticVersion installed, std::string installed_text,
                CheckTimings timings);
  void run_checks(Services& services, std::stop_token stop);

  struct Fields {
    std::optional<AnnouncedRelease> offered;
    std::optional<std::string> dismissed_version;
    std::optional<std::int64_t> dismissed_at;
    bool checked = false;
    std::optional<UpdateState> last_published;
    std::optional<std::string> tray_label;
  };
  bool is_dismissed(const Fields& fields) const;

  const std::string release_url_;
  const SemanticVersion installed_;
  const std::string installed_text_;
  const CheckTimings timings_;
  mutable base::Guarded<Fields> fields_{Fields{}, std::string(kPoisonedText)};
  base::Guarded<std::unique_ptr<base::NamedThread>> thread_;
};

// The body of one check: fetch, size and status rules, then the announcement.
Result<std::optional<AnnouncedRelease>> fetch_offer(const std::string& release_url, const SemanticVersion& installed);

// "+123" and "-4" are numbers; anything else (empty, exponent, out of range) is not.
std::optional<std::int64_t> parse_dismissal_time(std::string_view text);

}  // namespace corvalune::updates
