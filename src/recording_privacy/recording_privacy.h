#pragma once
// Whether the capture service may keep the raw audio of a recording for troubleshooting. One flag, read by
// every listen command and changed through the settings view; the settings row is written before the
// flag, so the two never disagree after a failed write.

#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::recording_privacy {

inline constexpr std::string_view kSettingKey = "save_troubleshooting_audio";
// The answer of every operation once a holder of the flag's lock failed.
inline constexpr std::string_view kPoisonedText = "recording privacy poisoned";

// The stored text at start-up: on only for exactly "true" (no trimming, no other letter case).
bool flag_from_setting(const std::optional<std::string>& stored);

class RecordingPrivacyState {
 public:
  explicit RecordingPrivacyState(bool save_troubleshooting_audio);

  // The current value, for the listen command's `save_audio`.
  Result<bool> save_troubleshooting_audio() const;

  // Stores "true" or "false", then applies the value, holding the flag's lock across the write so a
  // listen command built meanwhile sees the old or the new value. Returns the new value, or the store's
  // failure with the flag unchanged.
  Result<bool> set_save_troubleshooting_audio(store::StoreHandle& store, bool enabled);

 private:
  base::Guarded<bool> save_troubleshooting_audio_;
};

}  // namespace corvalune::recording_privacy
