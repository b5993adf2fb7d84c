/*
 * Turns a packet into one compact JSON text holding its turns, recording titles and order links,
 * and tells whether those links place one turn before another. Both work on the same link type,
 * but the text carries links of any relation while the order test follows visible ones alone.
 */
#include "discover/dialogue_graph/dialogue_view.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"
namespace corvalune::discover::dialogue_graph {
namespace {

using Json = nlohmann::json;  // keys in byte order

}  // namespace

Json order_links_value(std::span<const TurnRelation> links) {
  Json out = Json::array();
  for (const auto& link : links)
    out.push_back(Json{{"earlier", link.earlier}, {"later", link.later}, {"relation", link.relation}});
  return out;
}

std::string canonical_dialogue_json(const TurnPacket& packet) {
  Json turns = Json::array();
  for (const auto& turn : packet.turns) {
    turns.push_back(Json{{"contains_candidate", turn.contains_candidate},
                         {"end_ms", turn.end_ms},
                         {"id", turn.id},
                         {"recorded_at", turn.recorded_at},
                         {"source", turn.source},
                         {"speaker", turn.speaker ? Json(*turn.speaker) : Json(nullptr)},
                         {"start_ms", turn.start_ms},
                         {"text", turn.text}});
  }
  Json titles = Json::object();
  // JSON object keys must be strings, so the numeric session id is written in decimal.
  for (const auto& [session, title] : packet.recording_titles) titles[std::to_string(session)] = title;
  return base::json::to_compact_string(
      Json{{"order", order_links_value(packet.order)}, {"recording_titles", titles}, {"turns", turns}});
}

bool visibly_precedes(std::span<const TurnRelation> links, std::string_view first_id,
                      std::string_view second_id) {
  // The list is both queue and visited set, so cyclic links still end. Indexing is needed because
  // push_back may move the elements. With visible links A to B and B to C, A precedes C but C does
  // not precede A; a turn precedes itself only through a cycle.
  std::vector<std::string_view> work{first_id};
  for (std::size_t next = 0; next < work.size(); ++next) {
    for (const auto& link : links) {
      if (link.earlier != work[next] || link.relation != kVisibleOrder) continue;
      if (link.later == second_id) return true;
      if (std::find(work.begin(), work.end(), link.later) == work.end()) work.push_back(link.later);
    }
  }
  return false;
}

}  // namespace corvalune::discover::dialogue_graph
