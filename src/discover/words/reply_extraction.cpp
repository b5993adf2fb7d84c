/*
 * Searches a model reply for JSON text that the caller's reader accepts, trying one candidate
 * after another. The reader runs on each candidate and may store what it read, so the search
 * returns at the first acceptance. When every candidate is refused, the error of the first one is
 * reported.
 */
#include "discover/words/reply_extraction.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "discover/words/texts.h"

namespace corvalune::discover {
namespace {


// Drops a backslash only where a quote directly follows it: \"a\" becomes "a", while \n keeps its
// backslash.
std::string unescape_quotes(std::string_view reply) {
  std::string out;
  out.reserve(reply.size());
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == '\\' && i + 1 < reply.size() && reply[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      out += reply[i];
    }
  }
  return out;
}

}  // namespace

Result<ReplyRead<std::string>> find_reply_json(std::string_view reply,
                                               const CandidateReader<std::monostate>& accept,
                                               ClosingRule closing) {
  const bool close_any = closing == ClosingRule::any_object;
  // 1. The first balanced object, else everything from the first "{".
  std::string_view slice;
  bool balanced = false;
  if (auto object = base::json::first_json_object(reply)) {
    slice = *object;
    balanced = true;
  } else {
    const auto brace = reply.find('{');
    if (brace == std::string_view::npos) return fail(uncoded, std::string(kNoJsonObjectText));
    slice = reply.substr(brace);
  }
  // 2. As written.
  auto first = accept(slice);
  if (first) return ReplyRead<std::string>{std::string(slice), ReplyRepair::none};
  // 3. Closed at its last good cut point.
  if (close_any || !balanced) {
    if (auto closed = base::json::truncated_json_cut_points(slice); closed && accept(*closed))
      return ReplyRead<std::string>{std::move(*closed), ReplyRepair::truncated};
  }
  // 4, 5. With backslash-quotes undone: the balanced object only, as written or closed.
  const std::string unescaped = unescape_quotes(reply);
  if (unescaped != reply) {
    // There is no fallback to the first brace here: without a balanced object the first error
    // stands. The object views into the local string, so it is copied out before returning.
    if (auto object = base::json::first_json_object(unescaped)) {
      if (accept(*object)) return ReplyRead<std::string>{std::string(*object), ReplyRepair::none};
      if (!close_any) return std::unexpected(std::move(first.error()));
      if (auto closed = base::json::truncated_json_cut_points(*object); closed && accept(*closed))
        return ReplyRead<std::string>{std::move(*closed), ReplyRepair::truncated};
    }
  }
  // 6. The first error.
  return std::unexpected(std::move(first.error()));
}

Result<ReplyRead<nlohmann::json>> parse_reply_json_value(std::string_view reply) {
  return read_reply_json<nlohmann::json>(reply,
                                         [](std::string_view text) { return base::json::parse(text); });
}

}  // namespace corvalune::discover
