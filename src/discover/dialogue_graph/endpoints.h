#pragma once
// Event endpoints of a described claim, held as positions in the numbered turn packet, resolved into the
// canonical turn ids the dialogue checks take. All or nothing: one position that names no canonical
// turn of the caller's list discards the whole list.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discover/dialogue_graph/packet.h"

namespace corvalune::discover::dialogue_graph {

// A turn as the dialogue checks hold it; compared with a packet turn by its identity fields (id,
// recording, times, stable id, source, speaker, word span and text).
using CanonicalTurn = PacketTurn;

struct UnresolvedEvent {
  std::string first;
  std::string second;
  std::size_t first_position = 0;
  std::size_t second_position = 0;
};
struct ResolvedEvent {
  std::string first_id;
  std::string second_id;
  std::string first;
  std::string second;
  bool operator==(const ResolvedEvent&) const = default;
};

// The canonical turn identical to the packet turn at `position`; none past the packet's end, for an empty
// list, or when no turn of the list matches.
const CanonicalTurn* turn_at_position(const TurnPacket& packet, std::span<const CanonicalTurn> turns,
                                      std::size_t position);

struct EndpointWalk {
  const TurnPacket* packet = nullptr;
  std::span<const CanonicalTurn> turns;
  std::span<const UnresolvedEvent> events;
  std::size_t next = 0;
  bool failed = false;
};
// The next resolved event; none when the list is exhausted or a lookup failed (which sets `failed` and
// ends the walk).
std::optional<ResolvedEvent> resolved_endpoints_next(EndpointWalk& walk);
// Every event resolved, in order, or none when any one cannot be.
std::optional<std::vector<ResolvedEvent>> resolve_event_endpoints(const TurnPacket& packet,
                                                                  std::span<const CanonicalTurn> turns,
                                                                  std::span<const UnresolvedEvent> events);

}  // namespace corvalune::discover::dialogue_graph
