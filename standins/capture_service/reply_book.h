#pragma once
// The reply book: a JSON file of scripted answers for the built-in model's llm_ commands and for embed
// requests (format in README.md). The stand-in never generates text or embeddings of its own beyond a
// deterministic hash vector.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::capture_standin {

struct LlmReply {
  // Match conditions; an absent one matches everything.
  std::optional<std::string> consumer;
  std::optional<std::string> system_prefix;
  std::optional<std::string> system_contains;
  // Every one of these must occur in the user text (a question and a passage, say).
  std::vector<std::string> user_contains;
  // The answer: text (streamed in `deltas` when given), an error, or no answer at all (`hang`).
  std::optional<std::string> text;
  std::vector<std::string> deltas;
  std::optional<std::string> error;
  bool retryable = false;
  bool hang = false;
  std::chrono::milliseconds after{0};
  // Answers at most this many requests, then is passed over (none: every request).
  std::optional<std::uint64_t> times;

  bool matches(std::string_view consumer, std::string_view system, std::string_view user) const;
};

struct LlmBook {
  bool available = true;           // the model is installed and usable
  bool download_required = false;  // not installed; llm_download installs it
  std::optional<std::string> status_text;
  // Time to load the installed model into memory; 0: always loaded.
  std::chrono::milliseconds load_time{0};
  std::vector<LlmReply> replies;  // the first that matches answers
};

// How often each limited reply has answered, by reply.
using ReplyUses = std::map<const LlmReply*, std::uint64_t>;
// The reply that answers a request: the first that matches with answers left (its use is counted in
// `uses`); none when no reply answers it.
const LlmReply* choose_reply(const LlmBook& book, ReplyUses& uses, std::string_view consumer,
                             std::string_view system, std::string_view user);

struct EmbedBook {
  std::size_t dimensions = 384;
  struct Fixed {
    std::vector<std::uint64_t> token_ids;
    std::vector<float> vector;
  };
  std::vector<Fixed> vectors;        // exact answers for given token ids
  std::optional<std::string> error;  // fail every request with this text
  std::chrono::milliseconds after{0};

  // The fixed vector for these token ids, else the deterministic one.
  std::vector<float> vector_for(std::span<const std::uint64_t> token_ids) const;
};

struct ReplyBook {
  std::optional<LlmBook> llm;      // absent: no built-in model
  std::optional<EmbedBook> embed;  // absent: no search model
  // Books named by "include", relative to this book's folder; load_reply_book merges them in.
  std::vector<std::string> includes;
};

// One book as written (its includes only named).
Result<ReplyBook> parse_reply_book(std::string_view text);
// A book file with the books it includes merged in.
Result<ReplyBook> load_reply_book(const std::filesystem::path& path);

// A unit-length vector derived from a hash of the token ids: equal ids give equal vectors, nothing more.
std::vector<float> deterministic_vector(std::span<const std::uint64_t> token_ids, std::size_t dimensions);
// The vectors one after another as 32-bit little-endian floats, in Base64.
std::string encode_vectors(const std::vector<std::vector<float>>& vectors);

}  // namespace corvalune::capture_standin
