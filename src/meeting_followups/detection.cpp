/*
 * Runs detection for one recording: the follow-up phase first, then, when check_intents is set,
 * the workflow phase. That second phase picks the requests due for analysis, has the model analyse
 * the recording for each, and thins the resulting candidates into items. The model work is done
 * before the manager's lock is taken, so the transcript is loaded again afterwards and the
 * generation compared under the lock; a mismatch in either discards the pass. Only then is a copy
 * of the cached state changed and saved. The reminder is told last, once the lock is released.
 */
#include "meeting_followups/detection.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/text.h"
#include "follow_up_reminder/reminder.h"
#include "language_model/bridge.h"
#include "language_model/client.h"
#include "language_model/model.h"
#include "meeting_followups/followup_phase.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::meeting_followups {
namespace {

using workflows::DetectionOutcome;

// Counted in code points by shorten_text, which adds the ellipsis on top, so a shortened title can
// be 81 characters long.
constexpr std::size_t kTitleLimit = 80;
constexpr std::size_t kAnsweredTurnLimit = 240;

// The analysis' model access for one job: background work of the detection's consumer, each request
// registered with the manager so that cancelling pending detection reaches it.
class DetectionModel final : public language_model::Model {
 public:
  DetectionModel(language_model::ModelClient client, workflows::MeetingWorkflows& manager, std::uint64_t generation)
      : client_(std::move(client)), manager_(manager), generation_(generation) {}

  // The id joins the label and the bridge's next number, so two requests with one label stay
  // distinct. When the manager refuses to register the request, the model is not called and the
  // answer is "cancelled". Each accepted begin_model_request is paired with an end_model_request,
  // whatever the answer was.
  language_model::ModelOutcome generate(std::string_view label,
                                        const language_model::ModelPrompt& prompt) override {
    const std::string id = std::string(label) + "-" + std::to_string(client_.bridge->next_request_number());
    if (!manager_.begin_model_request(generation_, id)) return language_model::ModelOutcome::cancelled();
    auto answer = language_model::generate(client_, id, prompt);
    manager_.end_model_request();
    return answer;
  }

 private:
  language_model::ModelClient client_;
  // A reference, so the manager has to outlive this model; workflow_phase keeps the model as a
  // local and takes the manager from its context.
  workflows::MeetingWorkflows& manager_;
  std::uint64_t generation_;
};

struct Candidate {
  std::size_t request = 0;
  workflows::DetectedItem item;
  std::vector<std::size_t> context_turns;  // transcript indexes of the turns it answers
};

std::optional<std::size_t> utterance_index(const std::vector<store::UtteranceRow>& transcript,
                                           std::string_view stable_id) {
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    if (transcript[i].stable_id == stable_id) return i;
  }
  return std::nullopt;
}

// The state remembers a fingerprint under "recording:request:stable id", for example "12:a:u7". A
// missing key or a different fingerprint both count as unseen, so an utterance whose fingerprint
// has changed brings its request back for analysis.
bool unseen(const workflows::WorkflowState& state, std::int64_t recording, const std::string& request,
            const store::UtteranceRow& utterance) {
  auto seen = state.seen.find(std::to_string(recording) + ":" + request + ":" + utterance.stable_id);
  return seen == state.seen.end() || seen->second != workflows::utterance_fingerprint(utterance);
}

std::string evidence_text(const workflow_analysis::AnalysisFinding& finding) {
  std::string text = finding.speaker.value_or("Speaker") + ": \u201c" + finding.quote + "\u201d";
  if (!finding.answers.empty()) {
    const auto& turn = finding.answers.front();
    text += " (answering " + turn.speaker.value_or("Speaker") + ": \u201c" +
            shorten_text(turn.text, kAnsweredTurnLimit) + "\u201d)";
  }
  return text;
}

// coalesce skips NULL only, so a title stored as an empty string is returned empty and does not
// fall back to the calendar title. A recording without a row is an error.
Result<std::string> recording_title(store::StoreHandle& store, std::int64_t recording) {
  auto db = TRY(store.connection());
  auto read = TRY(db->prepare("SELECT coalesce(title,calendar_title,'') FROM sessions WHERE id=?1"));
  TRY(read.bind(1, recording));
  if (!TRY(read.step())) return fail(uncoded, std::string("Query returned no rows"));
  return read.column_text(0);
}

