/*
 * Turns packet positions into canonical turn ids, one event at a time. A position picks a packet
 * turn, and a linear search by identity finds its counterpart in the caller's list. The walk
 * carries the cursor and a failure flag between calls, so the all-at-once resolver can tell a
 * finished list from a broken one.
 */
#include "discover/dialogue_graph/endpoints.h"

namespace corvalune::discover::dialogue_graph {
namespace {

// Identity, not equality: the evidence keys and the candidate mark say how a run found the turn, not
// which turn it is.
bool same_turn(const PacketTurn& a, const CanonicalTurn& b) {
  return a.id == b.id && a.session_id == b.session_id && a.recorded_at == b.recorded_at &&
         a.stable_id == b.stable_id && a.source == b.source && a.speaker == b.speaker &&
         a.start_ms == b.start_ms && a.end_ms == b.end_ms && a.word_start == b.word_start &&
         a.word_end == b.word_end && a.text == b.text;
}

}  // namespace

// The result points into `turns`, so it is valid only while the caller's list is.
const CanonicalTurn* turn_at_position(const TurnPacket& packet, std::span<const CanonicalTurn> turns,
                                      std::size_t position) {
  if (position >= packet.turns.size() || turns.empty()) return nullptr;
  for (const auto& turn : turns) {
    if (same_turn(packet.turns[position], turn)) return &turn;
  }
  return nullptr;
}

std::optional<ResolvedEvent> resolved_endpoints_next(EndpointWalk& walk) {
  if (walk.failed || !walk.packet || walk.next >= walk.events.size()) return std::nullopt;
  const UnresolvedEvent& event = walk.events[walk.next++];
  const CanonicalTurn* first = turn_at_position(*walk.packet, walk.turns, event.first_position);
  const CanonicalTurn* second = turn_at_position(*walk.packet, walk.turns, event.second_position);
  if (!first || !second) {
    // The flag stops later calls: with three events and an unresolvable second, the third is never
    // looked up.
    walk.failed = true;
    return std::nullopt;
  }
  return ResolvedEvent{first->id, second->id, event.first, event.second};
}

std::optional<std::vector<ResolvedEvent>> resolve_event_endpoints(const TurnPacket& packet,
                                                                  std::span<const CanonicalTurn> turns,
                                                                  std::span<const UnresolvedEvent> events) {
  EndpointWalk walk{&packet, turns, events};
  std::vector<ResolvedEvent> out;
  while (auto resolved = resolved_endpoints_next(walk)) out.push_back(std::move(*resolved));
  // The walk ends with no event in both cases, so the flag decides; an empty event list gives an
  // empty vector, not none.
  if (walk.failed) return std::nullopt;
  return out;
}

}  // namespace corvalune::discover::dialogue_graph
