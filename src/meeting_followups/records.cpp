/*
 * Turns sources, changes and existing items into JSON for the stages, and hashes a transcript row
 * into its evidence fingerprint. The writers keep absent values as explicit nulls, so a reader
 * sees the same set of keys whatever is filled in.
 */
#include "meeting_followups/records.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/sha256.h"

namespace corvalune::meeting_followups {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// A present but empty string stays "" and does not become null, which keeps "remove this field"
// apart from "leave it". The type parameter lets ordered and sorted JSON share the helper.
template <class J>
J optional_value(const std::optional<std::string>& value) {
  return value ? J(*value) : J();
}

template <class J>
J optional_number(const std::optional<std::int64_t>& value) {
  return value ? J(*value) : J();
}

}  // namespace

std::string serialize(const PromptSource& source) {
  // The ordered type keeps insertion order, so the order of the assignments below is the key order
  // of the text.
  Ordered out = Ordered::object();
  out["key"] = source.key;
  out["kind"] = source.kind;
  out["name"] = source.name;
  out["text"] = source.text;
  out["start_ms"] = optional_number<Ordered>(source.start_ms);
  out["document_id"] = optional_number<Ordered>(source.document_id);
  return base::json::to_compact_string(out);
}

Json to_json_value(const PromptSource& source) {
  return Json{{"key", source.key},
              {"kind", source.kind},
              {"name", source.name},
              {"text", source.text},
              {"start_ms", optional_number<Json>(source.start_ms)},
              {"document_id", optional_number<Json>(source.document_id)}};
}

std::string evidence_fingerprint(std::optional<std::int64_t> start_ms, std::string_view text, std::string_view name) {
  // JSON quoting keeps the borders between text and name unambiguous. Start 1500, text Send it and
  // name Ana give [1500,"Send it","Ana"]; a missing start gives null, distinct from 0. Changing
  // this layout changes the resulting fingerprints.
  const std::string material =
      fmt::format("[{},{},{}]", start_ms ? std::to_string(*start_ms) : std::string("null"),
                  base::json::to_compact_string(Json(std::string(text))),
                  base::json::to_compact_string(Json(std::string(name))));
  base::Sha256 hash;
  hash.update(material);
  return base::to_hex(hash.finish());
}

Json write_change_json(const Change& change) {
  return Json{{"id", optional_value<Json>(change.id)},         {"title", optional_value<Json>(change.title)},
              {"text", optional_value<Json>(change.text)},     {"owner", optional_value<Json>(change.owner)},
              {"due", optional_value<Json>(change.due)},       {"status", optional_value<Json>(change.status)},
              {"source_key", optional_value<Json>(change.source_key)}, {"quote", optional_value<Json>(change.quote)}};
}

Json write_changes_json(const std::vector<Change>& changes) {
  // Starting from an array makes an empty list [] and not null.
  Json out = Json::array();
  for (const auto& change : changes) out.push_back(write_change_json(change));
  return out;
}

Json write_editable_item_json(const ExistingFollowUp& item) {
  // The item's local_status goes out as status, the name Change uses; node, source_binding and
  // run_id are left out.
  return Json{{"id", item.id},
              {"title", item.title},
              {"text", item.text},
              {"status", item.local_status},
              {"owner", optional_value<Json>(item.owner)},
              {"due", optional_value<Json>(item.due)},
              {"editable", item.editable}};
}

}  // namespace corvalune::meeting_followups
