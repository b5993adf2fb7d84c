/*
 * Turns a meeting chat request into an ActionPlan through one or two model stages, parsing each
 * reply strictly before using it. choose_meeting_action drives the flow: length check, intent
 * call, then up to two action calls, where read_action_plan reads the JSON and normalise maps the
 * result to a final tool. Names for a rename are not taken from the model as they stand;
 * owner_spelling looks them up in the request through name_spellings. Model calls go through
 * ask_model, whose errors end the flow at once instead of using up a retry.
 */
#include "discover/meeting_tools/intent.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/text.h"
#include "meeting_followups/reply.h"
#include "meeting_followups/sources.h"
#include "discover/meeting_tools/name_matching.h"
#include "discover/meeting_tools/prompts.h"

namespace corvalune::discover::meeting_tools {
namespace {

using Json = nlohmann::json;

constexpr std::uint32_t kIntentTokens = 32;
constexpr std::uint32_t kActionTokens = 160;
// Counted in Unicode scalar values rather than bytes, so a name of 60 Cyrillic letters passes
// although it fills 120 bytes of UTF-8.
constexpr std::size_t kNameChars = 60;

struct EditIntent {
  bool editing = false;
};

Result<EditIntent> read_edit_intent(std::string_view text) {
  static constexpr std::array<std::string_view, 1> kFields = {"editing"};
  const Json value = TRY(base::json::parse(text));
  const Json record = TRY(base::json::record_fields(value, kFields));
  // The flag must be a real JSON boolean and stand alone: "true" as a string, or a second field
  // beside it, makes the reply unreadable.
  if (record.size() != 1 || !record.contains("editing") || !record["editing"].is_boolean())
    return fail(uncoded, "expected {\"editing\": boolean}");
  return EditIntent{record["editing"].get<bool>()};
}

// Checks only the shape of a reply. Whether the chosen tool and its names make sense is left to
// normalise, so an unknown action word or a missing name still yields a plan here.
Result<ActionPlan> read_action_plan(std::string_view reply) {
  static constexpr std::array<std::string_view, 4> kFields = {"action", "old_name", "new_name",
                                                              "needs_transcript_evidence"};
  const Json value = TRY(base::json::parse(base::trim(reply)));
  // An array may leave out its last entry, because needs_transcript_evidence is the one field with
  // a default to fall back on.
  if (value.is_array() && (value.size() < 3 || value.size() > 4)) return fail(uncoded, "wrong number of action fields");
  const Json record = TRY(base::json::record_fields(value, kFields));
  for (const auto& [key, member] : record.items()) {
    if (std::find(kFields.begin(), kFields.end(), key) == kFields.end()) return fail(uncoded, "unknown key " + key);
  }
  ActionPlan plan;
  const auto action = record.find("action");
  if (action == record.end() || !action->is_string()) return fail(uncoded, "missing action");
  // A word outside the table leaves the action empty instead of failing, which lets normalise
  // report kUnknownAction rather than the general unreadable message.
  plan.action = kMeetingActionWords.parse(action->get<std::string>());
  for (const auto& [key, target] : {std::pair{"old_name", &plan.old_name}, std::pair{"new_name", &plan.new_name}}) {
    const auto found = record.find(key);
    // Null and absent mean the same: no name. That is fine for a revision or follow-ups, while a
    // rename is turned down later by owner_spelling.
    if (found == record.end() || found->is_null()) continue;
    if (!found->is_string()) return fail(uncoded, std::string("wrong type of ") + key);
    *target = found->get<std::string>();
  }
  // When the field is absent the plan keeps its default of true, so evidence is required unless
  // the model explicitly says otherwise.
  if (const auto evidence = record.find("needs_transcript_evidence"); evidence != record.end()) {
    if (!evidence->is_boolean()) return fail(uncoded, "wrong type of needs_transcript_evidence");
    plan.needs_transcript_evidence = evidence->get<bool>();
  }
  return plan;
}

Json intent_schema() {
  return Json{{"type", "object"},
              {"properties", {{"editing", {{"type", "boolean"}}}}},
              {"required", {"editing"}},
              {"additionalProperties", false}};
}

// Offers fewer words than MeetingAction has values: research, rename_summary and
// choose_rename_scope are not in the enum. normalise still handles them all, so its switch does
// not depend on the model keeping to this schema.
Json action_schema() {
  return Json{{"type", "object"},
              {"properties",
               {{"action",
                 {{"type", "string"},
                  {"enum",
                   {"revise_summary", "replace_summary_text", "rename_speaker", "create_followups", "update_followups"}}}},
                {"old_name", {{"type", {"string", "null"}}}},
                {"new_name", {{"type", {"string", "null"}}}},
                {"needs_transcript_evidence", {{"type", "boolean"}}}}},
              {"required", {"action", "old_name", "new_name", "needs_transcript_evidence"}},
              {"additionalProperties", false}};
}

// The name as the request spells it, or the validation message.
Result<std::string> owner_spelling(std::string_view instruction, const std::optional<std::string>& name, bool old_name) {
  if (!name) return fail(uncoded, std::string(kNeedsBothNames));
  const std::string& value = *name;
  // Brackets are refused because replace_exact_name copies bracketed text unchanged, and line
  // breaks because a name must sit on one line.
  if (value.empty() || base::trim(value) != value || base::scalar_count(value) > kNameChars ||
      value.find_first_of("\n\r[]") != std::string::npos)
    return fail(uncoded, std::string(kNamesMismatch));
  const auto spellings = name_spellings(instruction, value, old_name);
  // Exactly one distinct spelling is accepted. None means the owner did not write the name; two,
  // such as "Bob" and "bob" in one request, leave no single spelling to choose. Repeats of the
  // same spelling count once.
  if (spellings.size() != 1) return fail(uncoded, std::string(kNamesMismatch));
  return *spellings.begin();
}

// The plan after normalising the tool and checking a rename's names; the validation message otherwise.
Result<ActionPlan> normalise(ActionPlan plan, std::string_view instruction, bool transcript_context) {
  if (!plan.action) return fail(uncoded, std::string(kUnknownAction));
  switch (*plan.action) {
    case MeetingAction::replace_summary_text:
      plan.action = MeetingAction::rename_summary;
      break;
    case MeetingAction::choose_rename_scope:
      // The wording left the scope open, so the view the owner is editing in decides it.
      plan.action = transcript_context ? MeetingAction::rename_speaker : MeetingAction::rename_summary;
      break;
    case MeetingAction::research:
      return fail(uncoded, std::string(kResearchChosen));
    case MeetingAction::revise_summary:
    case MeetingAction::create_followups:
    case MeetingAction::update_followups:
      // These tools take no names, so names the model supplied anyway are dropped unchecked, while
      // its evidence flag is kept.
      plan.old_name.reset();
      plan.new_name.reset();
      return plan;
    case MeetingAction::rename_summary:
    case MeetingAction::rename_speaker:
      break;
  }
  // Only the old name may match as a speaker label: for "Rename speaker 2 to Ann", a model answer
  // of "S2" becomes "speaker 2", whereas the new name must match word for word apart from letter
  // case and spacing.
  plan.old_name = TRY(owner_spelling(instruction, plan.old_name, true));
  plan.new_name = TRY(owner_spelling(instruction, plan.new_name, false));
  plan.needs_transcript_evidence = false;
  return plan;
}

}  // namespace

// True when the request may go ahead: 2000 characters pass, 2001 do not, and surrounding white
// space counts towards the limit.
bool request_length_ok(std::string_view instruction) {
  return !base::is_blank(instruction) && base::scalar_count(instruction) <= kRequestChars;
}

std::string meeting_request_label(std::string_view stage) {
  return fmt::format("discover-meeting-{}-{}", stage, meeting_followups::next_meeting_request_number());
}

Result<std::string> ask_model(discover::StageClient& gate, std::string_view stage, StagePrompt request) {
  // These three settings overwrite whatever the caller put in the request, so setting them at a
  // call site has no effect.
  request.temperature = 0;
  request.stream = false;
  request.interactive = true;
  const StageOutcome outcome = gate.complete(meeting_request_label(stage), std::move(request), {});
  switch (outcome.kind) {
    case StageOutcome::Kind::reply:
      return outcome.text;
    case StageOutcome::Kind::cancelled:
      return fail(uncoded, std::string(kRunCancelled));
    case StageOutcome::Kind::failed:
    case StageOutcome::Kind::refused:
      // Both kinds carry their explanation in the outcome's text, which becomes the error below.
      break;
  }
  return fail(uncoded, outcome.text);
}

Result<ActionPlan> choose_meeting_action(discover::StageClient& gate, std::string_view instruction,
                                         const std::vector<std::string>& canonical_speaker_labels,
                                         bool transcript_context) {
  if (!request_length_ok(instruction)) return fail(uncoded, std::string(kRequestLength));

  // Stage 1: is this an edit at all?
  const std::string intent_reply =
      TRY(ask_model(gate, "intent",
                    StagePrompt{.system = std::string(prompts::kIntent),
                                      .user = base::json::to_compact_string(Json{{"request", instruction}}),
                                      .output_schema = intent_schema(),
                                      .max_tokens = kIntentTokens}));
  // A reply cut off right after its value (`{"editing":true`) is closed with its brace as well: the
  // shared repair only closes after a string or a container.
  const auto intent = meeting_followups::read_typed_reply<EditIntent>(intent_reply, [](std::string_view text) {
    auto read = read_edit_intent(text);
    // The extra brace is tried only when the text does not already end in one; `{"editing":tr`
    // still fails, since closing it does not make a valid value.
    if (!read && !text.ends_with('}')) read = read_edit_intent(std::string(text) + "}");
    return read;
  });
  if (!intent) return fail(uncoded, std::string(kIntentUnreadable));
  // Returned directly, without normalise, which would reject research as a choice of edit tool.
  if (!intent->editing) return ActionPlan{MeetingAction::research, std::nullopt, std::nullopt, true};

  // Stage 2: which tool, asked once more with the validation failure appended.
  const std::string user = base::json::to_compact_string(
      Json{{"request", instruction},
           {"canonical_speaker_labels", canonical_speaker_labels},
           {"visible_edit_context", transcript_context ? "transcript" : "summary"}});
  std::string system(prompts::kAction);
  std::string last_failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string reply = TRY(ask_model(gate, "action",
                                            StagePrompt{.system = system,
                                                              .user = user,
                                                              .output_schema = action_schema(),
                                                              .max_tokens = kActionTokens}));
    auto plan = read_action_plan(reply);
    // Starts as the unreadable failure, so a parse error such as "unknown key" is replaced by this
    // message, both for the retry prompt and for the owner.
    Result<ActionPlan> checked = fail(uncoded, std::string(kActionUnreadable));
    if (plan) checked = normalise(std::move(*plan), instruction, transcript_context);
    if (checked) return checked;
    last_failure = checked.error().text();
    // kRetry is a runtime format string, so any literal brace in it has to be doubled. The user
    // message stays the same; only the system prompt grows.
    system += fmt::format(fmt::runtime(prompts::kRetry), last_failure);
  }
  return fail(uncoded, last_failure);
}

}  // namespace corvalune::discover::meeting_tools