// The workflow phase; completed with the requeue flag after a saved pass or a changed transcript.
DetectionOutcome workflow_phase(const DetectionServices& services, workflows::DetectionContext& context) {
  store::StoreHandle& store = *context.store;
  auto requests = workflows::intent_automations_for_recording(store, context.recording);
  if (!requests) return DetectionOutcome::failure(std::move(requests).error().message());
  if (requests->empty() || context.transcript.empty()) return {};

  // The first utterance some request has not seen decides the pass.
  std::vector<std::size_t> pass;
  // Utterances are the outer loop, so one pass holds just the requests that lack the same earliest
  // utterance. If A has seen u1 and B has not, the pass is {B}, even when A still lacks u2; A gets
  // its turn in a later pass.
  for (const auto& utterance : context.transcript) {
    for (std::size_t r = 0; r < requests->size(); ++r) {
      if (unseen(context.state, context.recording, (*requests)[r].id, utterance)) pass.push_back(r);
    }
    if (!pass.empty()) break;
  }
  // Passes that save ask for another one, and this return is what ends that chain once no request
  // has an unseen utterance.
  if (pass.empty()) return {};

  if (!services.bridge) return DetectionOutcome::failure(std::string(kModelUnavailable));
  const language_model::ModelClient client = language_model::bridge_from_state(services.bridge);
  // From here on the consumer is held, so each way out of the analysis has to call
  // release_consumer, the failure return below included.
  if (!language_model::preload_consumer(client)) return DetectionOutcome::failure(std::string(kModelUnavailable));
  DetectionModel model(client, context.manager, context.generation);

  std::vector<Candidate> candidates;
  std::size_t further = 0;
  bool failed = false;
  for (const std::size_t r : pass) {
    auto analysis = workflow_analysis::analyze_meeting(
        store, model, services.speech_acts,
        workflow_analysis::AnalysisInput{.recordings = {context.recording}, .request = (*requests)[r].instruction});
    if (!analysis) {
      failed = true;
      continue;
    }
    further += analysis->unchecked.size();
    for (const auto& finding : analysis->findings) {
      const auto index = utterance_index(context.transcript, finding.stable_id);
      // A finding needs a place in this transcript, because its suggestion is stored with the
      // utterance's index; one whose stable id is not found is dropped.
      if (!index) continue;
      Candidate candidate{.request = r,
                          .item = {.workflow_id = (*requests)[r].id,
                                   .quote = finding.quote,
                                   .title = shorten_text(finding.quote, kTitleLimit),
                                   .body = evidence_text(finding),
                                   .issue_reference = std::nullopt,
                                   .utterance_index = *index,
                                   .is_comment = false},
                          .context_turns = {}};
      for (const auto& turn : finding.answers) {
        if (auto turn_index = utterance_index(context.transcript, turn.stable_id)) {
          candidate.context_turns.push_back(*turn_index);
        }
      }
      candidates.push_back(std::move(candidate));
    }
  }
  // One failed analysis does not fail the pass. The failure is reported only when the other
  // requests produced neither a candidate nor an unchecked entry.
  if (failed && candidates.empty() && further == 0) {
    language_model::release_consumer(client);
    return DetectionOutcome::failure(std::string(kDetectionFailed));
  }
  // An answer whose question is itself a candidate of the same request leaves only the question.
  std::vector<workflows::DetectedItem> items;
  // With a question at turn 4 and its answer at turn 5, the answer's context_turns hold 4 and only
  // the question is kept. The test runs against all candidates, not just the surviving ones, so an
  // answer at turn 6 to turn 5 goes too. Candidates of different requests, or at the same
  // utterance, do not remove each other.
  for (const auto& candidate : candidates) {
    const bool answers_another = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& other) {
      return &other != &candidate && other.request == candidate.request &&
             other.item.utterance_index != candidate.item.utterance_index &&
             std::find(candidate.context_turns.begin(), candidate.context_turns.end(), other.item.utterance_index) !=
                 candidate.context_turns.end();
    });
    if (!answers_another) items.push_back(candidate.item);
  }
  language_model::release_consumer(client);

  auto again = workflows::load_recording_transcript(store, context.recording);
  if (!again) return DetectionOutcome::failure(again.error().message());
  // The items carry indexes into the old transcript, so nothing is saved; the requeue flag asks
  // for a new pass over the current one.
  if (!transcript_unchanged(context.transcript, *again)) return {DetectionOutcome::Kind::completed, "", true};

  std::vector<workflows::Workflow> analysed;
  for (const std::size_t r : pass) analysed.push_back((*requests)[r]);
  std::vector<follow_up_reminder::Item> fresh;
  std::vector<std::string> open;
  {
    auto locked = context.manager.lock();
    if (!locked) return DetectionOutcome::failure(std::string(workflows::kStorageUnavailable));
    workflows::MeetingWorkflows::Data& data = **locked;
    // The generation may have moved on while the model was working. The results then belong to an
    // outdated run and are dropped without a requeue.
    if (data.generation != context.generation || !data.cached) return {};
    // Changes go to a copy, so an error in the steps before save_state leaves the cached state as
    // it was.
    workflows::WorkflowState copy = *data.cached;
    std::set<std::string> known;
    auto saved = [&]() -> Result<void, workflows::WorkflowError> {
      TRY(workflows::drop_stale_suggestions(copy, store));
      auto title = recording_title(store, context.recording);
      if (!title) return workflows::storage_unavailable();
      // Taken after stale suggestions are dropped and before new ones are added; taken any later,
      // the new ones would count as known and would not be announced.
      known = workflows::suggestion_key_set(copy.suggestions);
      TRY(workflows::add_suggestions(copy, analysed, context.transcript, context.recording, *title, items));
      return workflows::save_state(data, store, std::move(copy));
    }();
    if (!saved) return DetectionOutcome::failure(std::move(saved).error().message());
    // The new suggestions are announced by the reminder panel; those drafted or gone leave it.
    for (auto& item : workflows::filter_known_suggestions(data.cached->suggestions, known)) {
      fresh.push_back({std::move(item.id), std::move(item.workflow_name), std::move(item.providers)});
    }
    open = workflows::open_suggestion_keys(data.cached->suggestions);
  }
  if (services.reminder) {
    services.reminder->schedule(open);
    services.reminder->enqueue(fresh);
  }
  return {DetectionOutcome::Kind::completed, "", true};
}

}  // namespace

