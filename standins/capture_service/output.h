#pragma once
// The one way out to standard output: whole lines under one lock, so events written by the command reader
// and by the timeline never interleave. The output knobs (crash after N lines, garbage between lines, going
// silent) live here because they act on lines, whoever writes them.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/guarded.h"
#include "settings.h"

namespace corvalune::capture_standin {

class Output {
 public:
  Output(int fd, const Settings& settings);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // One event as compact JSON text and a line feed.
  void event(const nlohmann::ordered_json& event);
  // `bytes` and a line feed, exactly as given (garbage, invalid UTF-8, scripted raw lines).
  void line(std::string_view bytes);
  // From now on nothing more is written (a hanging service).
  void fall_silent();
  // Crashes at once when the crash knob allows no line at all.
  void crash_if_due();

 private:
  struct Sink {
    int fd = -1;
    std::uint64_t lines = 0;
    std::size_t next_garbage = 0;
    bool silent = false;
    bool broken = false;  // the reading end went away; later lines are dropped
  };

  void write_line(Sink& sink, std::string_view bytes);

  const Settings& settings_;
  base::Guarded<Sink> sink_;
};

// One line on standard error (the application keeps the last lines in its diagnostics log). Never meeting
// content: no transcript text, names or model replies.
void diagnostic(std::string_view line);

// Ends the process now, without clean-up: by `signal_number` when it is not 0, else with `exit_code`.
[[noreturn]] void end_abruptly(int exit_code, int signal_number);

}  // namespace corvalune::capture_standin
