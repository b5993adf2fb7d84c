#pragma once
// Merging an imported voice-profile store into this computer's store. Profiles are only added:
// one whose key ("id" when it is a string, else "name") this computer already has is skipped, and
// no local profile is dropped or changed. Stores from different identity encoders ("version" and
// "encoder" members) are never mixed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::history_transfer {

struct VoiceProfileMerge {
  std::string text;  // the merged store as compact JSON, members in ascending key order
  std::uint64_t added = 0;
};

// `current` is this computer's store (none when it has none), `imported` the history file's.
// Errors: "the voice profile store is too large", the JSON reader's error, "the voice profile store
// lists no profiles", "the voice profiles come from another identity encoder", "this computer's
// voice profile store lists no profiles".
Result<VoiceProfileMerge> merge_voice_profile_store(const std::optional<std::string>& current,
                                                    std::span<const std::uint8_t> imported);

}  // namespace corvalune::history_transfer
