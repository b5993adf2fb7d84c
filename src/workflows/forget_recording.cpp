/*
 * Parses the bookkeeping text into an order-keeping JSON document, strips one recording from it
 * and writes it back compactly. The recording is recognised by a numeric `session_id`, by an
 * "<id>:" prefix or by a whole key, depending on the member. All edits happen on the parsed copy,
 * so a member of the wrong kind ends in an error and no half-purged text gets out.
 */
#include "workflows/forget_recording.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace corvalune::workflows {
namespace {

using OrderedJson = nlohmann::ordered_json;

bool is_recording(const OrderedJson& value, std::int64_t session_id) {
  // Unsigned values are compared as unsigned: read as signed, 18446744073709551615 would turn into
  // -1 and match a negative id.
  if (value.is_number_unsigned()) {
    const auto id = value.get<std::uint64_t>();
    return session_id >= 0 && id == static_cast<std::uint64_t>(session_id);
  }
  return value.is_number_integer() && value.get<std::int64_t>() == session_id;
}

// `followups_seen` keys hold a recording id as decimal text.
bool key_is_recording(std::string_view key, std::int64_t session_id) {
  std::int64_t id = 0;
  // The whole key has to be consumed, so for recording 12 neither "12x" nor "12:a" matches. A
  // number too large for 64 bits is an error and matches nothing.
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
  return error == std::errc() && end == key.data() + key.size() && id == session_id;
}

// Each member below must have the kind the bookkeeping gives it; absent members are left absent.
Result<void> purge(OrderedJson& document, std::int64_t session_id) {
  // The colon belongs to the prefix: without it, recording 1 would also take the entries of
  // recording 12.
  const std::string prefix = std::to_string(session_id) + ":";
  auto member = [&](const char* name) -> OrderedJson* {
    auto found = document.find(name);
    return found == document.end() ? nullptr : &*found;
  };
  auto broken = [] { return fail(uncoded, std::string(kStorageUnavailable)); };

  if (OrderedJson* suggestions = member("suggestions")) {
    if (!suggestions->is_array()) return broken();
    OrderedJson kept = OrderedJson::array();
    for (auto& suggestion : *suggestions) {
      if (!suggestion.is_object()) return broken();
      auto id = suggestion.find("session_id");
      // A suggestion with no `session_id`, or with one that is not an integer, is kept.
      if (id != suggestion.end() && is_recording(*id, session_id)) continue;
      kept.push_back(std::move(suggestion));
    }
    *suggestions = std::move(kept);
  }
  if (OrderedJson* seen = member("seen")) {
    if (!seen->is_object()) return broken();
    for (auto it = seen->begin(); it != seen->end();) {
      // Erasing yields the iterator after the removed entry, so the loop advances exactly once
      // either way.
      it = it.key().starts_with(prefix) ? seen->erase(it) : std::next(it);
    }
  }
  for (const char* name : {"handled", "drafted"}) {
    OrderedJson* list = member(name);
    if (!list) continue;
    if (!list->is_array()) return broken();
    OrderedJson kept = OrderedJson::array();
    for (auto& entry : *list) {
      if (!entry.is_string()) return broken();
      if (entry.get_ref<const std::string&>().starts_with(prefix)) continue;
      kept.push_back(std::move(entry));
    }
    *list = std::move(kept);
  }
  if (OrderedJson* followups = member("followups_seen")) {
    if (!followups->is_object()) return broken();
    for (auto it = followups->begin(); it != followups->end();) {
      it = key_is_recording(it.key(), session_id) ? followups->erase(it) : std::next(it);
    }
  }
  if (OrderedJson* last = member("last_detection")) {
    if (!last->is_null() && !last->is_object()) return broken();
    if (last->is_object()) {
      auto id = last->find("session_id");
      // The member is set to null instead of being erased, so it keeps its place, and null is
      // accepted again by the kind check above.
      if (id != last->end() && is_recording(*id, session_id)) *last = nullptr;
    }
  }
  return ok();
}

}  // namespace

Result<std::string> forget_recording(std::string_view bookkeeping, std::int64_t session_id) {
  // Repeated keys inside `seen` and `followups_seen` are allowed there (the later one counts).
  base::json::ReadOptions options;
  options.duplicates = base::json::ReadOptions::Duplicates::last_wins;
  auto document = base::json::parse_ordered(bookkeeping, options);
  if (!document || !document->is_object()) return fail(uncoded, std::string(kStorageUnavailable));
  TRY(purge(*document, session_id));
  return base::json::to_compact_string(*document);
}

}  // namespace corvalune::workflows
