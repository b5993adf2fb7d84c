#pragma once
// What the stand-in reads from and writes to this machine like the real service does: the capture
// devices ALSA lists, the model folders under <data>/models, and the voice-profile store
// <data>/speaker-profiles.json. A stand-in profile holds a name and a hashed token bag of that name
// (the search-core stand-in's embedding), never a voice, and says so in the file.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvalune::capture_standin {

struct CaptureDevice {
  std::string id;
  std::string name;
  bool is_default = false;
};

// The capture devices of an ALSA pcm listing ("CC-DD: id : name : playback N : capture N" lines), each as
// "hw:C,D", with the "default" device first; an empty list when no line offers capture or the listing
// cannot be read.
std::vector<CaptureDevice> capture_devices(const std::filesystem::path& pcm_list);
std::vector<CaptureDevice> parse_pcm_list(std::string_view listing);

// (kind, path) of the models root and of each known model folder that exists under it.
std::vector<std::pair<std::string, std::filesystem::path>> model_folders(
    const std::filesystem::path& data_dir);

inline constexpr std::string_view kProfileStoreName = "speaker-profiles.json";
inline constexpr std::string_view kProfileEncoder = "corvalune-standin-hashed-token-bag";

// The profile names the store holds, in its order; none when it is missing or unreadable.
std::vector<std::string> load_profile_names(const std::filesystem::path& data_dir);
// Adds or replaces the profile `name`, keeping every other profile as it is.
Result<void> save_profile(const std::filesystem::path& data_dir, const std::string& name);
// Removes the profile `name`; nothing to do when it is not there.
Result<void> delete_profile(const std::filesystem::path& data_dir, const std::string& name);

}  // namespace corvalune::capture_standin
