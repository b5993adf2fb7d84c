/*
 * Detection runs in two halves. The first loads a snapshot of the meeting, lets the model choose
 * excerpts and draft changes from them, and carries accepted changes from pass to pass in a
 * working copy. The second takes the workflows state lock and loads the meeting again inside the
 * write transaction. The generation number and the meeting fingerprint tie the halves together:
 * another generation ends the run quietly with nothing saved, while another fingerprint ends it as
 * a failure. The bookkeeping comes last, so a transcript counts as examined only once its
 * follow-ups are stored.
 */
#include "meeting_followups/followup_phase.h"

#include <algorithm>
#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "meeting_followups/detection.h"
#include "meeting_followups/engine.h"
#include "meeting_followups/meeting.h"
#include "meeting_followups/save.h"
#include "meeting_followups/sources.h"
#include "language_model/bridge.h"
#include "language_model/client.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "summary/store.h"

namespace corvalune::meeting_followups {
namespace {

constexpr std::size_t kExcerptsPerPass = 6;
// The total is tested after each pass, so exactly 100 proposals are kept and the 101st fails the
// whole detection instead of being cut off.
constexpr std::size_t kMaxProposals = 100;
constexpr std::size_t kPinnedTextBytes = 2000;
// Collecting stops once there are more rows than this, so the list can reach six, or more when
// several rows share the last cited start time.
constexpr std::size_t kPinnedEnough = 5;
constexpr std::uint32_t kBuiltInWindow = 20480;
constexpr std::uint32_t kOtherWindow = 8192;

std::string failure() {
  return std::string(kFollowupDetectionFailed);
}

// The page shows only that detection could not finish; why it stopped goes to the diagnostics, where a
// person trying a reply book or a model reads it.
std::string stopped(std::int64_t recording, std::string_view step, const std::string& why) {
  fmt::print(stderr, "[corvalune] follow-up detection of recording {} stopped at {}: {}\n", recording, step,
             why);
  return failure();
}

// The number of leading "#" of a Markdown heading line of level 1 to 6 followed by white space, else 0.
std::size_t heading_level(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  // White space must follow the hashes, which keeps a citation at the start of a line from passing
  // as a heading: "## Next steps" gives 2, "#1200" gives 0. A line of hashes alone, such as "##",
  // still counts and gives 2.
  if (hashes == 0 || hashes > 6) return 0;
  if (hashes < line.size() && !base::is_white_space(static_cast<unsigned char>(line[hashes]))) return 0;
  return hashes;
}

// The whole title has to match after trimming and lower-casing, so "## Next Steps" is accepted but
// "## Next steps for Monday" is not. Lower-casing touches ASCII letters only, which leaves the
// Chinese titles as they are.
bool action_heading(std::string_view line) {
  static constexpr std::string_view kTitles[] = {"actions", "action items", "next steps", "next",
                                                 "follow-ups", "行动项",      "后续事项"};
  const std::size_t level = heading_level(line);
  if (level == 0 || level >= line.size()) return false;
  const std::string_view rest = line.substr(level);
  if (rest.empty() || !base::is_white_space(static_cast<unsigned char>(rest.front()))) return false;
  const std::string title = base::ascii_lower(base::trim(rest));
  return std::find(std::begin(kTitles), std::end(kTitles), title) != std::end(kTitles);
}

// The returned views point into the given text, which must outlive them. Since the loop also runs
// when the position equals the size, "a\n" gives "a" and an empty line, and an empty text gives
// one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return lines;
}

// The model handle of the detection: background work of "workflow-intents", each request registered with
// the manager so that cancelling pending detection reaches it.
ModelHandle detection_handle(const language_model::ModelClient& client, workflows::MeetingWorkflows& manager,
                             std::uint64_t generation, std::uint32_t window) {
  // The manager is captured by reference and has to outlive the handle; the client is captured by
  // copy. The generation goes with each request, so the manager can refuse it, and a refused
  // request is reported as cancelled without reaching the model.
  return ModelHandle{
      .complete =
          [client, &manager, generation](const std::string& consumer, const FollowUpRequest& request) {
            if (!manager.begin_model_request(generation, consumer)) return ModelReply{ModelReply::Kind::cancelled, {}};
            const language_model::ModelPrompt prompt{.system = request.system,
                                                     .user = request.user,
                                                     .output_schema = request.output_schema,
                                                     .max_tokens = request.max_tokens,
                                                     .temperature = static_cast<float>(request.temperature),
                                                     .stream = false,
                                                     .interactive = false};
            auto outcome = language_model::generate(client, consumer, prompt);
            manager.end_model_request();
            using Kind = language_model::ModelOutcome::Kind;
            if (outcome.kind == Kind::completed) return ModelReply{ModelReply::Kind::completed, std::move(outcome.text)};
            if (outcome.kind == Kind::cancelled) return ModelReply{ModelReply::Kind::cancelled, {}};
            return ModelReply{ModelReply::Kind::failed, std::move(outcome.text)};
          },
      .context_window = [window] { return window; }};
}

Result<std::string> stored_title(store::Connection& db, std::int64_t recording) {
  auto read = TRY(db.prepare("SELECT coalesce(title,'') FROM sessions WHERE id=?1"));
  TRY(read.bind(1, recording));
  if (!TRY(read.step())) return fail(uncoded, std::string("Query returned no rows"));
  return read.column_text(0);
}

// Steps 1 to 7: the proposals of the meeting, made without holding a lock.
Result<std::pair<FollowUpContext, ProposalSet>> propose(const std::shared_ptr<language_model::LanguageModelBridge>& bridge,
                                                        workflows::DetectionContext& context) {
  store::StoreHandle& store = *context.store;
  // 1. Model.
  if (!bridge) return fail(uncoded, std::string(kModelUnavailable));
  const language_model::ModelClient client = language_model::bridge_from_state(bridge);
  if (!language_model::preload_consumer(client)) return fail(uncoded, std::string(kModelUnavailable));
  // Built only after the preload succeeded, so each later return releases the consumer exactly
  // once, including the early failures. It refers to the client declared above it, which is
  // destroyed after it.
  struct Release {
    const language_model::ModelClient& client;
    ~Release() { language_model::release_consumer(client); }
  } release{client};
  const std::uint32_t window =
      bridge->provider() == language_model::LocalProvider::built_in ? kBuiltInWindow : kOtherWindow;
  const ModelHandle model = detection_handle(client, context.manager, context.generation, window);

  // 2. Meeting context.
  auto meeting = [&]() -> Result<FollowUpContext> {
    // The connection lives only inside this lambda, so it is not held during the model calls that
    // follow.
    auto db = TRY(store.connection());
    return load_meeting(*db, context.recording);
  }();
  if (!meeting) return fail(uncoded, stopped(context.recording, "the meeting", meeting.error().text()));
  // 3. Summary.
  auto summary = summary::load_summary(store, context.recording);
  // An absent summary is not a failure: it is read as empty text, which cites nothing, and
  // selection then starts without pinned rows.
  if (!summary) return fail(uncoded, stopped(context.recording, "the summary", summary.error().text()));
  // 4. The rows the summary's action section cites come first.
  const auto pinned = action_section_sources(summary->value_or(""), meeting->sources);
  // 5. Source selection.
  auto selected = select_sources(model, kDetectionRequest, *meeting, SelectionMode::keys, pinned);
  if (!selected) return fail(uncoded, stopped(context.recording, "source selection", selected.error().text()));
  // 6. Proposal passes of at most six excerpts, each seeing the proposals of the passes before.
  ProposalSet proposals{.fingerprint = meeting->fingerprint, .create = true};
  // The passes add their proposals to this copy. The snapshot itself stays as loaded, because it
  // is returned and its fingerprint is compared again before saving.
  FollowUpContext working = *meeting;
  // With 14 selected excerpts the passes take 6, 6 and 2. With none the loop does not run, and an
  // empty set of proposals goes on to saving, so the recording is still marked as examined.
  for (std::size_t from = 0; from < selected->size(); from += kExcerptsPerPass) {
    const std::vector<PromptSource> slice(
        selected->begin() + static_cast<std::ptrdiff_t>(from),
        selected->begin() + static_cast<std::ptrdiff_t>(std::min(selected->size(), from + kExcerptsPerPass)));
    auto pass = apply_edit_request(working, slice, kDetectionRequest, true, true, true, model);
    if (!pass) return fail(uncoded, stopped(context.recording, "a proposal pass", pass.error().text()));
    for (const auto& accepted : pass->accepted) {
      const auto& change = accepted.change;
      // Built from the same three values, in the same order, as the binding load_meeting gives to
      // stored detection items, so that pending and stored follow-ups citing the same row can be
      // compared.
      std::optional<std::string> binding;
      if (accepted.verified) {
        const auto& source = accepted.verified->source;
        binding = evidence_fingerprint(source.start_ms, source.text, source.name);
      }
      // The list grows with each entry, so its size makes an unused id: after three known
      // follow-ups the first pending one is "pending:3". These ids serve the later passes only, as
      // the working copy is dropped at the end.
      working.existing.push_back(ExistingFollowUp{.id = "pending:" + std::to_string(working.existing.size()),
                                                  .title = change.title.value_or(""),
                                                  .text = change.text.value_or(""),
                                                  .local_status = "open",
                                                  .owner = change.owner,
                                                  .due = change.due,
                                                  .source_binding = binding});
      proposals.accepted.push_back(accepted);
    }
    proposals.skipped += pass->skipped;
    proposals.unsupported += pass->unsupported;
    // This meeting has too many follow-ups for one pass.
    if (proposals.accepted.size() > kMaxProposals) {
      return fail(uncoded, stopped(context.recording, "the proposals", "more follow-ups than one detection keeps"));
    }
  }
  return std::pair(std::move(*meeting), std::move(proposals));
}

}  // namespace

