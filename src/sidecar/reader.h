#pragma once

#include "sidecar/services.h"
// The output reader of one capture service launch: it turns the service's standard output into events,
// answers the requests that wait for a reply, hands every other event to the dispatcher, and when the
// stream ends fails the open requests and runs the exit supervision.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::sidecar {

class CaptureState;
class Sidecar;
class StderrTail;

inline constexpr std::string_view kRecordingLostText =
    "The capture service stopped unexpectedly. The recording was not restarted; its saved transcript remains "
    "in History.";
inline constexpr std::string_view kImportLostText = "The capture service exited during the import.";
inline constexpr std::string_view kSpeakerNameLostText =
    "The capture service stopped before confirming the voice profile.";
inline constexpr std::string_view kStoppedBeforeAnsweringText =
    "The capture service stopped before answering.";

// What a launch gives its reader.
struct ReaderInputs {
  int stdout_fd = -1;            // owned by the reader, closed at the end of the stream
  std::uint64_t generation = 0;  // the launch's generation; the reader stops acting once it moved on
  Sidecar* sidecar = nullptr;
  Services* services = nullptr;
  std::shared_ptr<CaptureState> state;
  std::shared_ptr<StderrTail> tail;
  std::optional<std::filesystem::path> log_path;
};

// One line of the service's output, without its line feed: a line that is not UTF-8, is blank or is not
// JSON is logged (by its size only) and skipped; any other is handled as an event. False when the launch
// was superseded before the event was handled (the reader stops).
bool handle_output_line(const ReaderInputs& inputs, std::string& line);

// Runs until the stream ends; then supervises the exit.
void read_events(ReaderInputs inputs);

// After the output ended: log the exit, then restart after a delay, give up, or close the recording
// that the lost service leaves behind.
void supervise_exit(const ReaderInputs& inputs);

// The service died while a recording (or an import) was running: the state shows the loss, and what
// the store holds of the recording is closed.
void handle_recording_lost(Services& services, CaptureState& state);

}  // namespace corvalune::sidecar