// With limit 10, "Send it, then call" is cut to "Send it, t", then back to the space, then loses
// its comma: "Send it…". Text without a space in the cut keeps all `limit` characters.
std::string shorten_text(std::string_view text, std::size_t limit) {
  const std::u32string scalars = base::decode_utf8(text);
  if (scalars.size() <= limit) return std::string(text);
  std::u32string cut = scalars.substr(0, limit);
  if (const std::size_t space = cut.rfind(U' '); space != std::u32string::npos) cut.resize(space);
  while (!cut.empty() && (cut.back() == U',' || cut.back() == U':' || cut.back() == U';')) cut.pop_back();
  return base::encode_utf8(cut) + "\u2026";
}

// Utterances that exist only in `again` are not a change, so a transcript that has merely grown
// still passes, as does an empty `used`.
bool transcript_unchanged(const std::vector<store::UtteranceRow>& used, const std::vector<store::UtteranceRow>& again) {
  // The keys are views into the rows of `again`, which must stay unmodified while the map is in
  // use.
  std::map<std::string_view, std::string> now;
  for (const auto& row : again) now.emplace(row.stable_id, workflows::utterance_fingerprint(row));
  return std::all_of(used.begin(), used.end(), [&](const store::UtteranceRow& row) {
    auto found = now.find(row.stable_id);
    return found != now.end() && found->second == workflows::utterance_fingerprint(row);
  });
}

workflows::DetectionOutcome run_detection(const DetectionServices& services, workflows::DetectionContext& context) {
  // The follow-up phase first; its failure is carried by a completed outcome unless the workflow phase
  // fails as well, whose code then wins.
  std::optional<std::string> followups_failed;
  if (context.run_followups) followups_failed = run_followup_phase(services.bridge, context);
  if (!context.check_intents) {
    if (followups_failed) return {DetectionOutcome::Kind::completed, *followups_failed, false};
    return {};
  }
  DetectionOutcome outcome = workflow_phase(services, context);
  // Only the text is replaced; the requeue flag of the workflow phase is kept, so a follow-up
  // failure does not stop further passes.
  if (outcome.kind == DetectionOutcome::Kind::completed && followups_failed) outcome.text = *followups_failed;
  return outcome;
}

}  // namespace corvalune::meeting_followups
