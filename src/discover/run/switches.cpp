/*
 * Turns environment variables into switch values, writes diagnostic text and classifies the
 * branches of a run. The named getters pass through Switches::on to read_switch, which keeps the
 * value grammar in one place; map_reduce_mode calls read_switch directly because it needs the
 * third value. The branch diagnostic is built from the quoting and title helpers. The two
 * RunContext methods share one lookup of a branch's claim act and treat a branch without an act as
 * neither briefing nor overview.
 */
#include "discover/run/switches.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/environment.h"
#include "base/text.h"
#include "discover/run/run_context.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/words/texts.h"

namespace corvalune::discover {

std::uint8_t read_switch(const base::Variable& value, bool all_allowed) {
  // Absence is tested first because the second test dereferences the value.
  if (!value || !base::is_valid_utf8(*value)) return 1;
  // Trimming and lower-casing make " OFF " read as "off", so it gives 0, while an unlisted word
  // such as "no" gives 1.
  const std::string text = base::ascii_lower(base::trim(*value));
  if (text == "0" || text == "off" || text == "false") return 0;
  // Where the third value is not allowed, "all" falls through to 1 like other text, so on() still
  // reports true.
  if (all_allowed && text == "all") return 2;
  return 1;
}

// Looks the variable up afresh, so two calls within one operation can differ if the environment
// changes between them; keep the result where one consistent answer is needed.
bool Switches::on(std::string_view variable) const {
  if (!environment_) return true;
  return read_switch(environment_->find(variable), false) != 0;
}

std::uint8_t Switches::map_reduce_mode() const {
  // Without an environment the mode is plain on; 2 is reached only through an explicit "all".
  if (!environment_) return 1;
  return read_switch(environment_->find("CORVALUNE_DISCOVER_MAP_REDUCE"), true);
}

// In this getter and those below, the literal is the sole link to the variable. A misspelt name
// would simply be absent, and so read as on.
bool Switches::speaker_binding_enabled() const {
  return on("CORVALUNE_DISCOVER_SPEAKER_BINDING");
}

bool Switches::relation_quote_support_enabled() const {
  return on("CORVALUNE_DISCOVER_RELATION_QUOTE_SUPPORT");
}

bool Switches::per_recording_values_enabled() const {
  return on("CORVALUNE_DISCOVER_PER_RECORDING_VALUES");
}

bool Switches::timeframe_pass_enabled() const {
  return on("CORVALUNE_DISCOVER_TIMEFRAME_PASS");
}

bool Switches::timeframe_enabled() const {
  return on("CORVALUNE_DISCOVER_TIMEFRAME");
}

bool Switches::span_subject_binding_enabled() const {
  return on("CORVALUNE_DISCOVER_SPAN_SUBJECT_BINDING");
}

bool Switches::subject_fixation_enabled() const {
  return on("CORVALUNE_DISCOVER_SUBJECT_FIXATION");
}

bool Switches::unspoken_title_binding_enabled() const {
  return on("CORVALUNE_DISCOVER_UNSPOKEN_TITLE_BINDING");
}

bool Switches::settled_recording_subject_enabled() const {
  return on("CORVALUNE_DISCOVER_SETTLED_RECORDING_SUBJECT");
}

bool Switches::name_only_row_binding_enabled() const {
  return on("CORVALUNE_DISCOVER_NAME_ONLY_ROW_BINDING");
}

bool Switches::language_single_anchor_enabled() const {
  return on("CORVALUNE_DISCOVER_LANGUAGE_SINGLE_ANCHOR");
}

bool Switches::partial_language_rewrite_enabled() const {
  return on("CORVALUNE_DISCOVER_PARTIAL_LANGUAGE_REWRITE");
}

bool Switches::briefing_substance_rank_enabled() const {
  return on("CORVALUNE_DISCOVER_BRIEFING_SUBSTANCE_RANK");
}

bool Switches::anchor_outside_query_cap_enabled() const {
  return on("CORVALUNE_DISCOVER_ANCHOR_OUTSIDE_QUERY_CAP");
}

bool Switches::controller_anchor_endings_enabled() const {
  return on("CORVALUNE_DISCOVER_CONTROLLER_ANCHOR_ENDINGS");
}

bool Switches::briefing_compaction_enabled() const {
  return on("CORVALUNE_DISCOVER_BRIEFING_COMPACTION");
}

bool Switches::briefing_append_enabled() const {
  return on("CORVALUNE_DISCOVER_BRIEFING_APPEND");
}

std::string title_or_untitled() {
  return std::string(kUntitled);
}

std::string quoted_diagnostic_text(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would pass the
    // test for control characters below; the unsigned copy prevents that.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) quoted += fmt::format("\\u{:04x}", byte);
        else quoted += c;
    }
  }
  return quoted + "\"";
}

std::string quoted_diagnostic_list(std::span<const std::string> texts) {
  std::vector<std::string> quoted;
  quoted.reserve(texts.size());
  for (const auto& text : texts) quoted.push_back(quoted_diagnostic_text(text));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// The pointers are dereferenced without a test, so each must refer to a live entry during the
// call.
std::string branch_passages_diagnostic(std::string_view label, std::span<const EvidenceEntry* const> passages) {
  std::vector<std::string> entries;
  for (const auto* entry : passages) {
    const auto& title = entry->passage.title;
    std::string text = fmt::format("{} ({})", title && !base::is_blank(*title) ? *title : title_or_untitled(),
                                   found_by_word(entry->passage.match_kind));
    // Keeps first-seen order and drops repeats of the finished text. Three passages, two of them
    // with the same title and kind, are reported as 3 passages with two entries.
    if (std::find(entries.begin(), entries.end(), text) == entries.end()) entries.push_back(std::move(text));
  }
  return fmt::format("[corvalune] Discover branch {}: {} passages from {}", quoted_diagnostic_text(label),
                     passages.size(),
                     entries.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(entries, ", ")));
}

namespace {

std::optional<ClaimAct> branch_claim_act(const RunContext& run, std::uint64_t index) {
  auto act = run.branch_claim_acts.find(index);
  if (act == run.branch_claim_acts.end()) return std::nullopt;
  return act->second;
}

}  // namespace

bool RunContext::branch_is_briefing(std::uint64_t index) const {
  const auto act = branch_claim_act(*this, index);
  if (!act || !is_briefing(*act)) return false;
  // A status or report briefs only where the answer comes from passages covering every item.
  if (*act != ClaimAct::status_or_report) return true;
  // Acts and branches are separate containers, so an index can have an act without having a
  // branch; this keeps the access below in range.
  if (index >= branches.size()) return false;
  const auto& branch = branches[index];
  return !branch.answer_from_recording && branch.coverage_all;
}

bool RunContext::branch_is_overview(std::uint64_t index) const {
  const auto act = branch_claim_act(*this, index);
  // An empty optional compares unequal to a value, so a missing act gives false without a separate
  // test.
  return act == ClaimAct::overview_or_summary;
}

}  // namespace corvalune::discover
