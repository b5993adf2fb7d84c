/*
 * Carries out the page's agenda commands on top of the path and reader functions of agenda.h. Each
 * handler takes its arguments out of the call, resolves the data folder afresh through Services,
 * and answers with JSON text, an empty value or a failure. Refusals carry a code for the page,
 * while system errors carry only text. Saving, opening and importing write through write_agenda,
 * and each holds the one save lock from its look at the current file until the write is done.
 */
#include "agenda/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "agenda/agenda_paths.h"
#include "base/atomic_file.h"
#include "base/guarded.h"
#include "base/regular_file.h"
#include "base/result.h"
#include "base/sentence.h"
#include "base/text.h"
#include "command/args.h"

namespace corvalune::agenda {
namespace {

using command::Args;
using command::CommandCall;
using command::CommandValue;

inline constexpr std::string_view kSaveFailed = "Could not save the agenda.";
inline constexpr std::string_view kKeepUnder = "Keep the agenda under 256 KB.";
// This sentence and kFromCalendar go out under the same code, agenda_needs_calendar_meeting, so a
// page that acts on codes treats them alike.
inline constexpr std::string_view kCalendarMeeting = "An agenda belongs to a calendar meeting.";
inline constexpr std::string_view kFromCalendar = "An agenda belongs to a meeting from your calendar.";
inline constexpr std::string_view kChangedElsewhere =
    "The agenda changed elsewhere. Copy your edits before reloading it.";
inline constexpr std::string_view kNoDirectory = "No agenda directory.";
inline constexpr std::string_view kNotLocal = "The selected agenda is not a local file.";
inline constexpr std::string_view kChooseKind = "Choose a Markdown or text agenda.";
inline constexpr std::string_view kChooseSmaller = "Choose a Markdown or text agenda smaller than 256 KB.";
inline constexpr std::string_view kNoAgendaInFile = "That file has no agenda in it.";
inline constexpr std::string_view kNoDataDirectory = "No application data directory.";
inline constexpr std::string_view kAlreadyHasAgenda = "This meeting already has an agenda. Delete it first.";
inline constexpr std::string_view kFilterName = "Markdown or text";

// A refusal a page can meet: its sentence, with the code the page acts on.
Failure refusal(std::string_view text, std::string_view code) {
  return Failure(base::Sentence{std::string(text), {}}, std::string(code));
}

// Two saves never interleave their compare and write.
base::Guarded<int>& save_lock() {
  static base::Guarded<int> lock(0, std::string(kSaveFailed));
  return lock;
}

// An absent list and an explicit null both mean no entries, so the page may leave the argument
// out. Any other value goes to string_list.
Result<std::vector<std::string>> optional_list(const Args& args, std::string_view key) {
  const auto value = args.raw(key);
  if (!value || value->is_null()) return std::vector<std::string>{};
  return args.string_list(key);
}

std::string error_text(const std::error_code& error) { return error.message(); }

Result<void> create_parent(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return fail(uncoded, std::string(kNoDirectory));
  std::error_code error;
  // create_directories returns false when the folder is already there, so the error code decides
  // and not the return value. The first save in a new data folder creates "agendas" here.
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return fail(uncoded, error_text(error));
  return ok();
}

// The agenda file holds its old text or its new one, never a part: a crash while writing leaves the
// pending file, which no listing reads as an agenda. Called with the save lock held, since every writer
// goes through the one pending name.
Result<void> write_agenda(const std::filesystem::path& path, std::string_view text) {
  TRY(create_parent(path));
  std::filesystem::path pending = path;
  // "x.md" becomes "x.md.pending", the form remove_unfinished_saves looks for at the next start.
  // Change the suffix in both places, or leftovers will stay.
  pending.replace_extension(".md.pending");
  if (auto saved = base::replace_file_through(pending, path, text); !saved) {
    // A failed rename says only why; a failure before it names the file being written.
    if (saved.error().is(base::ReplaceStep::rename)) return fail(uncoded, saved.error().message());
    return fail(uncoded, fmt::format("{}: {}", pending.string(), saved.error().message()));
  }
  return ok();
}

// The text after the last "." of the file name; none without one or with only a leading dot.
std::string extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return base::ascii_lower(name.substr(dot + 1));
}

std::string file_url(const std::filesystem::path& path) {
  std::string url = "file://";
  for (const char c : path.string()) {
    if (base::is_ascii_alnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url.push_back(c);
    } else {
      // Where char is signed, a byte above 0x7F would be formatted as a negative number without
      // this cast.
      url += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return url;
}

Result<CommandValue> state_reply(Services& services, const std::optional<std::string>& key) {
  return CommandValue{TRY(agenda_state_json(services.folder(), key))};
}

Result<CommandValue> agenda_state(Services& services, const CommandCall& call) {
  const auto key = TRY(Args(call).optional_string("eventKey"));
  return state_reply(services, key);
}

Result<CommandValue> editable_agenda(Services& services, const CommandCall& call) {
  const std::string key = TRY(Args(call).string("eventKey"));
  const auto text = TRY(read_agenda_file(services.folder(), key));
  // A missing file answers null and an empty file answers "", a difference the page must keep,
  // because save_agenda compares against it. The reader has already checked the UTF-8 that dump
  // requires.
  return CommandValue{text ? nlohmann::json(*text).dump() : std::string("null")};
}

// Only builds text and touches no file; open_agenda is the command that writes a draft.
Result<CommandValue> agenda_draft(Services&, const CommandCall& call) {
  const Args args(call);
  const auto title = TRY(args.optional_string("title"));
  const auto participants = TRY(optional_list(args, "participants"));
  return CommandValue{nlohmann::json(default_draft(title, participants)).dump()};
}

// `expected` is the text the page last loaded, or none if there was no file. The write goes ahead
// only if the file still matches it, so the page must pass back exactly what editable_agenda gave.
Result<CommandValue> save_agenda(Services& services, const CommandCall& call) {
  const Args args(call);
  const std::string key = TRY(args.string("eventKey"));
  const std::string text = TRY(args.string("text"));
  const auto expected = TRY(args.optional_string("expected"));
  // Taken before the current text is read; otherwise another save could land between the
  // comparison and the write and be overwritten unnoticed.
  auto held = TRY(save_lock().lock());
  // Counts bytes with the same bound as the reader: 262144 are accepted and 262145 refused, so the
  // size of a saved text never keeps it from being loaded again.
  if (text.size() > kMaxAgendaBytes) return fail(refusal(kKeepUnder, "agenda_too_large"));
  const Folder folder = services.folder();
  const auto path = agenda_path(folder, key);
  if (!path) return fail(refusal(kCalendarMeeting, "agenda_needs_calendar_meeting"));
  // A present file that is too large or not UTF-8 fails here, so a save does not replace text the
  // page could not have loaded.
  const auto current = TRY(read_agenda_file(folder, key));
  // Presence is compared before content: an expected "" does not match a missing file, and a file
  // created since the page loaded counts as a change even if it is empty.
  if (current.has_value() != expected.has_value() || (current && *current != *expected))
    return fail(refusal(kChangedElsewhere, "agenda_changed_elsewhere"));
  TRY(write_agenda(*path, text));
  return CommandValue{};
}

Result<CommandValue> open_agenda(Services& services, const CommandCall& call) {
  const Args args(call);
  const auto key = TRY(args.optional_string("eventKey"));
  const auto title = TRY(args.optional_string("title"));
  const auto participants = TRY(optional_list(args, "participants"));
  const auto path = agenda_path(services.folder(), key);
  if (!path) return fail(refusal(kFromCalendar, "agenda_needs_calendar_meeting"));
  {
    auto held = TRY(save_lock().lock());
    std::error_code error;
    const auto status = std::filesystem::status(*path, error);
    // status can set the error code for a missing file too, so an error also leads to a fresh
    // draft. A file that is found is opened without being rewritten.
    if (error || !std::filesystem::exists(status)) TRY(write_agenda(*path, default_draft(title, participants)));
  }
  TRY(services.shell().open_url(file_url(*path)));
  return CommandValue{};
}

// A chosen file that is no regular file (a device, a kernel file) or is too large, at the check or while
// read, has one answer; any other failure names the step, the path and the system's text.
Failure chosen_file_failure(std::string_view step, const std::filesystem::path& path,
                            const base::FileError& error) {
  if (error.code == base::FileRefusal::not_regular || error.code == base::FileRefusal::too_large)
    return refusal(kChooseSmaller, "agenda_file_too_large");
  return Failure(uncoded, fmt::format("{} {}: {}", step, path.string(), error.message()));
}

Result<CommandValue> choose_agenda(Services& services, const CommandCall& call) {
  const std::string raw_key = TRY(Args(call).string("eventKey"));
  const auto chosen = services.shell().open_file_dialog(shell::FileFilter{std::string(kFilterName), {"md", "markdown", "txt"}});
  // Closing the dialog without a choice is no failure: the empty value tells it apart from the
  // state record that an import returns.
  if (!chosen) return CommandValue{};
  if (chosen->empty() || !chosen->is_absolute()) return fail(refusal(kNotLocal, "agenda_not_local"));
  const std::string key(base::trim(raw_key));
  if (key.empty()) return fail(refusal(kFromCalendar, "agenda_needs_calendar_meeting"));
  const std::string extension = extension_of(*chosen);
  if (extension != "md" && extension != "txt" && extension != "markdown") return fail(refusal(kChooseKind, "agenda_wrong_kind"));
  // Checked and read on one descriptor: a link that changes after the check is never followed again.
  auto file = base::open_regular_file(*chosen, kMaxAgendaBytes);
  if (!file) return fail(chosen_file_failure("inspect", *chosen, file.error()));
  // The limit is passed again because the file can grow after it was opened and checked.
  auto read = base::read_whole(*file, kMaxAgendaBytes);
  if (!read) return fail(chosen_file_failure("read", *chosen, read.error()));
  const std::string text = std::move(*read);
  if (!base::is_valid_utf8(text))
    return fail(uncoded, fmt::format("read {}: stream did not contain valid UTF-8", chosen->string()));
  if (text.find('\0') != std::string::npos)
    return fail(uncoded, fmt::format("read {}: the text holds a NUL byte", chosen->string()));
  if (!has_items(text)) return fail(refusal(kNoAgendaInFile, "agenda_empty"));
  const Folder folder = services.folder();
  const auto path = agenda_path(folder, key);
  // The key is known not to be blank by now, so a missing data folder is the only cause left.
  if (!path) return fail(refusal(kNoDataDirectory, "agenda_no_data_folder"));
  // Locked only now, so an open dialog or a slow read does not hold up saves. The check for an
  // existing agenda and the write must share this lock, or an import could replace an agenda saved
  // in between.
  auto held = TRY(save_lock().lock());
  std::error_code error;
  const auto existing = std::filesystem::status(*path, error);
  if (!error && std::filesystem::exists(existing)) return fail(refusal(kAlreadyHasAgenda, "agenda_exists"));
  TRY(write_agenda(*path, text));
  return state_reply(services, key);
}

Result<CommandValue> delete_agenda(Services& services, const CommandCall& call) {
  const std::string raw_key = TRY(Args(call).string("eventKey"));
  const std::string key(base::trim(raw_key));
  if (key.empty()) return fail(refusal(kFromCalendar, "agenda_needs_calendar_meeting"));
  if (const auto path = agenda_path(services.folder(), key)) {
    std::error_code error;
    // Removing a file that does not exist sets no error, so deleting twice succeeds and answers
    // with the same state.
    std::filesystem::remove(*path, error);
    if (error) return fail(uncoded, "delete the agenda: " + error_text(error));
  }
  return state_reply(services, key);
}

}  // namespace

Result<void> install_agenda_commands(command::Registrar& registrar, Services& services) {
  // These names repeat those of kCommands in commands.h; adding or renaming a command means
  // changing both.
  return command::install(registrar, services,
                          {{"agenda_state", agenda_state},
                           {"editable_agenda", editable_agenda},
                           {"agenda_draft", agenda_draft},
                           {"save_agenda", save_agenda},
                           {"open_agenda", open_agenda},
                           {"choose_agenda", choose_agenda},
                           {"delete_agenda", delete_agenda}});
}

}  // namespace corvalune::agenda
