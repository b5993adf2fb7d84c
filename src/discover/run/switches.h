#pragma once
// The run switches, read once from the environment the program started with and carried by each run's
// context (the stages read them from there), and the fallback title of a retrieved passage in the branch
// diagnostic.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "discover/run/evidence.h"
#include "discover/run/retrieval_arm.h"

namespace corvalune::discover {

// Each switch is on unless its variable says otherwise (see read_switch); the defaults are the values
// without any variable set.
struct Switches {
  std::uint8_t map_reduce = 1;                      // CORVALUNE_DISCOVER_MAP_REDUCE: 0 off, 1 on, 2 "all"
  bool briefing_compaction = true;                  // CORVALUNE_DISCOVER_BRIEFING_COMPACTION
  bool briefing_append = true;                      // CORVALUNE_DISCOVER_BRIEFING_APPEND
  bool speaker_binding = true;                      // CORVALUNE_DISCOVER_SPEAKER_BINDING
  bool relation_quote_support = true;               // CORVALUNE_DISCOVER_RELATION_QUOTE_SUPPORT
  bool per_recording_values = true;                 // CORVALUNE_DISCOVER_PER_RECORDING_VALUES
  bool timeframe_pass = true;                       // CORVALUNE_DISCOVER_TIMEFRAME_PASS
  bool timeframe = true;                            // CORVALUNE_DISCOVER_TIMEFRAME
  bool span_subject_binding = true;                 // CORVALUNE_DISCOVER_SPAN_SUBJECT_BINDING
  bool subject_fixation = true;                     // CORVALUNE_DISCOVER_SUBJECT_FIXATION
  bool unspoken_title_binding = true;               // CORVALUNE_DISCOVER_UNSPOKEN_TITLE_BINDING
  bool settled_recording_subject = true;            // CORVALUNE_DISCOVER_SETTLED_RECORDING_SUBJECT
  bool name_only_row_binding = true;                // CORVALUNE_DISCOVER_NAME_ONLY_ROW_BINDING
  bool language_single_anchor = true;               // CORVALUNE_DISCOVER_LANGUAGE_SINGLE_ANCHOR
  bool partial_language_rewrite = true;             // CORVALUNE_DISCOVER_PARTIAL_LANGUAGE_REWRITE
  bool briefing_substance_rank = true;              // CORVALUNE_DISCOVER_BRIEFING_SUBSTANCE_RANK
  bool anchor_outside_query_cap = true;             // CORVALUNE_DISCOVER_ANCHOR_OUTSIDE_QUERY_CAP
  bool controller_anchor_endings = true;            // CORVALUNE_DISCOVER_CONTROLLER_ANCHOR_ENDINGS
  RetrievalArm retrieval_arm = RetrievalArm::none;  // CORVALUNE_DISCOVER_ARM (see parse_retrieval_arm)
};

// The switches as `environment` sets them.
Switches read_switches(const base::Environment& environment);

// A switch value read by the shared grammar: absent or not valid UTF-8 is on (1); trimmed and ASCII
// lower-cased, empty is on, "0", "off" and "false" are off (0), "all" is 2 where `all_allowed`, anything
// else on.
std::uint8_t read_switch(const base::Variable& value, bool all_allowed);

std::string title_or_untitled();

// The branch diagnostic for standard error: the branch's index, how many passages it holds and from how
// many recordings, and how many came by each route. Titles, labels and queries stay out of it: they are
// meeting content.
std::string branch_passages_diagnostic(std::uint64_t branch_index,
                                       std::span<const EvidenceEntry* const> passages);

}  // namespace corvalune::discover
