/*
 * Turns environment variables into one Settings value, each knob being read and checked on its
 * own. An unusable value does not stop the program: the field keeps its default and a line goes
 * into warnings, except for the huge-notice length, which falls back silently. The whole-number
 * knobs share parse_unsigned and the on/off knobs share switched_on. parse_signal tries a number
 * first and then a table of names, and can also be called from outside.
 */
#include "settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace corvalune::capture_standin {
namespace {

constexpr std::size_t kDefaultHugeBytes = 2 * 1024 * 1024;
// Below this a numeric CORVALUNE_CAPTURE_HUGE reads as a switch ("1") rather than as a length.
constexpr std::size_t kSmallestHugeBytes = 64;

// Keeps unset apart from set but empty, since some callers treat the two differently. The text is
// copied at once because a later change to the environment may invalidate what getenv returned.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A knob counts as on when it is set to anything but "", "0", "false", "no" or "off".
bool switched_on(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string lowered = *value;
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 0x7F can be.
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(lowered.empty() || lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off");
}

// Accepts plain decimal digits with nothing around them: "250" gives 250, while "", "+5", "-1",
// "5ms" and a number beyond 64 bits give no value.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::filesystem::path default_data_dir(std::vector<std::string>& warnings) {
  if (auto xdg = variable("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    return std::filesystem::path(*xdg) / "digital.yorv.corvalune";
  }
  if (auto home = variable("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / "digital.yorv.corvalune";
  }
  warnings.push_back("neither CORVALUNE_DATA_DIR nor HOME is set; using the temporary folder");
  return std::filesystem::temp_directory_path() / "digital.yorv.corvalune";
}

// lexically_normal resolves "." and ".." in the text alone, so the folder need not exist yet. When
// absolute fails, the path stays as given.
std::filesystem::path absolute_or_same(const std::filesystem::path& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal();
}

}  // namespace

Settings Settings::from_environment() {
  Settings settings;
  auto& warnings = settings.warnings;

  if (auto dir = variable("CORVALUNE_DATA_DIR"); dir && !dir->empty()) {
    settings.data_dir = absolute_or_same(*dir);
  } else {
    settings.data_dir = default_data_dir(warnings);
  }
  if (auto pipeline = variable("CORVALUNE_TRANSCRIPTION_PIPELINE")) {
    if (*pipeline == "full" || *pipeline == "nemotron-light") {
      settings.pipeline = *pipeline;
    } else {
      warnings.push_back(
          "CORVALUNE_TRANSCRIPTION_PIPELINE is neither full nor nemotron-light; choosing automatically");
    }
  }
  settings.debug_audio = variable("CORVALUNE_DEBUG_AUDIO").value_or("");
  settings.hf_endpoint = variable("HF_ENDPOINT").value_or("");
  settings.hf_token_present =
      variable("HF_TOKEN").has_value() || variable("HUGGING_FACE_HUB_TOKEN").has_value();

  if (auto path = variable("CORVALUNE_CAPTURE_SCENARIO"); path && !path->empty()) settings.scenario = *path;
  if (auto path = variable("CORVALUNE_CAPTURE_REPLIES"); path && !path->empty()) settings.replies = *path;
  if (auto path = variable("CORVALUNE_CAPTURE_UNANSWERED"); path && !path->empty()) settings.unanswered = *path;
  if (auto path = variable("CORVALUNE_CAPTURE_PCM_LIST"); path && !path->empty()) settings.pcm_list = *path;

  if (auto speed = variable("CORVALUNE_CAPTURE_SPEED"); speed && !speed->empty()) {
    char* end = nullptr;
    const double value = std::strtod(speed->c_str(), &end);
    // strtod also takes "inf" and "nan", so isfinite is needed, and 0 is refused because the speed
    // divides delays. The end test rejects trailing text such as "2x".
    if (end != speed->c_str() + speed->size() || !std::isfinite(value) || value <= 0) {
      warnings.push_back("CORVALUNE_CAPTURE_SPEED is not a positive number; playing at normal speed");
    } else {
      settings.speed = value;
    }
  }
  if (auto after = variable("CORVALUNE_CAPTURE_CRASH_AFTER"); after && !after->empty()) {
    // 0 is a valid count and differs from an unset knob, which leaves the optional empty.
    settings.crash_after = parse_unsigned(*after);
    if (!settings.crash_after)
      warnings.push_back("CORVALUNE_CAPTURE_CRASH_AFTER is not a line count; ignored");
  }
  if (auto code = variable("CORVALUNE_CAPTURE_CRASH_CODE"); code && !code->empty()) {
    const auto value = parse_unsigned(*code);
    if (value && *value <= 255) {
      settings.crash_code = static_cast<int>(*value);
    } else {
      warnings.push_back("CORVALUNE_CAPTURE_CRASH_CODE is not an exit status from 0 to 255; using 1");
    }
  }
  if (auto signal = variable("CORVALUNE_CAPTURE_CRASH_SIGNAL"); signal && !signal->empty()) {
    if (auto number = parse_signal(*signal)) {
      settings.crash_signal = *number;
    } else {
      warnings.push_back("CORVALUNE_CAPTURE_CRASH_SIGNAL names no signal; crashing with the exit status");
    }
  }
  settings.hang = switched_on(variable("CORVALUNE_CAPTURE_HANG"));
  settings.garbage = switched_on(variable("CORVALUNE_CAPTURE_GARBAGE"));
  settings.non_utf8 = switched_on(variable("CORVALUNE_CAPTURE_NON_UTF8"));
  settings.array = switched_on(variable("CORVALUNE_CAPTURE_ARRAY"));
  if (auto huge = variable("CORVALUNE_CAPTURE_HUGE"); switched_on(huge)) {
    const auto length = parse_unsigned(*huge);
    // "1" and "yes" give 2 MiB, "63" is under the smallest length and gives 2 MiB too, "64" gives
    // 64 bytes; "0" did not get past switched_on.
    settings.huge_bytes = length && *length >= kSmallestHugeBytes ? *length : kDefaultHugeBytes;
  }
  if (auto slow = variable("CORVALUNE_CAPTURE_SLOW_MS"); slow && !slow->empty()) {
    const auto value = parse_unsigned(*slow);
    // The bound is one day, 86,400,000 ms, and is tested before the value becomes a signed count
    // of milliseconds.
    if (value && *value <= 24ull * 3600 * 1000) {
      settings.slow = std::chrono::milliseconds(*value);
    } else {
      warnings.push_back("CORVALUNE_CAPTURE_SLOW_MS is not a number of milliseconds; ignored");
    }
  }
  return settings;
}

std::optional<int> parse_signal(std::string_view text) {
  if (auto number = parse_unsigned(text)) {
    // 0 is refused, which matters because crash_signal uses 0 for no signal. A number out of range
    // ends the search here; it is not tried as a name.
    if (*number >= 1 && *number < static_cast<std::uint64_t>(NSIG)) return static_cast<int>(*number);
    return std::nullopt;
  }
  std::string name(text);
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::toupper(c); });
  // Upper-casing comes first so that "sigsegv" loses its prefix as well and is compared as "SEGV".
  if (name.starts_with("SIG")) name.erase(0, 3);
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},   {"TRAP", SIGTRAP},
      {"ABRT", SIGABRT}, {"BUS", SIGBUS},   {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"USR1", SIGUSR1},
      {"SEGV", SIGSEGV}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM},
  };
  for (const auto& [known, number] : kNames) {
    if (name == known) return number;
  }
  return std::nullopt;
}

}  // namespace corvalune::capture_standin
