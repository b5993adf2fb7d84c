#pragma once
// The canonical dialogue: the JSON document in which the question and fact stages are shown a turn
// packet (turn ids, speakers, times and texts, the visible-order links and the recording titles; stable
// ids, recording ids and evidence keys stay with the host), and the one order test the host applies.

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "discover/dialogue_graph/packet.h"

namespace corvalune::discover::dialogue_graph {

// {"order":[…],"recording_titles":{…},"turns":[…]}, compact, every object's keys in byte order.
std::string canonical_dialogue_json(const TurnPacket& packet);
// The links as a JSON array of {"earlier","later","relation"} objects.
nlohmann::json order_links_value(std::span<const TurnRelation> links);

// True when a chain of "earlier_visible_turn" links leads from `first_id` to `second_id`.
bool visibly_precedes(std::span<const TurnRelation> links, std::string_view first_id,
                      std::string_view second_id);

}  // namespace corvalune::discover::dialogue_graph
