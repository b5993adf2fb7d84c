#pragma once
// Where this computer's voice-profile store lives: the file the capture service reads to recognise
// known voices.

#include <cstdint>
#include <filesystem>

namespace corvalune::voice_profiles {

// A larger store is not read, copied or merged.
inline constexpr std::uintmax_t kMaxStoreBytes = 16'777'216;

// "speaker-profiles.json" in the data folder.
std::filesystem::path store_path(const std::filesystem::path& data_dir);

}  // namespace corvalune::voice_profiles
