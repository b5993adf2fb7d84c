#pragma once
// Scenarios: JSON-lines scripts of timed events that the stand-in plays instead of listening to a
// microphone (the format is described in README.md). One entry per line; delays are relative to the
// entry before in the same phase.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::capture_standin {

struct ScenarioEntry {
  enum class Kind {
    event,   // write an event line
    raw,     // write a line exactly as given
    reject,  // refuse listening with listen_rejected and end the recording
    exit,    // end the process with an exit status
    signal,  // end the process by a signal
    hang,    // stop reading commands and writing events
  };

  Kind kind = Kind::event;
  std::chrono::milliseconds after{0};
  bool on_stop = false;    // played after a stop command instead of while listening
  bool on_dictation = false;  // a dictation event played for dictate_start (or, "ready", for dictate_stop)
  std::string event_name;  // event entries: the event's name
  std::string text;        // event: the compact JSON line; raw: the line; reject: the refusal text
  int number = 0;          // exit: the status; signal: the signal number
  std::size_t line = 0;    // where the entry stands in its file, for diagnostics
};

struct Scenario {
  std::string name;  // "built-in demo meeting" or the file name, for diagnostics
  std::vector<ScenarioEntry> entries;
};

// Reads a whole scenario; the first bad line fails it with "line N: " and the reason.
Result<Scenario> parse_scenario(std::string_view text, std::string name);
Result<Scenario> load_scenario(const std::filesystem::path& path);

// The short meeting played when no scenario file is named.
Scenario demo_scenario();
std::string_view demo_scenario_text();

}  // namespace corvalune::capture_standin
