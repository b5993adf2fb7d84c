/*
 * Makes a rename in the saved summary, or finds out what a name could refer to before anything is
 * changed, and converts the request to and from JSON. Both paths load the saved summary and run
 * replace_exact_name on it: rename_in_summary saves the result, while rename_candidates only looks
 * at whether there was one.
 */
#include "discover/meeting_tools/rename.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "discover/meeting_tools/name_matching.h"
#include "store/speaker_label.h"
#include "store/store_handle.h"
#include "summary/saved_edits.h"

namespace corvalune::discover::meeting_tools {
namespace {

constexpr std::uint32_t kCandidateUtterances = 10001;

}  // namespace

// Stored chat replies carry this object, and the answer lines in turns.cpp read "from" and "to"
// out of it, so these names must stay in step.
nlohmann::ordered_json RenameRequest::to_value() const {
  nlohmann::ordered_json value;
  value["from"] = from;
  value["to"] = to;
  value["speakers"] = speakers;
  value["summary_available"] = summary_available;
  return value;
}

Result<RenameRequest> RenameRequest::from_value(const nlohmann::json& value) {
  if (!value.is_object()) return fail(uncoded, "expected a rename request object");
  auto member = [&](const char* name) -> Result<const nlohmann::json*> {
    const auto found = value.find(name);
    if (found == value.end()) return fail(uncoded, std::string("missing field `") + name + "`");
    return &*found;
  };
  RenameRequest request;
  // Presence is checked for all four members before any type, so an object without "to" fails with
  // "missing field `to`" even if "from" is a number.
  const auto* from = TRY(member("from"));
  const auto* to = TRY(member("to"));
  const auto* speakers = TRY(member("speakers"));
  const auto* available = TRY(member("summary_available"));
  if (!from->is_string() || !to->is_string() || !speakers->is_array() || !available->is_boolean())
    return fail(uncoded, "invalid type in rename request");
  request.from = from->get<std::string>();
  request.to = to->get<std::string>();
  for (const auto& speaker : *speakers) {
    if (!speaker.is_string()) return fail(uncoded, "invalid type in rename request");
    request.speakers.push_back(speaker.get<std::string>());
  }
  request.summary_available = available->get<bool>();
  return request;
}

Result<RenameRequest> rename_in_summary(store::StoreHandle& store, std::int64_t recording,
                                        std::string_view expected_revision, std::string_view from, std::string_view to) {
  const summary::SavedSummary saved = TRY(summary::saved_summary(store, recording));
  if (!saved.text) return fail(uncoded, std::string(kNameNotInSummary));
  // An empty result means no match and returns before the write, with the same message as a
  // recording without summary text.
  auto replaced = replace_exact_name(*saved.text, from, to);
  if (!replaced) return fail(uncoded, std::string(kNameNotInSummary));
  // The current edit's sources stay with the new text, so its citations stay valid.
  TRY(summary::apply_summary_edit(store, recording, expected_revision, std::move(replaced), std::nullopt));
  return RenameRequest{std::string(from), std::string(to), {}, true};
}

Result<RenameRequest> rename_candidates(store::StoreHandle& store, std::int64_t recording, std::string_view from,
                                        std::string_view to) {
  const auto rows = TRY(store.session_utterances_page(recording, kCandidateUtterances, 0));
  const std::string wanted = base::lower_case(from);
  std::set<std::string> labels;
  for (const auto& row : rows) {
    if (row.source != "system" || !row.speaker || store::is_paragraph_local_label(*row.speaker)) continue;
    // Compares the stored label and its display name but inserts the stored label, so a match on
    // the displayed form still yields the transcript's own label. The set gives the promised byte
    // order and drops repeats.
    if (base::lower_case(*row.speaker) == wanted || base::lower_case(store::generic_speaker_display_name(*row.speaker)) == wanted)
      labels.insert(*row.speaker);
  }
  const summary::SavedSummary saved = TRY(summary::saved_summary(store, recording));
  RenameRequest request{std::string(from), std::string(to), {labels.begin(), labels.end()}, false};
  // Runs the same replacement as rename_in_summary and discards the text, so both agree on what
  // counts as a match.
  request.summary_available = saved.text && replace_exact_name(*saved.text, from, to).has_value();
  return request;
}

}  // namespace corvalune::discover::meeting_tools
