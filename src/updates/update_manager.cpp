/*
 * Keeps the offer of a newer release and tells the window and the tray about it. A background
 * thread runs check_once at intervals; each success replaces the offer in fields_, and publish
 * passes the state on when it differs from the one last published. dismiss and restore_dismissal
 * work on the same guarded fields, so what is shown follows from the offer, the dismissal and the
 * clock together. The thread holds Services by reference, so stop must be called before Services
 * goes away.
 */
#include "updates/update_manager.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_config/version.h"
#include "base/clock.h"
#include "base/environment.h"
#include "base/http.h"
#include "base/ignore_failure.h"
#include "maker_services/endpoints.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "tray/tray.h"
#include "ui_language/ui_language.h"

namespace corvalune::updates {
namespace {

nlohmann::ordered_json release_json(const AnnouncedRelease& release) {
  nlohmann::ordered_json value;
  value["version"] = release.version;
  value["publishedAt"] = release.published_at ? nlohmann::ordered_json(*release.published_at) : nullptr;
  value["notes"] = release.notes;
  auto localized = nlohmann::ordered_json::object();
  for (const auto& [key, lines] : release.localized_notes) localized[key] = lines;
  value["localizedNotes"] = std::move(localized);
  return value;
}

std::int64_t now_seconds() { return base::clock().unix_seconds(); }

std::string release_url_of_build(const base::Environment& environment) {
  const std::string base = maker_services::base_address(environment, maker_services::Service::release);
  return base.empty() ? std::string() : base + std::string(kReleasePath);
}

}  // namespace

nlohmann::ordered_json UpdateState::to_json() const {
  nlohmann::ordered_json value;
  value["installedVersion"] = installed_version;
  value["installedBuild"] = kInstalledBuild;
  value["release"] = release ? release_json(*release) : nlohmann::ordered_json(nullptr);
  value["dismissed"] = dismissed;
  value["checked"] = checked;
  return value;
}

// from_chars takes a minus sign but no plus, hence the removal of one plus. Trailing characters or
// overflow give nullopt, which is_dismissed reads as no dismissal.
std::optional<std::int64_t> parse_dismissal_time(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<std::optional<AnnouncedRelease>> fetch_offer(const std::string& release_url, const SemanticVersion& installed) {
  auto parts = maker_services::parse_url(release_url);
  if (!parts) return fail(uncoded, "release URL: " + parts.error().text());
  if (!maker_services::is_allowed_transport(*parts)) return fail(uncoded, "release URL must be https, not " + parts->scheme);
  base::http::Request request;
  request.url = release_url;
  request.headers = {"Accept: application/json", "User-Agent: " + maker_services::user_agent()};
  request.connect_timeout = maker_services::kConnectTimeout;
  request.total_timeout = maker_services::kRequestTimeout;
  // One byte over the limit is read, so an oversized reply is told apart from one at the limit.
  request.max_body_bytes = kReplyLimit + 1;
  auto response = base::http::send(request);
  if (!response) return fail(uncoded, "fetch the recommended release: " + response.error().text());
  if (response->status != 200) return fail(uncoded, fmt::format("recommended release returned HTTP {}", response->status));
  const auto too_large = fmt::format("recommended release reply is larger than {} bytes", kReplyLimit);
  // Passing the byte cap surfaces as a read error too, so over_cap is asked first to report the
  // size and not a broken read.
  if (response->read_error) {
    if (response->over_cap) return fail(uncoded, too_large);
    return fail(uncoded, "read the recommended release: " + *response->read_error);
  }
  if (response->body.size() > kReplyLimit) return fail(uncoded, too_large);
  return read_announcement(response->body, installed);
}

Result<std::shared_ptr<UpdateManager>> UpdateManager::create(const base::Environment& environment,
                                                             CheckTimings timings) {
  const std::string full = app_config::version_text();
  auto installed = parse_semantic_version(full);
  if (!installed) return fail(uncoded, "the package version is semver");
  return std::shared_ptr<UpdateManager>(new UpdateManager(environment, std::move(*installed), full, timings));
}

UpdateManager::UpdateManager(const base::Environment& environment, SemanticVersion installed,
                             std::string installed_text, CheckTimings timings)
    : release_url_(release_url_of_build(environment)),
      installed_(std::move(installed)),
      installed_text_(std::move(installed_text)),
      timings_(timings) {}

// The thread uses this object, so it is joined before the members are destroyed.
UpdateManager::~UpdateManager() { stop(); }

// Both settings are read before either field is set, so a failed read leaves both fields as they
// were. A missing or unreadable time is kept as nullopt, and the offer then shows.
void UpdateManager::restore_dismissal(store::StoreHandle* store) {
  if (!store || !store->is_open()) return;
  auto version = store::load_setting(*store, kDismissedVersionKey);
  if (!version) {
    fmt::print(stderr, "[corvalune] read the dismissed update: {}\n", version.error().text());
    return;
  }
  auto at = store::load_setting(*store, kDismissedAtKey);
  if (!at) {
    fmt::print(stderr, "[corvalune] read the dismissed update: {}\n", at.error().text());
    return;
  }
  fields_.with_locked([&](Fields& fields) {
    fields.dismissed_version = *version;
    fields.dismissed_at = *at ? parse_dismissal_time(**at) : std::nullopt;
  });
}

// Runs under the lock of fields_, held by the caller. A dismissal covers exactly the version it
// named and lapses by itself once kDismissalSeconds have passed, because the clock is read at each
// call.
bool UpdateManager::is_dismissed(const Fields& fields) const {
  if (!fields.offered || !fields.dismissed_at || fields.dismissed_version != fields.offered->version) return false;
  // Compares before adding: a stored time near the top of the range would overflow the signed sum,
  // so the result saturates at the maximum.
  const std::int64_t until = *fields.dismissed_at > std::numeric_limits<std::int64_t>::max() - kDismissalSeconds
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : *fields.dismissed_at + kDismissalSeconds;
  return now_seconds() < until;
}

UpdateState UpdateManager::state() const {
  auto state = fields_.with_locked([&](Fields& fields) {
    return UpdateState{installed_text_, fields.offered, is_dismissed(fields), fields.checked};
  });
  return state;
}

// The request runs outside the lock, so state() does not wait on the network. A failure keeps the
// earlier offer; a success without an offer clears it.
Result<void> UpdateManager::check_once() {
  auto offer = TRY(fetch_offer(release_url_, installed_));
  fields_.with_locked([&](Fields& fields) {
    fields.offered = std::move(offer);
    fields.checked = true;
  });
  return ok();
}

void UpdateManager::publish(Services& services) {
  const UpdateState current = state();
  fields_.with_locked([&](Fields& fields) { fields.last_published = current; });
  base::ignore_failure(app_window::emit_to_main_window(services.windows, kUpdateEvent, current.to_json().dump()),
                       "a window that is gone misses the event");
  refresh_tray_item(services);
}

void UpdateManager::refresh_tray_item(Services& services) {
  auto tray = services.tray.get();
  if (!tray || !services.shell.has()) return;
  const bool chinese = ui_language::is_chinese(services.ui_language);
  // The outer optional says whether the label changed, the inner one what it is now: an empty
  // inner value removes the item, an empty outer one means there is nothing to do.
  auto changed = fields_.with_locked([&](Fields& fields) -> std::optional<std::optional<std::string>> {
    std::optional<std::string> label;
    if (fields.offered && !is_dismissed(fields)) {
      label = ui_language::localize_host_text(chinese, kTrayLabel);
      // The 9 is the length of "{version}". The label needs that placeholder in both languages,
      // since replace throws when find has no match.
      label->replace(label->find("{version}"), 9, fields.offered->version);
    }
    if (label == fields.tray_label) return std::nullopt;
    fields.tray_label = label;
    return label;
  });
  if (!changed) return;
  const std::optional<std::string> label = *changed;
  // The shell is captured by reference and the rest by copy, so the shell must still exist when
  // the main thread runs this.
  base::ignore_failure(services.shell().post_to_main([&shell = services.shell, tray, label, chinese] {
    tray->set_update_item(label);
    if (auto published = tray->publish(shell(), chinese); !published) {
      fmt::print(stderr, "[corvalune] {} the update menu item: {}\n", label ? "show" : "remove",
                 published.error().text());
    }
  }),
                       "after exit there is no tray to change");
}

Result<UpdateState> UpdateManager::dismiss(Services& services) {
  // The version is copied out and the lock released before the store is written. If a check brings
  // a newer offer meanwhile, the dismissal names the old version and the new offer still shows.
  auto version = fields_.with_locked([](Fields& fields) -> std::optional<std::string> {
    if (!fields.offered) return std::nullopt;
    return fields.offered->version;
  });
  if (!version) return state();
  const std::int64_t at = now_seconds();
  // Saved before the fields change: a failing store returns here with the offer still showing, so
  // memory does not claim a dismissal that a restart would lose.
  auto store = TRY(store::require_open(services.store));
  TRY(store::save_setting(*store, kDismissedVersionKey, *version));
  TRY(store::save_setting(*store, kDismissedAtKey, std::to_string(at)));
  fields_.with_locked([&](Fields& fields) {
    fields.dismissed_version = *version;
    fields.dismissed_at = at;
  });
  publish(services);
  return state();
}

void UpdateManager::start_checks(Services& services) {
  if (release_url_.empty()) return;
  thread_.with_locked([&](std::unique_ptr<base::NamedThread>& thread) {
    if (thread) return;
    thread = std::make_unique<base::NamedThread>(
        "update-check", [this, &services](std::stop_token stop) { run_checks(services, stop); });
  });
}

void UpdateManager::stop() {
  // Taken out under the lock but joined outside it, so a second stop finds nothing to join.
  // run_checks looks at the token only in its sleeps, so a check under way finishes first.
  auto thread = thread_.try_with_locked([](std::unique_ptr<base::NamedThread>& held) { return std::move(held); });
  if (!thread || !*thread) return;
  (*thread)->request_stop();
  (*thread)->join();
}

void UpdateManager::run_checks(Services& services, std::stop_token stop) {
  if (!base::sleep_unless_stopped(stop, timings_.first_delay)) return;
  for (;;) {
    std::chrono::milliseconds next = timings_.after_success;
    if (auto checked = check_once(); checked) {
      // state() works out the dismissal anew, so one that has lapsed counts as a change and brings
      // the offer back without a new release.
      const UpdateState current = state();
      auto last = fields_.with_locked([](Fields& fields) { return fields.last_published; });
      if (last != current) publish(services);
    } else {
      fmt::print(stderr, "[corvalune] update check: {}\n", checked.error().text());
      next = timings_.after_failure;
    }
    if (!base::sleep_unless_stopped(stop, next)) return;
  }
}

}  // namespace corvalune::updates
