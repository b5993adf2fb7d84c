#pragma once
// What the stand-in reads from its environment: the variables the application gives the real capture
// service, and the CORVALUNE_CAPTURE_ knobs with which tests and demos script the stand-in (README.md).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::capture_standin {

struct Settings {
  // As the real service reads them.
  std::filesystem::path data_dir;  // CORVALUNE_DATA_DIR made absolute, else the per-user default
  std::string pipeline;     // CORVALUNE_TRANSCRIPTION_PIPELINE: "full", "nemotron-light" or "" (automatic)
  std::string debug_audio;  // CORVALUNE_DEBUG_AUDIO as given
  std::string hf_endpoint;  // HF_ENDPOINT as given; empty when unset
  bool hf_token_present = false;  // only ever reported as present or absent

  // Knobs.
  std::optional<std::filesystem::path> scenario;  // CORVALUNE_CAPTURE_SCENARIO
  std::optional<std::filesystem::path> replies;   // CORVALUNE_CAPTURE_REPLIES
  // CORVALUNE_CAPTURE_UNANSWERED: requests the book has no reply for are appended here, one JSON line each
  std::optional<std::filesystem::path> unanswered;
  std::filesystem::path pcm_list = "/proc/asound/pcm";  // CORVALUNE_CAPTURE_PCM_LIST: the ALSA device listing
  double speed = 1.0;                             // CORVALUNE_CAPTURE_SPEED: divides every scripted delay
  std::optional<std::uint64_t> crash_after;  // CORVALUNE_CAPTURE_CRASH_AFTER: output lines before the crash
  int crash_code = 1;                        // CORVALUNE_CAPTURE_CRASH_CODE: exit status of the crash
  int crash_signal = 0;                      // CORVALUNE_CAPTURE_CRASH_SIGNAL: crash by this signal instead
  bool hang = false;                         // CORVALUNE_CAPTURE_HANG
  bool garbage = false;                      // CORVALUNE_CAPTURE_GARBAGE
  std::size_t huge_bytes = 0;                // CORVALUNE_CAPTURE_HUGE: length of the long notice, 0 = none
  bool non_utf8 = false;                     // CORVALUNE_CAPTURE_NON_UTF8
  bool array = false;                        // CORVALUNE_CAPTURE_ARRAY
  std::chrono::milliseconds slow{0};         // CORVALUNE_CAPTURE_SLOW_MS (not scaled by the speed)

  // One line each for standard error: values that could not be used.
  std::vector<std::string> warnings;

  static Settings from_environment();
};

// A signal given as a number ("9") or a name with or without "SIG" ("SIGSEGV", "segv"); nothing when unknown.
std::optional<int> parse_signal(std::string_view text);

}  // namespace corvalune::capture_standin
