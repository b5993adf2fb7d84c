/*
 * Answers the commands for live assistance, the summary template catalogue and a saved recording's
 * summary. A handler reads its arguments first, opens the store if it needs one, makes its change
 * and then replies with state taken after that change, so the caller sees the result and not an
 * echo of its request. TRY returns the first failure, so a bad argument ends a command before the
 * store is opened, and a failed write ends it before a reply is built. The handlers keep no state
 * of their own: what they share lives in the services and the store.
 */
#include "summary/commands.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "command/args.h"
#include "store/store_handle.h"
#include "summary/live_assistance/live.h"
#include "summary/runs.h"
#include "summary/saved_edits.h"
#include "summary/template_edit.h"
#include "summary/template_store.h"
#include "summary/view.h"

namespace corvalune::summary {
namespace {

using command::Args;
using command::CommandCall;
using command::CommandValue;

// A store that is there but not open fails with its own connection error, so the caller learns why
// it could not be opened. Handlers keep the returned pointer in a local, which holds the handle
// alive until their reply is built.
Result<std::shared_ptr<store::StoreHandle>> open_store(CommandServices& services, const CommandCall& call) {
  auto store = TRY(command::require(services.store, call, "store"));
  if (!store->is_open()) return fail(store->connection().error());
  return store;
}

Failure arg_error(const CommandCall& call, std::string_view key, std::string_view message) {
  return command::invalid_args_text(call.name, key, message);
}

// Reads the catalogue from the store again, so a handler must call this after its write, never
// before.
Result<CommandValue> catalogue_reply(store::StoreHandle& store) {
  return CommandValue{summary_templates::catalogue_json(TRY(summary_templates::catalogue(store)))};
}

// An empty view goes to view_json as it is; answer_edit is the variant that turns one into a
// failure.
Result<CommandValue> view_reply(CommandServices& services, store::StoreHandle& store,
                                std::int64_t recording) {
  return CommandValue{summary_templates::view_json(
      TRY(summary_templates::saved_summary_view(store, services.summaries, recording)))};
}

// --- Live assistance ---

Result<CommandValue> summary_state(CommandServices& services, const CommandCall&) {
  return CommandValue{state_json(services.live.snapshot())};
}

Result<CommandValue> set_live_assistance(CommandServices& services, const CommandCall& call) {
  const std::string text = TRY(Args(call).string("mode"));
  const auto mode = parse_mode(text);
  // The accepted words are spelled out by hand in this message, so a mode added to parse_mode has
  // to be added here too.
  if (!mode)
    return fail(arg_error(call, "mode", fmt::format("unknown variant `{}`, expected one of `off`, `summary`, `agenda`", text)));
  return CommandValue{state_json(services.live.set_live_assistance(*mode))};
}

// --- The template catalogue ---

Result<CommandValue> summary_templates_command(CommandServices& services, const CommandCall& call) {
  auto store = TRY(open_store(services, call));
  return catalogue_reply(*store);
}

Result<CommandValue> set_default_summary_template(CommandServices& services, const CommandCall& call) {
  const std::string id = TRY(Args(call).string("template"));
  auto store = TRY(open_store(services, call));
  TRY(summary_templates::set_default_template(*store, id));
  return catalogue_reply(*store);
}

Result<CommandValue> set_summary_template_automatic(CommandServices& services, const CommandCall& call) {
  const bool enabled = TRY(Args(call).boolean("enabled"));
  auto store = TRY(open_store(services, call));
  TRY(summary_templates::set_automatic(*store, enabled));
  return catalogue_reply(*store);
}

// The `template` argument of save_summary_template: absent texts read as empty, other keys are ignored,
// a value of the wrong type is refused.
Result<summary_templates::TemplateInput> read_template_input(const CommandCall& call, const nlohmann::json& value) {
  // The failure converts to either result type, so both this function and the text helper below
  // can return it. The argument named is "template" even for a nested field: a name of 5 gives
  // "invalid type: number, expected a string".
  auto wrong = [&](const nlohmann::json& found, std::string_view expected) {
    return fail(arg_error(call, "template", fmt::format("invalid type: {}, expected {}", found.type_name(), expected)));
  };
  if (!value.is_object()) return wrong(value, "a template object");
  summary_templates::TemplateInput input;
  // Leaves `out` untouched when the key is absent. A null is present but not a string, so it is
  // refused, unlike a null id.
  auto text = [&](const nlohmann::json& object, const char* key, std::string& out) -> Result<void> {
    auto found = object.find(key);
    if (found == object.end()) return ok();
    if (!found->is_string()) return wrong(*found, "a string");
    out = found->get<std::string>();
    return ok();
  };
  // A missing id and a null one are treated alike: input.id is not assigned. An empty string does
  // get assigned.
  if (auto id = value.find("id"); id != value.end() && !id->is_null()) {
    if (!id->is_string()) return wrong(*id, "a string");
    input.id = id->get<std::string>();
  }
  TRY(text(value, "name", input.name));
  TRY(text(value, "purpose", input.purpose));
  // Absent sections give an empty list, while null is refused because it is not an array. Sections
  // keep the order they were sent in.
  if (auto sections = value.find("sections"); sections != value.end()) {
    if (!sections->is_array()) return wrong(*sections, "a sequence");
    for (const auto& section : *sections) {
      // On a value that is not an object, find reports nothing found, so without this check a
      // section sent as plain text would pass as one with no heading and no rule.
      if (!section.is_object()) return wrong(section, "a section object");
      // Built afresh for each section, so an absent heading or rule cannot take over the previous
      // section's text.
      summary_templates::SectionInput read;
      TRY(text(section, "heading", read.heading));
      TRY(text(section, "rule", read.rule));
      input.sections.push_back(std::move(read));
    }
  }
  return input;
}

// Returns command::CommandResult where the other handlers return Result<CommandValue>, hence the
// TRY around the reply and the separate install call below.
command::CommandResult save_summary_template(CommandServices& services, const CommandCall& call) {
  const auto input = TRY(read_template_input(call, TRY(Args(call).raw("template"))));
  auto store = TRY(open_store(services, call));
  TRY(summary_templates::save_template(*store, input));
  return TRY(catalogue_reply(*store));
}

Result<CommandValue> delete_summary_template(CommandServices& services, const CommandCall& call) {
  const std::string id = TRY(Args(call).string("template"));
  auto store = TRY(open_store(services, call));
  TRY(summary_templates::delete_template(*store, id));
  return catalogue_reply(*store);
}

// --- A saved recording's summary ---

Result<CommandValue> set_saved_summary_template_command(CommandServices& services, const CommandCall& call) {
  Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const std::string id = TRY(args.string("template"));
  auto store = TRY(open_store(services, call));
  TRY(set_saved_summary_template(*store, recording, id));
  // Announced after the write and before the view is read; a refused change has already returned
  // and announces nothing.
  services.summaries.view_changed();
  return view_reply(services, *store, recording);
}

Result<CommandValue> regenerate_saved_summary(CommandServices& services, const CommandCall& call) {
  const std::int64_t recording = TRY(Args(call).int64("sessionId"));
  auto store = TRY(open_store(services, call));
  // Has to come before the start below: a failure here ends the command with no run begun.
  TRY(check_not_edited(*store, recording));
  (void)services.summaries.start_regeneration(recording);  // one already running is left to finish
  return view_reply(services, *store, recording);
}

// For replies to an edit, where an empty view becomes a message for the user instead of an empty
// reply.
Result<CommandValue> answer_edit(CommandServices& services, store::StoreHandle& store,
                                 std::int64_t recording) {
  auto view = TRY(summary_templates::saved_summary_view(store, services.summaries, recording));
  if (!view) return fail(uncoded, "This meeting is no longer available.");
  return CommandValue{summary_templates::view_json(view)};
}

Result<CommandValue> save_meeting_summary(CommandServices& services, const CommandCall& call) {
  Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const std::string expected = TRY(args.string("expectedRevision"));
  const std::string text = TRY(args.string("text"));
  const auto draft = TRY(args.optional_int64("draftId"));
  auto store = TRY(open_store(services, call));
  // Stays empty without a draft, so apply_summary_edit gets the sources and the draft id either
  // both set or both absent.
  std::optional<std::vector<PromptSource>> sources;
  if (draft) {
    // Without the meeting workspace nothing can tell a current draft: none is applied.
    if (!services.current_draft_sources) return fail(uncoded, "This draft is no longer available.");
    // A failure here returns before apply_summary_edit, so the edit is not attempted without its
    // draft's sources.
    sources = TRY(services.current_draft_sources(*store, recording, *draft));
  }
  TRY(apply_summary_edit(*store, recording, expected, text, sources, draft));
  services.summaries.view_changed();
  return answer_edit(services, *store, recording);
}

Result<CommandValue> undo_meeting_summary(CommandServices& services, const CommandCall& call) {
  Args args(call);
  const std::int64_t recording = TRY(args.int64("sessionId"));
  const std::string expected = TRY(args.string("expectedRevision"));
  auto store = TRY(open_store(services, call));
  // Undo is the same call as a save with no text given. Saving an empty text still passes a
  // string, so the two stay distinct.
  TRY(apply_summary_edit(*store, recording, expected, std::nullopt, std::nullopt));
  services.summaries.view_changed();
  return answer_edit(services, *store, recording);
}

}  // namespace

// The names are what callers send, so renaming one breaks them. If the first install fails, the
// second is not tried and none of its commands are registered.
Result<void> install_summary_commands(command::Registrar& registrar, CommandServices& services) {
  TRY(command::install(registrar, services, {{"save_summary_template", save_summary_template}}));
  return command::install(registrar, services,
                          {{"summary_state", summary_state},
                           {"set_live_assistance", set_live_assistance},
                           {"summary_templates", summary_templates_command},
                           {"set_default_summary_template", set_default_summary_template},
                           {"set_summary_template_automatic", set_summary_template_automatic},
                           {"delete_summary_template", delete_summary_template},
                           {"set_saved_summary_template", set_saved_summary_template_command},
                           {"regenerate_saved_summary", regenerate_saved_summary},
                           {"save_meeting_summary", save_meeting_summary},
                           {"undo_meeting_summary", undo_meeting_summary}});
}

}  // namespace corvalune::summary
