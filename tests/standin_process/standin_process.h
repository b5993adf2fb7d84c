#pragma once
// The capture-service stand-in as a real child process: started with an argument vector and an environment
// of its own, commands written to its standard input, events read from its standard output as they arrive.
// Every wait is bounded by a deadline; the child is killed and reaped when the object goes away.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/thread.h"
#include "support/pipe_text.h"

namespace corvalune::testing {

// Where the sample scenarios and reply books live (tests/support/scenarios).
std::string scenario_folder();

class StandIn {
 public:
  using Json = nlohmann::json;

  // Starts the stand-in with these variables (NAME → value) and nothing else of the test's environment but
  // the sanitizer options. Nothing when it cannot be started.
  static std::unique_ptr<StandIn> start(const std::map<std::string, std::string>& environment);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Writes `line` and a line feed to the stand-in's standard input.
  void send(std::string_view line);
  void send_json(const Json& command) { send(command.dump()); }
  void close_input();

  // The next event after the last one returned whose name is `name` (and that `also` accepts); lines that
  // are not JSON objects are passed over. Nothing when the deadline passes or the output ends first.
  std::optional<Json> next(std::string_view name, const std::function<bool(const Json&)>& also = nullptr,
                           std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Every event name from the first line up to and including the last event `next` returned.
  std::vector<std::string> names_so_far();
  // Every output line so far, as raw bytes.
  std::vector<std::string> lines();
  // True once the output has ended and at least `count` lines have arrived, or the deadline passed.
  bool wait_lines(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20));
  std::string errors();

  // The raw wait status once the process ends; nothing at the deadline.
  std::optional<int> wait_status(std::chrono::milliseconds deadline = std::chrono::seconds(20));

 private:
  StandIn(pid_t pid, int input, int output, int error);
  bool reap(bool block);

  pid_t pid_;
  int input_;
  std::optional<int> status_;
  std::size_t cursor_ = 0;  // lines already looked at by next()
  PipeText out_;
  PipeText err_;
  base::NamedThread out_reader_;
  base::NamedThread err_reader_;
};

// A stand-in started with the usual test settings (fast playback, a data folder) and waited until ready.
struct ReadyStandIn {
  std::unique_ptr<StandIn> process;
  std::optional<nlohmann::json> ready;
};
ReadyStandIn start_ready(const std::string& data_dir, std::map<std::string, std::string> environment = {});

// Matches the event whose "id" is `id`.
std::function<bool(const nlohmann::json&)> id_is(std::string id);

// The Base64 "vectors" of an embed_result as floats (a malformed text fails the test).
std::vector<float> embedding_floats(const nlohmann::json& embed_result);

}  // namespace corvalune::testing
