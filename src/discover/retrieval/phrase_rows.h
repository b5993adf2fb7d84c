#pragma once
// Whether transcript search, asked for a phrase inside one recording, lands on one of a passage's own
// utterances: a phrase the literal word comparison misses (another word form, say) may still be the
// passage's wording as the index sees it. Answers are cached per run by (recording, phrase); only
// definite answers are kept, so a search that failed for a moment is asked again later.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discover/run/evidence.h"

namespace corvalune::discover {

struct RunContext;

inline constexpr std::size_t kPhraseSearchLimit = 256;

// False for every failure (search unavailable, no words, a worker or store error after one retry).
bool resolve_passage_utterances(RunContext& run, const EvidencePassage& passage, std::string_view phrase);

struct TurnPacket {
  std::string text;                                        // trimmed
  std::vector<std::pair<std::string, std::size_t>> turns;  // (turn text, position from 0)
  bool operator==(const TurnPacket&) const = default;
};
// The turns numbered in order; none when the text is blank or there are no turns.
TurnPacket numbered_turn_packet(std::span<const std::string> turns, std::string_view text);

}  // namespace corvalune::discover