std::vector<PromptSource> action_section_sources(std::string_view summary, const std::vector<PromptSource>& sources) {
  const auto lines = lines_of(summary);
  // Without an action heading this range stays as it is and the whole summary is searched for
  // citations.
  std::size_t first = 0;
  std::size_t last = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!action_heading(lines[i])) continue;
    first = i + 1;
    for (std::size_t j = first; j < lines.size(); ++j) {
      // The section ends at the next heading of any level, so a "### Later" under "## Action
      // items" closes it too. If no heading follows, it runs to the end of the summary.
      if (heading_level(lines[j]) > 0) {
        last = j;
        break;
      }
    }
    break;
  }
  std::vector<PromptSource> out;
  for (std::size_t i = first; i < last; ++i) {
    const std::string_view line = lines[i];
    // Each "#" is tried on its own and needs at least one digit right after it. For a row with key
    // "T7" that starts at 1200, the text "(#1200)" adds a copy with key "T7:0".
    for (std::size_t at = line.find('#'); at != std::string_view::npos; at = line.find('#', at + 1)) {
      std::size_t end = at + 1;
      while (end < line.size() && base::is_ascii_digit(line[end])) ++end;
      if (end == at + 1) continue;
      std::int64_t start = 0;
      try {
        start = std::stoll(std::string(line.substr(at + 1, end - at - 1)));
      } catch (...) {
        continue;  // too long for a start time
      }
      for (const auto& source : sources) {
        // Several rows can start at the same time, and each one that fits is taken. A row over the
        // byte limit is passed over, not shortened.
        if (source.start_ms != start || source.text.size() > kPinnedTextBytes) continue;
        PromptSource copy = source;
        copy.key += ":0";
        // A row cited twice is kept once, at the place of its first citation.
        if (std::any_of(out.begin(), out.end(), [&](const PromptSource& p) { return p.key == copy.key; })) continue;
        out.push_back(std::move(copy));
      }
      if (out.size() > kPinnedEnough) return out;
    }
  }
  return out;
}

