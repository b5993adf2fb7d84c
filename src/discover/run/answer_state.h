#pragma once
// What answer writing reads from a research run beyond the branches and their contracts, and the few
// things it leaves there: the asker's name, each branch's verified deterministic results, the briefing map's canonical exchanges and branches, the recordings queued for a briefing
// map, and the briefing threads the thread reduction chose.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvalune::discover {

// A value the host computed and verified from one passage, cited under that passage's key.
struct DeterministicResult {
  std::string evidence_key, result, calculation;
  bool operator==(const DeterministicResult&) const = default;
};

// One line of a canonical exchange: who said it and the words.
struct ExchangeLine {
  std::string speaker, text;
  bool operator==(const ExchangeLine&) const = default;
};

// A group of findings that follow one piece of work across meetings; `positions` are 0-based finding
// positions, ascending. An empty name holds the findings no thread took.
struct BriefingThread {
  std::string name;
  std::vector<std::size_t> positions;
  bool operator==(const BriefingThread&) const = default;
};

struct AnswerWritingState {
  // The calendar attendee marked as the user, when known.
  std::optional<std::string> asker_name;
  std::map<std::uint64_t, std::vector<DeterministicResult>> deterministic_results;
  // (evidence key, quote) → the exchange the quote was chosen from.
  std::map<std::pair<std::string, std::string>, std::vector<ExchangeLine>> canonical_exchanges;
  // Branches whose evidence the briefing map chose.
  std::set<std::uint64_t> briefing_map_branches;
  // Branch → the recordings it is to be mapped over (taken out before the map runs).
  std::map<std::uint64_t, std::vector<std::int64_t>> pending_briefing_maps;
  std::optional<std::vector<BriefingThread>> briefing_threads;
  // Why some lines of the answer are shown unverified: the first check that could not run.
  std::optional<std::string> unchecked_note;
};

}  // namespace corvalune::discover
