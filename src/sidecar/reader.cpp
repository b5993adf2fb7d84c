// The output reader of one launch. Lines are applied strictly in arrival order on this one thread; a
// reader whose launch is no longer current stops at its next line without touching anything.

#include "sidecar/reader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "search/embedding/embed.h"
#include "sidecar/dispatch.h"
#include "sidecar/model_link.h"
#include "sidecar/process.h"
#include "sidecar/state.h"

namespace corvalune::sidecar {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A buffer grown past this by a long line (a batch of embeddings is one) is let go once that line is
// done with, rather than held by this thread until the process ends.
constexpr std::size_t kKeptCapacity = kReadChunk;

// Whole lines from a pipe, without their line feed; the last line may lack one. A read error ends the
// stream like its end does.
class PipeLines {
 public:
  explicit PipeLines(int fd) : fd_(fd) {}

  bool next(std::string& line) {
    for (;;) {
      if (const auto end = buffer_.find('\n', std::max(start_, scanned_)); end != std::string::npos) {
        line.assign(buffer_, start_, end - start_);
        start_ = end + 1;
        return true;
      }
      // Drop what was handed out before the buffer grows, so long streams do not accumulate.
      buffer_.erase(0, start_);
      start_ = 0;
      scanned_ = buffer_.size();
      if (ended_) {
        if (buffer_.empty()) return false;
        line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return true;
      }
      // About to wait for the process: nothing is pending, so the room a long line needed can go.
      if (buffer_.empty() && buffer_.capacity() > kKeptCapacity) std::string().swap(buffer_);
      char chunk[kReadChunk];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool ended_ = false;
};

// Canonical standard Base64 with padding; a refusal worded as the capture service's own decoder words it.
Result<std::string> decode_base64(std::string_view text) {
  auto bytes = base::base64_decode(text);
  if (bytes) return std::move(*bytes);
  const base::Base64Fault& fault = bytes.error();
  switch (fault.kind) {
    case base::Base64Fault::Kind::length:
      return fail(uncoded, "Invalid input length.");
    case base::Base64Fault::Kind::symbol:
      return fail(uncoded, base::sentence("Invalid symbol {0}, offset {1}.", fault.character, fault.offset));
    case base::Base64Fault::Kind::trailing_bits:
      return fail(uncoded, base::sentence("Invalid last symbol {0}, offset {1}.", fault.character, fault.offset));
  }
  std::unreachable();
}

search::embedding::Reply embedding_outcome(const nlohmann::json& event, bool is_result) {
  if (!is_result) {
    auto text = event.find("text");
    if (text != event.end() && text->is_string()) return fail(uncoded, text->get<std::string>());
    return fail(uncoded, "the capture service could not embed");
  }
  auto vectors = event.find("vectors");
  if (vectors == event.end() || !vectors->is_string()) return fail(uncoded, "the capture service returned no vectors");
  auto bytes = decode_base64(vectors->get_ref<const std::string&>());
  if (!bytes) return fail(uncoded, "the capture service returned unreadable vectors: " + bytes.error().text());
  if (bytes->size() % 4 != 0) return fail(uncoded, "the capture service returned a partial vector");
  std::vector<float> floats(bytes->size() / 4);
  for (std::size_t i = 0; i < floats.size(); ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes->data() + i * 4, 4);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    floats[i] = std::bit_cast<float>(word);
  }
  return floats;
}

bool is_event(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return false;
  auto event = value.find("event");
  return event != value.end() && event->is_string() && event->get_ref<const std::string&>() == name;
}

std::optional<std::uint64_t> request_id(const nlohmann::json& event) {
  auto id = event.find("request_id");
  if (id == event.end() || !id->is_number_unsigned()) return std::nullopt;
  return id->get<std::uint64_t>();
}

// A voice-profile request's reply goes to its waiter and nowhere else.
void answer_speaker_name(Sidecar& sidecar, const nlohmann::json& event) {
  const auto id = request_id(event);
  if (!id) return;
  Result<void> outcome = ok();
  auto state = event.find("state");
  if (state == event.end() || !state->is_string() || state->get_ref<const std::string&>() != "saved") {
    auto text = event.find("text");
    outcome =
        fail(uncoded, text != event.end() && text->is_string() ? text->get<std::string>()
                                                      : std::string("The voice profile was not saved."));
  }
  sidecar.pending_speaker_names.with_locked([&](auto& pending) {
    auto found = pending.find(*id);
    if (found == pending.end()) return;
    found->second.set_value(std::move(outcome));
    pending.erase(found);
  });
}

void count_stop_progress(Sidecar& sidecar, const nlohmann::json& event) {
  const auto id = request_id(event);
  if (!id || *id != sidecar.stop_request_id.load()) return;
  sidecar.stop_acknowledged_id.store(*id);
  sidecar.stop_progress_count.fetch_add(1);
}

void handle_event(const ReaderInputs& inputs, const nlohmann::json& event) {
  Sidecar& sidecar = *inputs.sidecar;
  if (is_event(event, "speaker_name_result")) {
    answer_speaker_name(sidecar, event);
    return;
  }
  if (is_event(event, "stop_progress")) count_stop_progress(sidecar, event);
  const bool embed_result = is_event(event, "embed_result");
  if (embed_result || is_event(event, "embed_error")) {
    auto id = event.find("id");
    if (id != event.end() && id->is_string()) {
      inputs.services->embedder.answer(id->get<std::string>(), embedding_outcome(event, embed_result));
      return;
    }
  }
  if (offer_model_event(*inputs.services, event)) return;
  if (dispatch_event(*inputs.state, *inputs.services, event)) sidecar.note_recording_settled();
}

// Logged without the line itself: service output may carry meeting content.
void log_unparsed(std::size_t bytes, std::string_view why) {
  fmt::print(stderr, "[corvalune] unparsed sidecar line: {} bytes{}\n", bytes, why);
}

void fail_pending_speaker_names(Sidecar& sidecar) {
  sidecar.pending_speaker_names.with_locked([](auto& pending) {
    for (auto& [id, reply] : pending) reply.set_value(fail(uncoded, std::string(kSpeakerNameLostText)));
    pending.clear();
  });
}

}  // namespace

bool handle_output_line(const ReaderInputs& inputs, std::string& line) {
  if (line.ends_with('\r')) line.pop_back();
  // A line that is not UTF-8 is skipped like any other bad line; it does not end the stream.
  if (!base::is_valid_utf8(line)) {
    log_unparsed(line.size(), " (not UTF-8)");
    return true;
  }
  const std::string_view trimmed = base::trim(line);
  if (trimmed.empty()) return true;
  auto event = base::json::parse(trimmed, {.duplicates = base::json::ReadOptions::Duplicates::last_wins});
  if (!event) {
    log_unparsed(trimmed.size(), "");
    return true;
  }
  // Reading the line may have taken long enough for a newer launch to take over.
  if (inputs.sidecar->generation.load() != inputs.generation) return false;
  handle_event(inputs, *event);
  return true;
}

void read_events(ReaderInputs inputs) {
  Sidecar& sidecar = *inputs.sidecar;
  auto superseded = [&] { return sidecar.generation.load() != inputs.generation; };
  {
    PipeLines reader(inputs.stdout_fd);
    std::string line;
    while (reader.next(line)) {
      if (superseded() || !handle_output_line(inputs, line)) {
        ::close(inputs.stdout_fd);
        return;
      }
      if (line.capacity() > kKeptCapacity) std::string().swap(line);
    }
  }
  ::close(inputs.stdout_fd);
  if (superseded()) return;

  // Nobody waits for a dead process beyond its own deadline.
  fail_pending_speaker_names(sidecar);
  disconnect_language_model(*inputs.services);
  model_output_ended(*inputs.services);
  inputs.services->embedder.fail_waiting(std::string(kStoppedBeforeAnsweringText));
  supervise_exit(inputs);
}

}  // namespace corvalune::sidecar