void keep_literal_evidence(ProposalSet& proposals, const FollowUpContext& context) {
  const auto literal = [&](const AcceptedChange& accepted) {
    // A change without a verified action makes no claim about the transcript, so it stays.
    if (!accepted.verified) return true;
    const VerifiedAction& action = *accepted.verified;
    if (!action.evidence || action.evidence->empty() || action.source.text.find(*action.evidence) == std::string::npos) {
      return false;
    }
    // Excerpt keys carry a suffix after the row's key: "T12:0" leads back to row "T12". A key
    // without a colon is used whole.
    const std::string row_key = action.source.key.substr(0, action.source.key.find(':'));
    // The evidence lies within the excerpt and the excerpt within the row, so together the two
    // tests prove that the evidence is a literal part of the row. Start time and speaker name must
    // agree as well.
    return std::any_of(context.sources.begin(), context.sources.end(), [&](const PromptSource& row) {
      return row.key == row_key && row.start_ms == action.source.start_ms && row.name == action.source.name &&
             row.text.find(action.source.text) != std::string::npos;
    });
  };
  const std::size_t before = proposals.accepted.size();
  std::erase_if(proposals.accepted, [&](const AcceptedChange& accepted) { return !literal(accepted); });
  proposals.unsupported += before - proposals.accepted.size();
}

