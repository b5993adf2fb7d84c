#pragma once
// The run switches, read once from the environment the program started with and carried by each run's
// context (the stages read them from there); the three briefing switches, read from the environment anew
// at every use so that a change takes effect at the next call; and the branch diagnostic with the
// fallback title of a retrieved passage.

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

// The briefing switches, each read from `environment` at the call, never kept: the multi-recording map
// (CORVALUNE_DISCOVER_MAP_REDUCE: 0 off, 1 on, 2 "all"), briefing compaction
// (CORVALUNE_DISCOVER_BRIEFING_COMPACTION) and appending gathered passages
// (CORVALUNE_DISCOVER_BRIEFING_APPEND).
std::uint8_t map_reduce_mode(const base::Environment& environment);
bool briefing_compaction_enabled(const base::Environment& environment);
bool briefing_append_enabled(const base::Environment& environment);

std::string title_or_untitled();

// The branch diagnostic for standard error: the branch's label, how many passages it holds, and each
// distinct "title (found-by kind)" of them, or "nothing".
std::string branch_passages_diagnostic(std::string_view label, std::span<const EvidenceEntry* const> passages);

}  // namespace corvalune::discover
