#pragma once
// The Discover switches, each read from the environment at every use so that a change takes effect at
// the next call; and the branch diagnostic with the fallback title of a retrieved passage.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "discover/run/evidence.h"

namespace corvalune::discover {

// A switch value read by the shared grammar: absent or not valid UTF-8 is on (1); trimmed and ASCII
// lower-cased, empty is on, "0", "off" and "false" are off (0), "all" is 2 where `all_allowed`, anything
// else on.
std::uint8_t read_switch(const base::Variable& value, bool all_allowed);

// The Discover switches of one environment. Every reader looks its variable up at the call and keeps
// nothing, so a change of the environment takes effect at the next use. Each is on unless its variable
// says otherwise (see read_switch). The retrieval arm is not among them: a run is given it (it is chosen
// once for the program, see retrieval_arm.h).
class Switches {
 public:
  // Reads an environment without any variable: every switch on.
  Switches() = default;
  // `environment` must outlive the reader.
  explicit Switches(const base::Environment& environment) : environment_(&environment) {}

  bool speaker_binding_enabled() const;            // CORVALUNE_DISCOVER_SPEAKER_BINDING
  bool relation_quote_support_enabled() const;     // CORVALUNE_DISCOVER_RELATION_QUOTE_SUPPORT
  bool per_recording_values_enabled() const;       // CORVALUNE_DISCOVER_PER_RECORDING_VALUES
  bool timeframe_pass_enabled() const;             // CORVALUNE_DISCOVER_TIMEFRAME_PASS
  bool timeframe_enabled() const;                  // CORVALUNE_DISCOVER_TIMEFRAME
  bool span_subject_binding_enabled() const;       // CORVALUNE_DISCOVER_SPAN_SUBJECT_BINDING
  bool subject_fixation_enabled() const;           // CORVALUNE_DISCOVER_SUBJECT_FIXATION
  bool unspoken_title_binding_enabled() const;     // CORVALUNE_DISCOVER_UNSPOKEN_TITLE_BINDING
  bool settled_recording_subject_enabled() const;  // CORVALUNE_DISCOVER_SETTLED_RECORDING_SUBJECT
  bool name_only_row_binding_enabled() const;      // CORVALUNE_DISCOVER_NAME_ONLY_ROW_BINDING
  bool language_single_anchor_enabled() const;     // CORVALUNE_DISCOVER_LANGUAGE_SINGLE_ANCHOR
  bool partial_language_rewrite_enabled() const;   // CORVALUNE_DISCOVER_PARTIAL_LANGUAGE_REWRITE
  bool briefing_substance_rank_enabled() const;    // CORVALUNE_DISCOVER_BRIEFING_SUBSTANCE_RANK
  bool anchor_outside_query_cap_enabled() const;   // CORVALUNE_DISCOVER_ANCHOR_OUTSIDE_QUERY_CAP
  bool controller_anchor_endings_enabled() const;  // CORVALUNE_DISCOVER_CONTROLLER_ANCHOR_ENDINGS
  // The briefing switches: the multi-recording map (CORVALUNE_DISCOVER_MAP_REDUCE: 0 off, 1 on, 2 "all"),
  // briefing compaction (CORVALUNE_DISCOVER_BRIEFING_COMPACTION) and appending gathered passages
  // (CORVALUNE_DISCOVER_BRIEFING_APPEND).
  std::uint8_t map_reduce_mode() const;
  bool briefing_compaction_enabled() const;
  bool briefing_append_enabled() const;

 private:
  bool on(std::string_view variable) const;

  const base::Environment* environment_ = nullptr;
};

std::string title_or_untitled();

// A text as a diagnostic line writes it: in double quotes, a double quote or backslash inside preceded by a
// backslash, line breaks, tabs and other control characters as escape sequences, so one text stays one
// part of one line.
std::string quoted_diagnostic_text(std::string_view text);
// Texts as a bracketed list of quoted texts separated by ", ".
std::string quoted_diagnostic_list(std::span<const std::string> texts);

// The branch diagnostic for standard error: the branch's quoted label, how many passages it holds, and
// each distinct "title (found-by kind)" of them, or "nothing".
std::string branch_passages_diagnostic(std::string_view label, std::span<const EvidenceEntry* const> passages);

}  // namespace corvalune::discover
