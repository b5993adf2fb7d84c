// The local model server's replies, read where the provider reads them: over a real loopback connection
// from a scripted server. The first byte picks the exchange (the status inspection, a streamed generation,
// a download with the inspection and warm-up after it, or a warm-up alone), the next two the HTTP status
// of each reply, and the rest, split at NUL bytes, gives the replies in turn: /api/version, /api/tags,
// /api/show, /api/ps, the warm-up's /api/generate, then the stream lines of /api/chat and /api/pull.
// Whatever the server says, an inspection ends in a status that says something, a generation in exactly
// one result, error or cancellation (a result is its deltas joined, within the reply cap), and a download
// in exactly one stored status, its progress from 0 to 1.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "language_model/jobs.h"
#include "language_model/ollama/client.h"
#include "language_model/ollama/generate.h"
#include "language_model/ollama/inspect.h"
#include "language_model/ollama/pull.h"
#include "support/scripted_ollama.h"

namespace fuzz_ollama_replies {

namespace lm = corvalune::language_model;
namespace ollama = corvalune::language_model::ollama;
using corvalune::testing::ScriptedOllama;
using namespace std::chrono_literals;

// Counts what the provider hands back and checks it as it arrives.
class Sink : public lm::JobSink {
 public:
  bool handle_event(const nlohmann::json& event) override {
    const std::string kind = event.at("event").get<std::string>();
    const std::string& text = event.at("text").get_ref<const std::string&>();
    if (ended) __builtin_trap();  // nothing after the end
    if (kind == "llm_delta") {
      deltas += text;
    } else if (kind == "llm_result") {
      if (text != deltas || text.size() > ollama::kGeneratedReplyBytes) __builtin_trap();
      ended = true;
    } else if (kind == "llm_error") {
      if (text.empty()) __builtin_trap();
      ended = true;
    } else {
      __builtin_trap();
    }
    return true;
  }
  void complete_cancelled(const std::string&) override {
    if (ended) __builtin_trap();
    ended = true;
  }
  void mark_ollama_loading(const std::string&, const corvalune::base::Sentence&, double progress) override {
    if (!(progress >= 0 && progress <= 1)) __builtin_trap();
  }
  void store_ollama_status(const std::string&, lm::LanguageModelStatus status) override {
    if (status.text.empty()) __builtin_trap();
    ++statuses;
  }
  bool diagnostics_muted() const override { return true; }

  std::string deltas;
  bool ended = false;
  int statuses = 0;
};

// The statuses a reply may carry: an answer, a missing model, a server failure, a refusal.
constexpr int kStatuses[] = {200, 200, 404, 500};

std::vector<ScriptedOllama::Step> lines_of(std::string_view text) {
  std::vector<ScriptedOllama::Step> steps;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const bool whole = end != std::string_view::npos;
    steps.push_back({.line = std::string(text.substr(0, end)), .ends_line = whole});
    text.remove_prefix(whole ? end + 1 : text.size());
  }
  return steps;
}

}  // namespace fuzz_ollama_replies

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = fuzz_ollama_replies;
  namespace lm = corvalune::language_model;
  namespace ollama = corvalune::language_model::ollama;
  using corvalune::testing::ScriptedOllama;
  using namespace std::chrono_literals;
  if (size < 3) return 0;
  const std::uint8_t exchange = data[0] % 4;
  const unsigned statuses = data[1] | (data[2] << 8);
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  std::vector<std::string_view> parts;
  while (parts.size() < 7) {
    const std::size_t end = rest.find('\0');
    parts.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  const auto status = [&](std::size_t index) { return f::kStatuses[(statuses >> (2 * index)) & 3]; };

  ScriptedOllama server;
  const char* whole_paths[] = {"/api/version", "/api/tags", "/api/show", "/api/ps", "/api/generate"};
  const auto on = [](const char* path) {
    ScriptedOllama::Match match;
    match.path = path;
    return match;
  };
  for (std::size_t i = 0; i < 5; ++i)
    server.script(on(whole_paths[i]),
                  ScriptedOllama::text_reply(status(i), "application/json", std::string(parts[i])));
  const char* streamed_paths[] = {"/api/chat", "/api/pull"};
  for (std::size_t i = 0; i < 2; ++i) {
    ScriptedOllama::Reply reply;
    reply.status = status(5 + i);
    reply.content_type = "application/x-ndjson";
    reply.streamed = true;
    reply.steps = f::lines_of(parts[5 + i]);
    server.script(on(streamed_paths[i]), std::move(reply));
  }

  ollama::Options options;
  options.base_url = server.base_url();
  options.app_candidates = {};
  // The server answers at once; these only end an exchange that would otherwise wait.
  options.limits.connect = 2s;
  options.limits.inspection = 5s;
  options.limits.probe = 10s;
  options.limits.warm_up = 5s;
  options.limits.pull = 5s;
  options.limits.generation = 5s;
  options.report_unreachable = false;
  f::Sink sink;
  switch (exchange) {
    case 0: {
      const auto inspected = ollama::inspect("llama3", options);
      if (inspected.text.empty()) __builtin_trap();
      break;
    }
    case 1: {
      lm::GenerateJob job;
      job.id = "summary-final-1";
      job.model = "llama3";
      ollama::generate(sink, job, options);
      if (!sink.ended || sink.statuses != 0) __builtin_trap();
      break;
    }
    case 2:
      ollama::pull(sink, lm::PullJob{.model = "llama3", .repair = (data[0] & 4) != 0}, options);
      if (sink.statuses != 1) __builtin_trap();
      break;
    default:
      ollama::load_model(sink, "llama3", (data[0] & 4) != 0, options);
      if (sink.statuses != 1) __builtin_trap();
      break;
  }
  return 0;
}
