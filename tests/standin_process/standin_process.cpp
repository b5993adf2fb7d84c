/*
 * Runs a child program for the tests and turns its output into events they can wait for. Two
 * reader threads collect standard output and standard error into buffers, each with its own mutex,
 * while the test's thread writes commands to standard input. The waiting methods split the
 * collected output into lines again on each look, and a cursor remembers how far the event search
 * has got. Shutdown follows a fixed order: close the input, reap the child, then join the readers.
 */
#include "standin_process/standin_process.h"

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/run_program.h"

namespace corvalune::testing {

using namespace std::chrono_literals;

namespace {

// Text after the last line feed is left out: "a\nb" gives only "a". An event that has arrived in
// part is therefore not parsed until its line is complete.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Malformed text gives a discarded value instead of an exception. Such a value is not an object,
// so callers pass over it with their is_object check.
nlohmann::json parse_quietly(const std::string& line) {
  return nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

std::string scenario_folder() {
  return (std::filesystem::path(CORVALUNE_TESTS_DIR) / "support" / "scenarios").string();
}

std::unique_ptr<StandIn> StandIn::start(const std::map<std::string, std::string>& environment) {
  // A write to a stand-in that has ended must fail, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> env;
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed)) env.push_back(std::string(passed) + "=" + value);
  }
  for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
  const auto process = spawn_piped({CORVALUNE_SIDECAR_BINARY}, env, /*with_input=*/true);
  if (!process) return nullptr;
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<StandIn>(new StandIn(process->pid, process->in, process->out, process->err));
}

// The readers start here and use the two buffers at once, so the buffers have to be declared
// before the threads in the class. Draining both pipes all the time also keeps the child from
// blocking on a full one.
StandIn::StandIn(pid_t pid, int input, int output, int error)
    : pid_(pid),
      input_(input),
      out_reader_("standin-stdout", [this, output](std::stop_token) { out_.drain(output); }),
      err_reader_("standin-stderr", [this, error](std::stop_token) { err_.drain(error); }) {}

StandIn::~StandIn() {
  close_input();
  // A stand-in that ends by itself at the end of its input is reaped; one that hangs is killed.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!reap(false) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  if (!reap(false)) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this blocking wait comes to an end. The readers are
    // joined after it, because joining first could wait on a child that still holds its pipes
    // open.
    reap(true);
  }
  out_reader_.join();
  err_reader_.join();
}

void StandIn::send(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty() && input_ >= 0) {
    // A pipe may take only part of the text, so the loop goes on with the rest. An interrupted
    // write is tried again; any other failure drops the remainder without a report.
    const ssize_t written = ::write(input_, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void StandIn::close_input() {
  if (input_ >= 0) ::close(input_);
  // Marks the input as closed, so a second call, such as the destructor's, does nothing and a
  // later send writes nothing.
  input_ = -1;
}

std::optional<StandIn::Json> StandIn::next(std::string_view name,
                                           const std::function<bool(const Json&)>& also,
                                           std::chrono::milliseconds deadline) {
  std::unique_lock lock(out_.mutex);
  std::optional<Json> found;
  const auto seen = [&] {
    const auto lines = split_lines(out_.text);
    // Lines passed over are used up as well. With events a, b, a, asking for "b" moves the cursor
    // to 2, and asking for "a" then returns the last one, not the first. The `also` function runs
    // under the output's lock, so it must not call methods that take that lock.
    for (; cursor_ < lines.size(); ++cursor_) {
      Json event = parse_quietly(lines[cursor_]);
      if (!event.is_object() || !event.contains("event") || event["event"] != name) continue;
      if (also && !also(event)) continue;
      ++cursor_;
      found = std::move(event);
      return true;
    }
    return out_.closed;
  };
  out_.changed.wait_for(lock, deadline, seen);
  return found;
}

std::vector<std::string> StandIn::names_so_far() {
  std::lock_guard lock(out_.mutex);
  const auto lines = split_lines(out_.text);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < cursor_ && i < lines.size(); ++i) {
    const Json event = parse_quietly(lines[i]);
    if (event.is_object() && event.contains("event") && event["event"].is_string()) {
      names.push_back(event["event"].get<std::string>());
    }
  }
  return names;
}

std::vector<std::string> StandIn::lines() {
  std::lock_guard lock(out_.mutex);
  return split_lines(out_.text);
}

bool StandIn::wait_lines(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(out_.mutex);
  // The end of the output also ends the wait, so the count is checked once more: an output that
  // closes after two lines when three were wanted gives false without waiting for the deadline.
  return out_.changed.wait_for(lock, deadline, [&] {
    return split_lines(out_.text).size() >= count || out_.closed;
  }) && split_lines(out_.text).size() >= count;
}

std::string StandIn::errors() {
  std::lock_guard lock(err_.mutex);
  return err_.text;
}

bool StandIn::reap(bool block) {
  // A child can be reaped only once, so its status is kept and the process is not asked about
  // again.
  if (!status_) status_ = reap_child(pid_, block);
  return status_.has_value();
}

std::optional<int> StandIn::wait_status(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  return status_;
}

ReadyStandIn start_ready(const std::string& data_dir, std::map<std::string, std::string> environment) {
  // emplace leaves an existing entry alone, so a value the caller supplies wins over these
  // defaults.
  environment.emplace("CORVALUNE_DATA_DIR", data_dir);
  environment.emplace("CORVALUNE_CAPTURE_SPEED", "1000");
  ReadyStandIn started;
  started.process = StandIn::start(environment);
  if (started.process) {
    started.ready = started.process->next(
        "state", [](const nlohmann::json& e) { return e.value("state", "") == "ready"; });
  }
  return started;
}

std::function<bool(const nlohmann::json&)> id_is(std::string id) {
  return [id](const nlohmann::json& event) { return event.contains("id") && event["id"] == id; };
}

// Decodes six bits per character into bytes, then reads four bytes, lowest first, as one float.
// For example, "AACAPw==" gives the bytes 00 00 80 3F, the word 0x3F800000 and the float 1.0.
std::vector<float> embedding_floats(const nlohmann::json& embed_result) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string text = embed_result["vectors"].get<std::string>();
  std::vector<unsigned char> bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto value = kAlphabet.find(c);
    if (value == std::string::npos) {
      ADD_FAILURE() << "not Base64: " << text;
      return {};
    }
    // At most 12 bits are waiting at any time, so older bits shifted off the top have already been
    // written out.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
    }
  }
  EXPECT_EQ(text.size() % 4, 0u) << "unpadded Base64: " << text;
  EXPECT_EQ(bytes.size() % 4, 0u);
  std::vector<float> out;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const std::uint32_t word = bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) |
                               (static_cast<std::uint32_t>(bytes[i + 3]) << 24);
    out.push_back(std::bit_cast<float>(word));
  }
  return out;
}

}  // namespace corvalune::testing
