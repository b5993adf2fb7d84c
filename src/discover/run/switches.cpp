#include "discover/run/switches.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "discover/run/run_context.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/words/texts.h"

namespace corvalune::discover {

std::uint8_t read_switch(const base::Variable& value, bool all_allowed) {
  if (!value || !base::is_valid_utf8(*value)) return 1;
  std::string text(base::trim(*value));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "0" || text == "off" || text == "false") return 0;
  if (all_allowed && text == "all") return 2;
  return 1;
}

Switches read_switches(const base::Environment& environment) {
  const auto on = [](const base::Variable& value) { return read_switch(value, false) != 0; };
  return {.speaker_binding = on(environment.find("CORVALUNE_DISCOVER_SPEAKER_BINDING")),
          .relation_quote_support = on(environment.find("CORVALUNE_DISCOVER_RELATION_QUOTE_SUPPORT")),
          .per_recording_values = on(environment.find("CORVALUNE_DISCOVER_PER_RECORDING_VALUES")),
          .timeframe_pass = on(environment.find("CORVALUNE_DISCOVER_TIMEFRAME_PASS")),
          .timeframe = on(environment.find("CORVALUNE_DISCOVER_TIMEFRAME")),
          .span_subject_binding = on(environment.find("CORVALUNE_DISCOVER_SPAN_SUBJECT_BINDING")),
          .subject_fixation = on(environment.find("CORVALUNE_DISCOVER_SUBJECT_FIXATION")),
          .unspoken_title_binding = on(environment.find("CORVALUNE_DISCOVER_UNSPOKEN_TITLE_BINDING")),
          .settled_recording_subject = on(environment.find("CORVALUNE_DISCOVER_SETTLED_RECORDING_SUBJECT")),
          .name_only_row_binding = on(environment.find("CORVALUNE_DISCOVER_NAME_ONLY_ROW_BINDING")),
          .language_single_anchor = on(environment.find("CORVALUNE_DISCOVER_LANGUAGE_SINGLE_ANCHOR")),
          .partial_language_rewrite = on(environment.find("CORVALUNE_DISCOVER_PARTIAL_LANGUAGE_REWRITE")),
          .briefing_substance_rank = on(environment.find("CORVALUNE_DISCOVER_BRIEFING_SUBSTANCE_RANK")),
          .anchor_outside_query_cap = on(environment.find("CORVALUNE_DISCOVER_ANCHOR_OUTSIDE_QUERY_CAP")),
          .controller_anchor_endings = on(environment.find("CORVALUNE_DISCOVER_CONTROLLER_ANCHOR_ENDINGS")),
          .retrieval_arm = parse_retrieval_arm(environment.find("CORVALUNE_DISCOVER_ARM"))};
}

std::uint8_t map_reduce_mode(const base::Environment& environment) {
  return read_switch(environment.find("CORVALUNE_DISCOVER_MAP_REDUCE"), true);
}

bool briefing_compaction_enabled(const base::Environment& environment) {
  return read_switch(environment.find("CORVALUNE_DISCOVER_BRIEFING_COMPACTION"), false) != 0;
}

bool briefing_append_enabled(const base::Environment& environment) {
  return read_switch(environment.find("CORVALUNE_DISCOVER_BRIEFING_APPEND"), false) != 0;
}

std::string title_or_untitled() {
  return std::string(kUntitled);
}

std::string branch_passages_diagnostic(std::string_view label, std::span<const EvidenceEntry* const> passages) {
  std::vector<std::string> entries;
  for (const auto* entry : passages) {
    const auto& title = entry->passage.title;
    std::string text = fmt::format("{} ({})", title && !base::is_blank(*title) ? *title : title_or_untitled(),
                                   found_by_word(entry->passage.match_kind));
    if (std::find(entries.begin(), entries.end(), text) == entries.end()) entries.push_back(std::move(text));
  }
  return fmt::format("[corvalune] Discover branch {}: {} passages from {}", label, passages.size(),
                     entries.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(entries, ", ")));
}

namespace {

std::optional<ClaimAct> branch_claim_act(const RunContext& run, std::uint64_t index) {
  auto act = run.branch_claim_acts.find(index);
  if (act == run.branch_claim_acts.end()) return std::nullopt;
  return act->second;
}

}  // namespace

const base::Environment& RunContext::switch_environment() const {
  static const base::Environment unset;
  return environment ? *environment : unset;
}

bool RunContext::branch_is_briefing(std::uint64_t index) const {
  const auto act = branch_claim_act(*this, index);
  if (!act || !is_briefing(*act)) return false;
  // A status or report briefs only where the answer comes from passages covering every item.
  if (*act != ClaimAct::status_or_report) return true;
  if (index >= branches.size()) return false;
  const auto& branch = branches[index];
  return !branch.answer_from_recording && branch.coverage_all;
}

bool RunContext::branch_is_overview(std::uint64_t index) const {
  const auto act = branch_claim_act(*this, index);
  return act == ClaimAct::overview_or_summary;
}

}  // namespace corvalune::discover
