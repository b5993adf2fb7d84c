/*
 * Moves workflow settings between a history file and the stored state. Both directions need an
 * open store and the manager's lock, and both look at the configuration revision: export needs it
 * to be non-zero, import needs zero. An import is parsed, upgraded and validated before the lock
 * is taken, so a bad file disturbs nothing.
 */
#include "workflows/settings_transfer.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "store/store_handle.h"

namespace corvalune::workflows {

SettingsTransfer::SettingsTransfer(std::shared_ptr<MeetingWorkflows> manager,
                                   base::Slot<store::StoreHandle>& store, std::function<void()> announce)
    : manager_(std::move(manager)), store_(store), announce_(std::move(announce)) {}

std::optional<std::string> SettingsTransfer::saved_settings() {
  auto store = store_.get();
  if (!store || !store->is_open()) return std::nullopt;
  auto locked = manager_->lock();
  if (!locked) return std::nullopt;
  MeetingWorkflows::Data& data = **locked;
  if (!load_state(data, *store) || data.cached->config_revision == 0) return std::nullopt;
  return base::json::to_compact_string(write_settings(data.cached->settings));
}

bool SettingsTransfer::adopt_if_never_saved(std::string_view settings_json) {
  // The file's settings, normalised and checked as a load would.
  auto parsed = base::json::parse(settings_json);
  if (!parsed) return false;
  auto settings = read_settings(*parsed);
  if (!settings) return false;
  // Called only to upgrade an older built-in text in the list; the returned built-ins are not
  // used.
  builtin_workflows(settings->workflows);
  if (!validate_settings(settings->workflows)) return false;
  auto store = store_.get();
  if (!store || !store->is_open()) return false;
  std::optional<std::string> cancelled_request;
  // The lambda limits the lock to this block, so the model request is cancelled and the page told
  // after it is released.
  const bool replaced = [&] {
    auto locked = manager_->lock();
    if (!locked) return false;
    MeetingWorkflows::Data& data = **locked;
    // Settings replaced once on this computer are never overwritten by an import.
    if (!load_state(data, *store) || data.cached->config_revision != 0) return false;
    // Detection under the old settings is dropped, as for a settings write from the page.
    cancelled_request = manager_->cancel_locked(data);
    if (!replace_settings(data, *store, std::move(*settings), 0)) return false;
    manager_->work_pending.store(detection_wanted(*store, data), std::memory_order_release);
    return true;
  }();
  // Runs even when the replacement failed, because detection may already have been cancelled under
  // the lock.
  manager_->cancel_model_request(cancelled_request);
  if (!replaced) return false;
  if (announce_) announce_();
  return true;
}

}  // namespace corvalune::workflows
