#pragma once
// The one tolerant way a model reply becomes JSON: the first balanced object, else the text from the
// first "{", closed at its last good cut point when cut off, and finally with backslash-quotes undone.
// Every stage reader goes through read_reply_json; the result says whether the object had to be closed
// (repaired), so a stage that needs the whole object can refuse a reply the token limit cut off.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace corvalune::discover {

// How a reply's JSON was found.
enum class ReplyRepair : std::uint8_t {
  none,       // the object was read as the model wrote it (prose around it and escaped quotes aside)
  truncated,  // the object was cut off and closed at its last good cut point: members may be missing
};

// Whether a stage may use a reply that was cut off and closed (members at its end may be missing).
enum class WholeReply : std::uint8_t { repaired_allowed, required };

// Which objects the closing step may shorten: any (a complete object whose tail does not read loses the
// tail), or only a reply cut off before its object closed (a complete object that does not read, say
// with a key given twice, stays unreadable instead of being read without its tail).
enum class ClosingRule : std::uint8_t { any_object, cut_off_only };

template <class T>
struct ReplyRead {
  T value;
  ReplyRepair repair = ReplyRepair::none;
  bool repaired() const { return repair != ReplyRepair::none; }
};

// Reads one candidate text into the caller's record; its error takes part in the fallbacks like a
// syntax error.
template <class T>
using CandidateReader = std::function<Result<T>(std::string_view candidate)>;

// The reading steps shared by every reader; the error is the first candidate's (or "no JSON object in
// reply" when the reply has no "{").
Result<ReplyRead<std::string>> find_reply_json(std::string_view reply,
                                               const CandidateReader<std::monostate>& accept,
                                               ClosingRule closing = ClosingRule::any_object);

template <class T>
Result<ReplyRead<T>> read_reply_json(std::string_view reply, const CandidateReader<T>& reader,
                                     ClosingRule closing = ClosingRule::any_object) {
  std::optional<T> kept;
  auto found = find_reply_json(
      reply,
      [&](std::string_view candidate) -> Result<std::monostate> {
        auto value = reader(candidate);
        if (!value) return std::unexpected(std::move(value.error()));
        kept = std::move(*value);
        return std::monostate{};
      },
      closing);
  if (!found) return std::unexpected(std::move(found.error()));
  return ReplyRead<T>{std::move(*kept), found->repair};
}

// read_reply_json for the planning stages, which take a cut-off object like a whole one but never
// shorten a complete one: only the value.
template <class T>
Result<T> read_reply_value(std::string_view reply, const CandidateReader<T>& reader) {
  auto read = read_reply_json<T>(reply, reader, ClosingRule::cut_off_only);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->value);
}

// The untyped reader: a generic JSON value read with the strict reader.
Result<ReplyRead<nlohmann::json>> parse_reply_json_value(std::string_view reply);

}  // namespace corvalune::discover
