#pragma once
// Embeddings of framed texts, computed by the capture service, which runs the search embedding model.
//
// A caller hands over token-id lists (one per text, framed by the search core), the vector dimension and a
// time limit; the texts travel to the capture service in batches of at most 16 as `embed` commands and the
// answers, matched by request identifier, come back as one flat list of floats in input order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "search/embedding/replies.h"

namespace corvalune::search::embedding {

// One text's token ids as the search core framed them.
using TokenIds = std::vector<std::uint32_t>;

// Writes one command object (compact JSON text) to the capture service: success or the error text.
using CommandSink = std::function<Result<void>(const std::string& command_json)>;

// The application's one way to the capture service's embedding: the model folder the search index worker
// published, the sink the capture service bridge registered while a process runs, and the requests waiting
// for their answers.
class Embedder {
 public:
  Embedder();
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // Replaces the embedding model folder that requests name (published by the search index worker when it
  // starts); an empty path withdraws it. While none is published, no embedding can be requested.
  void publish_model_dir(std::filesystem::path model_dir);
  std::optional<std::filesystem::path> published_model_dir() const;

  // Registers the sink (when the capture service bridge is made); an empty one removes it.
  void set_command_sink(CommandSink sink);
  // Passes a command to the sink, or "The capture service is not running." when none is registered.
  Result<void> send_command(const std::string& command_json);

  // Texts × dimension floats: the floats of text i start at i × dimension.
  Result<std::vector<float>> embed(const std::vector<TokenIds>& texts, std::uint64_t dimension,
                                   std::chrono::seconds limit);

  // --- The replies (see ReplyTable) ---
  bool register_request(const std::string& id) { return replies_.register_request(id); }
  // The answer, or none at the deadline or when the id was never registered.
  std::optional<Reply> wait(const std::string& id, std::chrono::steady_clock::time_point deadline);
  Waited wait_for_answer(const std::string& id, std::chrono::steady_clock::time_point deadline) {
    return replies_.wait_for_answer(id, deadline);
  }
  void forget(const std::string& id) { replies_.forget(id); }
  // The output reader's side: the answer to one request, and the failure of all that still wait.
  bool answer(const std::string& id, Reply reply) { return replies_.answer(id, std::move(reply)); }
  void fail_waiting(const std::string& text) { replies_.fail_waiting(text); }

 private:
  // Sends one batch and waits for its floats (batch size × dimension of them, checked).
  Result<std::vector<float>> embed_batch(std::span<const TokenIds* const> batch, std::uint64_t dimension,
                                         const std::filesystem::path& model_dir, std::chrono::seconds limit);

  // A poisoned slot reads as an unpublished model: nothing can be embedded until the worker publishes again.
  base::Guarded<std::optional<std::filesystem::path>> model_dir_;
  base::Guarded<CommandSink> sink_;
  // Shared by every request of this embedder, so identifiers never repeat while the capture service may
  // still answer an earlier one.
  std::atomic<std::uint64_t> request_counter_{0};
  ReplyTable replies_;
};

}  // namespace corvalune::search::embedding
