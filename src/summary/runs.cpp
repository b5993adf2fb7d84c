/*
 * Writes saved summaries and titles for recordings on worker threads: right after a recording
 * ends, on request for one recording, or by a backlog pass over stored ones. Each run takes the
 * generation lock, decides from the store whether there is work, lets a template be chosen, and
 * hands the transcript lines to the writer. Results go to the store; progress and failures go to
 * an in-memory status list, and a revision count plus a shell event tell the page to read again.
 * Memory enrichment follows an end-of-recording run on a thread of its own, and follows the
 * summaries in the backlog. A shared stop flag is tested before threads start, between recordings
 * and before model requests, so it must be set before the threads are joined.
 */
#include "summary/runs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/text.h"
#include "language_model/bridge.h"
#include "language_model/client.h"
#include "language_model/texts.h"
#include "platform/heap.h"
#include "shell/shell.h"
#include "store/enrichment_queue.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "store/titles_labels.h"
#include "summary/saved_edits.h"
#include "summary/template_store.h"

namespace corvalune::summary {
namespace {

// The most ids one sweep query returns. The model's state is looked at again between batches, so a
// larger batch also means fewer such looks.
constexpr std::int64_t kSweepBatch = 8;
// Recordings in a row whose every window failed before the enrichment catch-up stops for this start.
constexpr std::size_t kNothingUsableInARow = 3;

void log_line(const std::string& line) {
  std::fprintf(stderr, "[corvalune] %s\n", line.c_str());
}

// Stricter than model_ready(): a model that is still loading counts as not ready here, so a
// backlog phase ends instead of waiting for it.
bool model_not_ready(const language_model::LanguageModelStatus& status) {
  return status.loading || status.download_required || status.local_only_required || status.repair_required ||
         status.runtime_required;
}

// The next candidates after `after`, lowest id first: finished recordings with a transcript whose summary
// is missing or outdated and that the user has not edited.
Result<std::vector<std::int64_t>> sweep(store::StoreHandle& store, std::int64_t after) {
  auto db = TRY(store.connection());
  // The comparison with ?3 is strict and the order is by id, so passing the last id handled gives
  // the next page without repeats. Only a NULL summary counts as missing; a stored blank one is
  // picked again only when its version is older.
  auto query = db->prepare(
      "SELECT s.id FROM sessions s WHERE s.id > ?3 AND (s.summary IS NULL OR s.summary_version < ?2) "
      "AND s.ended_at IS NOT NULL AND EXISTS(SELECT 1 FROM utterances u WHERE u.session_id = s.id) "
      "AND NOT EXISTS(SELECT 1 FROM meeting_summary_edits e WHERE e.session_id = s.id) ORDER BY s.id LIMIT ?1");
  if (!query) return fail(uncoded, "prepare a summary sweep: " + query.error().text());
  // Values go to the parameters by number, not by their place in the text: ?1 is the limit, ?2 the
  // version and ?3 the id to start after.
  if (auto bound = query->bind_all(kSweepBatch, kSummaryVersion, after); !bound)
    return fail(uncoded, "sweep for summaries: " + bound.error().text());
  std::vector<std::int64_t> ids;
  while (true) {
    auto stepped = query->step();
    if (!stepped) return fail(uncoded, "collect a summary sweep: " + stepped.error().text());
    if (!*stepped) break;
    ids.push_back(query->column_int64(0));
  }
  return ids;
}

// The model the enrichment's runs go to, as a recording that failed with it remembers it.
std::string model_identity(const language_model::LanguageModelStatus& status) {
  // Releasing waiting recordings and settling finished ones both use this text, so they have to
  // build it in the same way for a change of provider or model to be noticed.
  return status.provider + ":" + status.model;
}

std::int64_t unix_now() {
  return base::clock().unix_seconds();
}

// Counts the words of a recording's non-blank utterances without loading its lines as a job. The
// inner lambda lets every database error leave through one place, where it gets the same prefix.
Result<std::size_t> measure(store::StoreHandle& store, std::int64_t recording_id) {
  auto db = TRY(store.connection());
  auto measured = [&]() -> Result<std::size_t> {
    auto query = TRY(db->prepare("SELECT text FROM utterances WHERE session_id = ?1 AND TRIM(text) <> ''"));
    TRY(query.bind(1, recording_id));
    std::size_t words = 0;
    while (TRY(query.step())) words += count_words(query.column_text(0));
    return words;
  }();
  if (!measured) return fail(uncoded, "measure a recording: " + measured.error().text());
  return measured;
}

}  // namespace

// An empty optional means there is nothing to do, not that something failed: the summary was
// edited, is already current, or the transcript has too few words. Callers treat that as success
// and must not expect a summary to exist afterwards.
Result<std::optional<SummaryJob>> load_summary_job(store::StoreHandle& store, std::int64_t recording_id, bool force) {
  const SavedSummary saved = TRY(saved_summary(store, recording_id));
  if (saved.edited) return std::nullopt;  // a summary the user edited is never rewritten here
  std::int64_t version = 0;
  {
    // The inner block ends the use of this connection before the store is read again below.
    auto db = TRY(store.connection());
    auto read = [&]() -> Result<std::optional<std::int64_t>> {
      auto query = TRY(db->prepare("SELECT summary_version FROM sessions WHERE id = ?1"));
      TRY(query.bind(1, recording_id));
      // No row is kept apart from a database error, so a deleted recording gets its own message
      // below.
      if (!TRY(query.step())) return std::nullopt;
      return std::optional(query.column_int64(0));
    }();
    if (!read) return fail(uncoded, "read a recording summary version: " + read.error().text());
    if (!*read) return fail(uncoded, store::titles_labels_text::recording_gone(recording_id));
    version = **read;
  }
  const auto stored = TRY(load_summary(store, recording_id));
  // Both a current version and a stored text are needed to skip the work. A blank stored text is
  // enough when force is false; with force it is written again, while a current text that is not
  // blank is left alone either way.
  if (version >= kSummaryVersion && stored && !(force && base::is_blank(*stored))) return std::nullopt;
  SummaryJob job{TRY(read_transcript_lines(store, recording_id))};
  std::size_t words = 0;
  for (const auto& line : job.lines) words += count_words(line.text);
  // Exactly kMinimumWords is enough; one word fewer means no job. The count is the sum over all
  // lines, so many short lines can reach it together.
  if (words < kMinimumWords) return std::nullopt;
  return job;
}

Summaries::Summaries(Services services)
    : services_(std::move(services)),
      generation_gate_("lock saved summary generation: " + std::string(base::kPoisonedLock)) {
  // The writers may ask the model several times in one run. Testing the flag before each request
  // makes a stopped run end at its next request. The lambda holds this, which is one reason the
  // object cannot be copied.
  generate = [this](const language_model::ModelClient& client, const std::string& id,
                    const language_model::ModelPrompt& prompt) {
    if (stopping_.load(std::memory_order_acquire)) return language_model::ModelOutcome::cancelled();
    return language_model::generate(client, id, prompt);
  };
}

// Thread bodies capture this and use the members, so they must have ended before any member is
// destroyed.
Summaries::~Summaries() {
  stop();
}

// The flag has to come first: it makes spawn refuse new work and ends the backlog loops. Joining
// before setting it would wait for the whole backlog.
void Summaries::stop() {
  stopping_.store(true, std::memory_order_release);
  workers_.stop_and_join();
}

// The deadline is on the steady clock, so a change of the system time neither shortens nor extends
// the wait.
bool Summaries::wait_idle(std::chrono::milliseconds limit) {
  return workers_.wait_finished(std::chrono::steady_clock::now() + limit);
}

// The one way work gets onto a thread here. Refused work is dropped without an error, so a caller
// that set a flag or status beforehand cannot count on the body to clear it.
void Summaries::spawn(std::string name, std::function<void()> body) {
  if (stopping_.load(std::memory_order_acquire)) return;
  // Each run reads a whole transcript and builds prompts from it; what it freed goes back to the system
  // as it ends, since the next run may be hours away.
  base::ignore_failure(workers_.spawn(std::move(name),
                                      [body = std::move(body)](std::stop_token) {
                                        body();
                                        platform::return_free_heap();
                                      }),
                       "refused at stop or when no thread can be had; the backlog picks the recording up later");
}

void Summaries::emit_recording_summary(std::int64_t recording_id) {
  // Told after what it tells of was written.
  view_changed();
  if (!services_.shell.has()) return;
  base::ignore_failure(services_.shell().emit(kRecordingSummaryEvent, std::to_string(recording_id), "main"),
                       "a page that is gone reads the summary when it opens");
}

// An empty result means there is no problem to show, not that a model can answer: it also covers a
// model still being checked or loading. Use model_ready() to decide whether to start work.
std::optional<std::string> Summaries::model_problem() const {
  auto bridge = services_.language_model.get();
  if (!bridge) return std::string(kNoModelText);
  // Tested before the status, so a user who turned the model off reads that rather than being told
  // to choose one.
  if (bridge->provider() == language_model::LocalProvider::off) return std::string(language_model::kOffText);
  const auto status = bridge->status();
  // Still being checked (start-up), answering, or on its way: nothing to tell yet.
  if (status.runtime_state == language_model::RuntimeState::checking || status.available || status.loading)
    return std::nullopt;
  return std::string(kNoModelText);
}

// A model still being checked is not ready here, although model_problem() reports nothing for it.
bool Summaries::model_ready() const {
  auto bridge = services_.language_model.get();
  if (!bridge || bridge->provider() == language_model::LocalProvider::off) return false;
  const auto status = bridge->status();
  return status.available || status.loading;
}

// Chooses the text the page shows. If a request failed because the model was turned off, the page
// gets the text for a model that is off rather than the request's error; the run's own message is
// shown only when the model has no problem.
void Summaries::record_failure(std::int64_t recording_id, const SummaryError& error) {
  // A recording too short to summarize stays so with any model.
  const bool too_short = error.is(SummaryRefusal::too_short);
  const std::string shown = too_short ? error.message() : model_problem().value_or(error.message());
  set_recording_status(recording_id, RecordingStatus{RecordingStatus::Kind::failed, shown, too_short});
}

void Summaries::start_recording_summary(std::int64_t recording_id) {
  spawn("summary", [this, recording_id] { end_of_recording(recording_id); });
}

// Runs on the summary thread. The status is set to running and announced before the work, then
// cleared on success or replaced by the failure, so the entry does not stay at running after the
// run.
void Summaries::end_of_recording(std::int64_t recording_id) {
  set_recording_status(recording_id, RecordingStatus{});
  emit_recording_summary(recording_id);
  auto summarized = summarize_recording(recording_id);
  if (summarized) {
    set_recording_status(recording_id, std::nullopt);
  } else {
    // Kept for the page until a later run succeeds, so the summary does not read as queued for ever.
    log_line(fmt::format("summarizing recording {} failed: {}", recording_id, summarized.error().text()));
    // A recording with too few words does not come through here: summarize_recording returns
    // success for it, and only a regeneration reports it as an error.
    record_failure(recording_id, summarized.error());
    emit_recording_summary(recording_id);
  }
  // The transcript is worth remembering whether or not its summary could be written.
  start_enrichment(recording_id);
}

// Uses a separate thread, so the summary's thread can end and give back its memory without waiting
// for the enrichment.
void Summaries::start_enrichment(std::int64_t recording_id) {
  if (!services_.enrich_recording) return;
  spawn("memory-enrichment", [this, recording_id] {
    // A stop may have come between the start of the thread and this point.
    if (stopping_.load(std::memory_order_acquire)) return;
    if (auto enriched = services_.enrich_recording(recording_id); !enriched)
      log_line(
          fmt::format("enriching recording {} memory failed: {}", recording_id, enriched.error().text()));
  });
}

// Success also covers a recording that needed no summary, so a caller that must know whether one
// exists has to load it afterwards, as the backlog does.
Result<void> Summaries::summarize_recording(std::int64_t recording_id) {
  auto store = TRY(store::require_open(services_.store, store::kNotOpen));
  // Taken before the job is loaded. A run that waited here then sees what the previous holder
  // stored and finds nothing to do, instead of writing the same summary twice.
  auto held = TRY(lock_generation());
  auto job = TRY(load_summary_job(*store, recording_id, false));
  if (!job) return ok();
  auto bridge = services_.language_model.get();
  if (!bridge) return fail(uncoded, "The language model is not available.");
  const language_model::ModelClient client{bridge, language_model::kConsumerSummaryClosing, false};
  // From here on the consumer is preloaded, so each way out below has to release it first; that is
  // why the next two results are tested by hand rather than with TRY.
  TRY(language_model::preload_consumer(client));
  // Choosing a template is given the client and generation too, so it belongs between preload and
  // release.
  auto choice = summary_templates::choose_for_recording(*store, recording_id, std::nullopt, job->lines,
                                                        {client, generate});
  if (!choice) {
    language_model::release_consumer(client);
    return fail(choice.error());
  }
  auto written = write_summary_and_title(job->lines, client, generate, context_tokens, *store, recording_id,
                                         choice->chosen);
  // Released before the result is looked at, so success and failure share this one call.
  language_model::release_consumer(client);
  if (!written) return fail(written.error());
  // Nothing written is a failure with its reason: taken for success, the recording would read as queued
  // for ever while nothing is left to wait for.
  if (*written == Written::nothing) return fail(uncoded, std::string(kNothingUsableText));
  emit_recording_summary(recording_id);
  return ok();
}

// The first failure ends the run and is returned instead of the list. With three recordings where
// the second fails, the first is stored and announced, the third is not tried, and the caller gets
// the error.
Result<std::vector<std::int64_t>> Summaries::prepare_summaries(const std::vector<std::int64_t>& recordings,
                                                                const summary_final::GenerateFn& generate_with,
                                                                const summary_final::ContextFn& context) {
  auto store = TRY(store::require_open(services_.store, store::kNotOpen));
  // Held for the whole list, so other summary runs wait until the last recording is done.
  auto held = TRY(lock_generation());
  // The caller's generation decides which model answers; the client only names the consumer.
  const language_model::ModelClient client{services_.language_model.get(), language_model::kConsumerDiscover, false};
  std::vector<std::int64_t> prepared;
  auto prepare = [&]() -> Result<void> {
    for (std::int64_t recording : recordings) {
      auto job = TRY(load_summary_job(*store, recording, false));
      // A recording that already has its summary is passed over and is not in the returned list,
      // which names only those written in this run.
      if (!job) continue;
      auto choice = TRY(summary_templates::choose_for_recording(*store, recording, std::nullopt, job->lines,
                                                                {client, generate_with}));
      TRY(write_summary_and_title(job->lines, client, generate_with, context, *store, recording, choice.chosen));
      // The writer's answer that it wrote nothing is no failure here, so the stored text decides:
      // only a summary that is not blank counts as prepared.
      const auto saved = TRY(load_summary(*store, recording));
      if (saved && !base::is_blank(*saved)) prepared.push_back(recording);
    }
    return ok();
  };
  auto done = prepare();
  // Comes before the failure is returned, because the summaries written so far are already stored.
  for (std::int64_t recording : prepared) emit_recording_summary(recording);
  if (!done) return fail(done.error());
  return prepared;
}

// Returns at once; the outcome reaches the page through the status and the event. True means the
// request was accepted, not that a summary was written.
bool Summaries::start_regeneration(std::int64_t recording_id) {
  if (read_recording_status(recording_id).running) return false;
  // Marked before the thread starts, so a view read right after the command shows it.
  set_recording_status(recording_id, RecordingStatus{});
  spawn("summary-regenerate", [this, recording_id] {
    auto regenerated = regenerate_recording(recording_id);
    if (regenerated) {
      set_recording_status(recording_id, std::nullopt);
    } else {
      record_failure(recording_id, regenerated.error());
    }
    // Sent after both branches have set the final status, so a page that reads on this event no
    // longer sees the run as running.
    emit_recording_summary(recording_id);
  });
  return true;
}

// Skips load_summary_job on purpose of the request: a current summary is written again. An edited
// summary and a transcript with too few words are errors here, where the automatic run passes over
// both quietly.
Result<void, SummaryError> Summaries::regenerate_recording(std::int64_t recording_id) {
  auto store = TRY(store::require_open(services_.store, store::kNotOpen));
  auto held = TRY(lock_generation());
  // Checked under the lock, so an edit saved while this run waited for its turn is still
  // respected.
  TRY(check_not_edited(*store, recording_id));
  const std::vector<TranscriptLine> lines = TRY(read_transcript_lines(*store, recording_id));
  std::size_t words = 0;
  for (const auto& line : lines) words += count_words(line.text);
  // Carries its own code, which record_failure uses to mark the failure as lasting.
  if (words < kMinimumWords) return fail(SummaryRefusal::too_short, std::string(kTooShortText));
  auto bridge = services_.language_model.get();
  if (!bridge) return fail(uncoded, "The language model is not available.");
  const language_model::ModelClient client{bridge, language_model::kConsumerSummaryClosing, false};
  TRY(language_model::preload_consumer(client));
  auto choice = summary_templates::choose_for_recording(*store, recording_id, std::nullopt, lines, {client, generate});
  if (!choice) {
    language_model::release_consumer(client);
    return fail(choice.error());
  }
  auto written = write_summary_and_title(lines, client, generate, context_tokens, *store, recording_id, choice->chosen);
  // As in the automatic run, the release comes before the result is tested, so no path leaves the
  // consumer held.
  language_model::release_consumer(client);
  if (!written) return fail(written.error());
  if (*written == Written::nothing) return fail(uncoded, std::string(kNothingUsableText));
  return ok();
}

void Summaries::start_summary_backlog() {
  // The exchange sets the flag and returns its old value in one step. Of two simultaneous callers,
  // one reads false and starts the worker, the other reads true and returns.
  if (backlog_running_.exchange(true, std::memory_order_acq_rel)) return;
  spawn("summary-backlog", [this] {
    const BacklogReport report = summarize_backlog();
    if (report.failed > 0) {
      log_line(fmt::format("summarizing saved recordings: {} failed and stay in the backlog", report.failed));
    }
    // Cleared only after both phases, so a start requested during the enrichment is dropped as
    // well, not queued.
    backlog_running_.store(false, std::memory_order_release);
  });
  // A stopped set of summaries starts no thread.
  if (stopping_.load(std::memory_order_acquire)) backlog_running_.store(false, std::memory_order_release);
}

// The phases are independent: the enrichment is tried even when the summaries ended early, and it
// looks at the store, the capture and the model for itself.
BacklogReport Summaries::summarize_backlog() {
  BacklogReport report;
  summary_phase(report);
  enrichment_phase();
  return report;
}

// Works through the queue one recording at a time on the backlog's thread. Errors from the store
// end the phase quietly; the report covers summaries only.
void Summaries::enrichment_phase() {
  if (!services_.enrich_recording) return;
  auto opened = store::require_open(services_.store, store::kNotOpen);
  if (!opened) return;
  // A reference into what opened holds, so opened has to stay alive until the phase ends.
  store::StoreHandle& store = **opened;
  {
    auto bridge = services_.language_model.get();
    if (!bridge) return;
    // Recordings that failed with another model, or whose back-off is over, are read again.
    if (!store::release_waiting_enrichment(store, model_identity(bridge->status()), unix_now())) return;
  }
  std::size_t nothing_usable = 0;
  while (!stopping_.load(std::memory_order_acquire)) {
    if (services_.capture_listening && services_.capture_listening()) return;
    // Fetched again on each turn, so a model that was changed or removed during the last recording
    // is noticed before the next one.
    auto bridge = services_.language_model.get();
    if (!bridge) return;
    const auto status = bridge->status();
    if (model_not_ready(status)) return;
    const std::string model = model_identity(status);
    auto next = store::next_due_for_enrichment(store);
    if (!next || !*next) return;
    // What is picked has to be settled before the loop goes round; otherwise the queue could offer
    // the same recording again.
    const store::QueuedRecording picked = **next;
    // A recording read to its end elsewhere (after its own summary) leaves the queue without a model call.
    auto before = store::enrichment_progress(store, picked.id);
    if (!before) return;
    if (before->settled()) {
      if (!store::settle_enrichment(store, picked, *before, model, unix_now())) return;
      continue;
    }
    auto enriched = services_.enrich_recording(picked.id);
    // Progress is read and settled even when the run failed, before its error is looked at, so the
    // queue records the attempt. The model named is the one read before the run started.
    auto after = store::enrichment_progress(store, picked.id);
    if (!after || !store::settle_enrichment(store, picked, *after, model, unix_now())) return;
    if (!enriched) {
      log_line(fmt::format("enriching recording {} memory failed: {}", picked.id, enriched.error().text()));
      return;
    }
    // Zero windows means no progress, and another turn could repeat the same work without end.
    if (*enriched == 0) return;
    // A model that answers but never usably would otherwise be asked about every recording of the history
    // in turn: after a few such recordings in a row the rest waits for the next start of the backlog.
    nothing_usable = after->nothing_usable() ? nothing_usable + 1 : 0;
    // A usable recording sets the count back to zero. Outcomes of nothing, nothing, usable,
    // nothing give 1, 2, 0, 1 and the loop goes on; three without anything usable in a row reach
    // the limit.
    if (nothing_usable >= kNothingUsableInARow) {
      log_line(fmt::format("enriching saved recordings: the model gave nothing usable for {} recordings in a row; "
                           "the rest waits",
                           nothing_usable));
      return;
    }
  }
}

// Stops quietly when capture begins or the model is not ready; what is left stays for a later
// backlog run. A failure of one recording is counted and the loop moves on, while a failed sweep
// ends the phase.
void Summaries::summary_phase(BacklogReport& report) {
  auto opened = store::require_open(services_.store, store::kNotOpen);
  if (!opened) {
    log_line("summarizing saved recordings failed: " + opened.error().text());
    return;
  }
  const auto store = std::move(*opened);
  // With no function to ask, the index counts as not ready and no backlog summary is written.
  if (!services_.search_ready || !services_.search_ready()) return;
  // Candidates are paged by id, so recordings that are skipped or fail never hold up the ones after them.
  std::int64_t after = 0;
  while (!stopping_.load(std::memory_order_acquire)) {
    if (services_.capture_listening && services_.capture_listening()) break;
    auto bridge = services_.language_model.get();
    // Tested once per batch, not per recording; a model lost in the middle of a batch shows up as
    // failures of the recordings left in it.
    if (!bridge || model_not_ready(bridge->status())) break;
    auto candidates = sweep(*store, after);
    if (!candidates) {
      log_line("summarizing saved recordings failed: " + candidates.error().text());
      break;
    }
    if (candidates->empty()) break;
    for (std::int64_t id : *candidates) {
      // Moved forward before any of the exits below, so a skipped or failed recording is not swept
      // again in this run. After a batch ending at id 40, the next query asks for ids above 40.
      after = id;
      // Leaves only the inner loop; the outer condition then reads the same flag and ends the
      // phase.
      if (stopping_.load(std::memory_order_acquire)) break;
      if (services_.capture_listening && services_.capture_listening()) return;
      auto words = measure(*store, id);
      if (!words) {
        log_line("summarizing saved recordings failed: " + words.error().text());
        ++report.failed;
        continue;
      }
      // Nothing is stored for a short recording, so it can be a candidate again in the next
      // backlog run.
      if (*words < kMinimumWords) {
        ++report.skipped;
        continue;
      }
      // Takes and gives back the generation lock for each recording, so a regeneration the user
      // asked for can get its turn between two of them.
      if (auto summarized = summarize_recording(id); !summarized) {
        log_line(fmt::format("summarizing recording {} failed: {}", id, summarized.error().text()));
        record_failure(id, summarized.error());
        emit_recording_summary(id);
        ++report.failed;
        continue;
      }
      // An earlier failure no longer stands.
      if (read_recording_status(id).error) {
        set_recording_status(id, std::nullopt);
        emit_recording_summary(id);
      }
      // Read back because success above also covers a run that found nothing to do.
      auto stored = load_summary(*store, id);
      if (!stored) {
        log_line("summarizing saved recordings failed: " + stored.error().text());
        ++report.failed;
        continue;
      }
      if (!*stored) {
        // The run wrote nothing: an empty placeholder keeps the recording from being picked again.
        if (auto placeholder = save_summary(*store, id, "", std::nullopt, summary_templates::kGeneralId); !placeholder) {
          log_line("summarizing saved recordings failed: " + placeholder.error().text());
          ++report.failed;
          continue;
        }
      }
      ++report.summarized;
    }
  }
}

// The lock lasts as long as the returned hold, so callers keep it in a local variable until their
// last write.
Result<base::GateHold> Summaries::lock_generation() {
  return generation_gate_.hold();
}

// Removing the old entry first keeps at most one per recording. The revision is counted after the
// change, so a reader who sees the new number also finds the new status.
void Summaries::set_recording_status(std::int64_t recording_id, std::optional<RecordingStatus> status) {
  statuses_.with_locked([&](auto& entries) {
    std::erase_if(entries, [&](const auto& entry) { return entry.first == recording_id; });
    if (status) entries.emplace_back(recording_id, std::move(*status));
  });
  view_changed();
}

// A recording without an entry gives the defaults: not running and no error. A failed entry gives
// its text and whether it lasts, with running left false.
SummaryStatus Summaries::read_recording_status(std::int64_t recording_id) const {
  auto read = statuses_.with_locked_const([&](const auto& entries) -> SummaryStatus {
    for (const auto& [id, status] : entries) {
      if (id != recording_id) continue;
      if (status.kind == RecordingStatus::Kind::running) return {.running = true, .error = std::nullopt, .error_lasts = false};
      return {.error = status.error, .error_lasts = status.lasting};
    }
    return {};
  });
  return read;
}

}  // namespace corvalune::summary
