#pragma once
// The application's side of the watermark library: loading it (after the build's manifest check) and
// its one JSON-in/JSON-out entry point, with the reply read strictly. Every failure becomes a status.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalune::watermark {

enum class WatermarkStatus {
  not_installed,
  installing,
  removing,
  approval_required,
  restart_required,
  ready,
  package_unavailable,
  signing_required,
  move_to_applications,
  permission_denied,
  unavailable,
};
std::string_view status_name(WatermarkStatus status);
std::optional<WatermarkStatus> status_from_name(std::string_view name);

struct Camera {
  std::string id;
  std::string name;
  bool in_use = false;
  friend bool operator==(const Camera&, const Camera&) = default;
};

inline constexpr std::string_view kLibraryFile = "libcorvalune_watermark.so";
inline constexpr std::string_view kLibraryIdentifier = "audio.pelmar.corvalune.watermark";
inline constexpr std::string_view kEntryPoint = "corvalune_watermark_command";
inline constexpr std::size_t kReplyCapacity = 16384;

using EntryPoint = std::intptr_t (*)(const char* request, char* out, std::intptr_t capacity);

// A loaded library: never closed once bound.
struct LibraryBinding {
  void* handle = nullptr;
  EntryPoint entry = nullptr;
};

// Loads `resource_dir`/libcorvalune_watermark.so once it passes the manifest check; nothing on any
// failure (the reason is not kept).
std::optional<LibraryBinding> bind_library(const std::filesystem::path& resource_dir);

// One library call; (package_unavailable, none) without a binding, (unavailable, none) on any failure.
std::pair<WatermarkStatus, std::vector<Camera>> call_library(const std::optional<LibraryBinding>& binding,
                                                             std::string_view action, bool active,
                                                             bool chinese);

// The request text: {"action":…,"active":…,"chinese":…}.
std::string request_text(std::string_view action, bool active, bool chinese);
// The reply read strictly; nothing for any breach.
std::optional<std::pair<WatermarkStatus, std::vector<Camera>>> read_reply(std::string_view reply);

}  // namespace corvalune::watermark
