/*
 * Joins a fixed file name to the data folder without touching the disk.
 */
#include "voice_profiles/voice_profile_paths.h"

namespace corvalune::voice_profiles {

std::filesystem::path store_path(const std::filesystem::path& data_dir) {
  return data_dir / "speaker-profiles.json";
}

}  // namespace corvalune::voice_profiles
