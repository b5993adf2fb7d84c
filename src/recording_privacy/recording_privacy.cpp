/*
 * Keeps the troubleshooting-audio flag behind a lock and writes each change to the settings store
 * first. Reads return a copy taken under that lock.
 */
#include "recording_privacy/recording_privacy.h"

#include <utility>

#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::recording_privacy {

bool flag_from_setting(const std::optional<std::string>& stored) {
  // An empty optional compares unequal to any text, so a missing row means off.
  return stored == "true";
}

RecordingPrivacyState::RecordingPrivacyState(bool save_troubleshooting_audio)
    : save_troubleshooting_audio_(save_troubleshooting_audio, std::string(kPoisonedText)) {}

Result<bool> RecordingPrivacyState::save_troubleshooting_audio() const {
  return save_troubleshooting_audio_.with_locked_const([](const bool& value) { return value; });
}

Result<bool> RecordingPrivacyState::set_save_troubleshooting_audio(store::StoreHandle& store, bool enabled) {
  // An unopened store answers its own failure before the flag is touched.
  if (auto db = store.connection(); !db) return fail(std::move(db).error());
  auto flag = TRY(save_troubleshooting_audio_.lock());
  // A failed write returns here, before the assignment, and releases the lock.
  TRY(store::save_setting(store, kSettingKey, enabled ? "true" : "false"));
  *flag = enabled;
  return enabled;
}

}  // namespace corvalune::recording_privacy