void bound_followups_seen(std::map<std::int64_t, std::string>& seen, std::int64_t recording) {
  // Call this before inserting. A recording already in the map removes nothing, since writing it
  // again does not make the map grow.
  if (seen.size() >= kMaxSeenRecordings && !seen.contains(recording)) seen.erase(seen.begin());
}

std::optional<std::string> run_followup_phase(const std::shared_ptr<language_model::LanguageModelBridge>& bridge,
                                              workflows::DetectionContext& context) {
  auto proposed = propose(bridge, context);
  if (!proposed) return proposed.error().text();
  auto& [meeting, proposals] = *proposed;
  store::StoreHandle& store = *context.store;

  // 8. Saving, under the workflows state lock, then the store's.
  auto saved_state = [&]() -> std::optional<std::optional<std::string>> {
  // The result has two layers: an empty outer value means the settings moved on, an inner text is
  // the failure to report, and an empty inner value means everything was saved.
  auto locked = context.manager.lock();
  if (!locked) return std::string(workflows::kStorageUnavailable);
  workflows::MeetingWorkflows::Data& data = **locked;
  // Tested under the lock, which is then held until the bookkeeping is done, so the generation
  // found here still applies when the state is saved.
  if (data.generation != context.generation || !data.cached) return std::nullopt;
  std::uint64_t created = 0;
  std::uint64_t unchecked = 0;
  std::string title;
  {
    // The connection ends with this block, before save_state, which is handed the store itself.
    // The counts and the title are declared outside because they are needed after it.
    auto db = store.connection();
    if (!db) return stopped(context.recording, "saving", db.error().text());
    store::Connection& connection = **db;
    nlohmann::ordered_json saved;
    // An immediate transaction takes SQLite's write lock at its start, so no other writer can
    // change the meeting between the fingerprint test and the save.
    const auto stored = store::in_immediate_transaction(connection, [&]() -> Result<void> {
      auto fresh = TRY(load_meeting(connection, context.recording));
      if (fresh.fingerprint != meeting.fingerprint) return fail(uncoded, std::string("the meeting changed"));
      keep_literal_evidence(proposals, fresh);
      // Made from the recording and its content: the same unchanged meeting gives the same key on
      // each run, and a changed one gives a new key.
      const std::string key = "meeting-detection:" + std::to_string(context.recording) + ":" + meeting.fingerprint;
      saved = TRY(save_to_workflow_run(connection, context.recording, fresh, proposals, "meeting_detection",
                                       key, nlohmann::json{{"session_id", context.recording}}));
      return ok();
    });
    if (!stored) return stopped(context.recording, "saving", stored.error().text());
    const auto count = [&](const char* name) -> std::uint64_t {
      const auto found = saved.find(name);
      // Only values stored as unsigned numbers are counted; a missing entry or one of another type
      // reads as 0.
      return found != saved.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
    };
    created = count("created");
    unchecked = count("unchecked");
    // 9.3 The recording's stored title, read while the connection is held.
    auto read = stored_title(connection, context.recording);
    if (!read) return std::string(workflows::kStorageUnavailable);
    title = std::move(*read);
  }

  // 9. Bookkeeping: the transcript is examined once per content, and the last detection is shown.
  if (!data.cached) return std::string(workflows::kStorageUnavailable);
  // The changes go into a copy, so a failed save does not leave data.cached half updated by this
  // code.
  workflows::WorkflowState copy = *data.cached;
  bound_followups_seen(copy.followups_seen, context.recording);
  copy.followups_seen[context.recording] = context.transcript_fingerprint;
  copy.last_detection = workflows::FollowupDetection{
      .session_id = context.recording, .title = std::move(title), .created = created, .unchecked = unchecked};
  if (auto saved = workflows::save_state(data, store, std::move(copy)); !saved) return std::move(saved).error().message();
  // Under the same lock as the save: no reader sees the follow-ups saved while the search is still on.
  data.finding_followups = false;
  // This must be an empty inner value. A plain nullopt would read as settings that moved on, and
  // the change would not be announced.
  return std::optional<std::string>{};
  }();
  // Nothing was written when the settings moved on meanwhile.
  if (!saved_state) return std::nullopt;
  if (*saved_state) return *saved_state;
  // Called once the lambda has returned and the state lock is released.
  context.manager.emit_changed();
  return std::nullopt;
}

}  // namespace corvalune::meeting_followups
