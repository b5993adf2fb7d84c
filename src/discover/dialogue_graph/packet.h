#pragma once
// The turn packet: one canonical view of the conversation around a candidate text. The transcript rows
// of one or more evidence passages are merged into one ordered list of turns, only the turns near a turn
// that contains the candidate are kept, and they are numbered T1, T2 … Model stages cite turns by these
// ids; host checks resolve the ids against the same packet. Pure functions: "none" tells the caller to
// skip the candidate.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::discover::dialogue_graph {

inline constexpr std::size_t kWindowReach = 8;
inline constexpr std::size_t kPacketTurnLimit = 48;
inline constexpr std::size_t kPacketJsonLimit = 16'000;
inline constexpr std::string_view kVisibleOrder = "earlier_visible_turn";

// One transcript row of a passage, as the packet reads it.
struct SourceRow {
  std::string stable_id;
  std::string source;
  std::optional<std::string> speaker;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t word_start = 0;
  std::int64_t word_end = 0;
  std::string text;
  bool operator==(const SourceRow&) const = default;
};

// One evidence passage: its key (E1, E2 …), recording, the recording's start and title, and rows.
struct SourcePassage {
  std::string key;
  std::int64_t session_id = 0;
  std::int64_t recorded_at = 0;
  std::optional<std::string> title;
  std::vector<SourceRow> rows;
};

struct PacketTurn {
  std::string id;  // "T" and the 1-based position
  std::int64_t session_id = 0;
  std::int64_t recorded_at = 0;
  std::string stable_id;
  std::string source;
  std::optional<std::string> speaker;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t word_start = 0;
  std::int64_t word_end = 0;
  std::string text;
  std::vector<std::string> evidence_keys;  // ascending byte order
  bool contains_candidate = false;
  bool operator==(const PacketTurn&) const = default;
};

struct TurnRelation {
  std::string earlier;
  std::string later;
  std::string relation;  // "earlier_visible_turn"
  bool operator==(const TurnRelation&) const = default;
};

struct TurnPacket {
  std::vector<PacketTurn> turns;
  std::vector<TurnRelation> order;
  std::map<std::int64_t, std::string> recording_titles;

  const PacketTurn* find(std::string_view id) const;
  // The 0-based position of the turn with that id.
  std::optional<std::size_t> position(std::string_view id) const;
};

// The packet's compact JSON form (turns, order, recording_titles), every field of every turn.
std::string packet_json(const TurnPacket& packet);

// The merged, windowed and numbered turns of the passages around the candidate; none when one row is
// seen twice with different text or speaker, no turn contains the candidate, more than 48 turns are
// kept, one kept recording has two different titles, or the JSON form is longer than 16,000 bytes.
std::optional<TurnPacket> build_turn_packet(std::span<const SourcePassage> passages,
                                            std::string_view candidate);

// The positions of the sorted turns kept around the candidate positions: within 8 of a candidate turn of
// the same recording, in order.
std::vector<std::size_t> candidate_window(std::span<const PacketTurn> turns,
                                          std::span<const std::size_t> candidate_positions);

// True when the turn holds the candidate as a literal span and is marked so.
bool bears_candidate(const PacketTurn& turn, std::string_view candidate);

// The candidate is asked, never stated: every sentence of every candidate turn that holds it ends with a
// question mark, and no unterminated tail holds it.
bool candidate_only_in_questions(std::span<const PacketTurn> turns, std::string_view candidate);

}  // namespace corvalune::discover::dialogue_graph
