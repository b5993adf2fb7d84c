// The preparation job's thread: decide which earlier series continues the meeting, describe what was
// discussed there (a Discover run, when the application can run one), collect what was agreed and what
// was left for this meeting (two statement analyses), check that nothing changed meanwhile, save,
// report, and always free the slot. Every model request passes the job's review budget.

#include <algorithm>

#include "base/ignore_failure.h"
#include "base/json.h"
#include "meeting_continuity/judgement.h"
#include "meeting_continuity/manager.h"
#include "meeting_continuity/texts.h"
#include "store/store_handle.h"

namespace corvalune::meeting_continuity {
namespace {

constexpr std::size_t kMostPoints = 3;

constexpr std::string_view kAgreedInstruction =
    "Collect the substantive decisions adopted, the personal commitments made and the explicit postponements "
    "agreed in this earlier meeting. Exclude mere suggestions, requests nobody accepted, factual answers that "
    "do not settle a choice, and trivial meeting procedure. Preserve qualifications and uncertainty. For a "
    "postponement require an explicit decision to return to a named topic, not simply an unanswered question. "
    "Report what was agreed then, never whether a task is unfinished now.";

constexpr std::string_view kDeferredInstruction =
    "Collect only explicit postponements and personal commitments explicitly tied to the next meeting, or named "
    "topics explicitly left to revisit at the next meeting. A generic promise, an unanswered question or a vague "
    "suggestion to decide later is insufficient. Preserve conditions and uncertainty. Do not infer that "
    "anything remains unfinished today.";

struct Outcome {
  std::string status = {};
  std::optional<Previous> previous = {};
  std::optional<std::int64_t> discussion_run = {};
  std::vector<Point> agreed = {};
  std::vector<Point> deferred = {};
  bool partial = false;
};

// Narrows an analysis down to what a briefing shows. An adopted decision and a promised commitment
// count for both lists; a decision in the state "deferred" counts only when the second argument is
// true. A finding of another kind or state is passed over without making the briefing partial.
bool counts(const workflow_analysis::AnalysisFinding& finding, bool deferred) {
  if (finding.kind == "decision") return finding.state == "adopted" || (deferred && finding.state == "deferred");
  return finding.kind == "commitment" && finding.state == "promised";
}

BriefingStatement statement_of(const workflow_analysis::AnalysisFinding& finding) {
  return BriefingStatement{.kind = finding.kind,
                           .status = finding.state,
                           .session_id = finding.session_id,
                           .stable_id = finding.stable_id,
                           .quote = finding.quote};
}

// One run of one job. It keeps references to the job and to the manager's handles, so both must
// outlive it. The budget and the store are members because they are needed after run() returns:
// one for release(), the other for forgetting a saved entry.
class Preparation {
 public:
  Preparation(BriefingManager& manager, JobHandover& job) : handles_(manager.handles()), job_(job) {}

  // The outcome, or the failure's text; cancellation is told apart by the flag.
  Result<BriefingResult> run() {
    if (cancelled()) return fail(uncoded, std::string(kPreparationCancelledText));
    if (!job_.client) return fail(uncoded, std::string(kNoModelText));
    auto gate = discover::make_request_gate(job_.client, job_.cancelled);
    // The gate carries the cancel flag and the budget wraps the gate, so the invitation checks,
    // the search for a continuation, the discussion and both analyses draw on one budget. It is
    // given the job's own start time, not the time at this point.
    budget_ = std::make_shared<BriefingReviewBudget>(gate, job_.started, job_.context_budget, handles_.review_limit);
    base::ignore_failure(budget_->preload(),
                         "a model that did not load ahead loads on the first request, which reports a failure");
    // Set even when the preload failed, so release() still runs; it stays false on the two returns
    // above, where no budget exists yet.
    preloaded_ = true;
    store_ = handles_.store ? handles_.store() : nullptr;
    if (!store_ || !store_->is_open())
      return fail(store::unavailable_text(store_ ? store_->failure().value_or("") : ""));
    if (cancelled()) return fail(uncoded, std::string(kPreparationCancelledText));
    std::optional<ContinuityGroup> continuation;
    // Without earlier groups the model is not asked anything: continuation stays empty and the
    // outcome is unconfirmed with no previous meeting.
    if (!job_.groups.empty()) {
      const InvitationFlags flags = TRY(invitation_checks(*budget_, job_.meeting, job_.agenda));
      continuation = TRY(find_continuation(
          *budget_, JudgementInput{job_.meeting, job_.groups, job_.agenda, flags, job_.cancelled}));
    }
    Outcome outcome = continuation ? TRY(prepare_ready(*continuation)) : unconfirmed();
    return save(outcome);
  }

  void release() {
    if (preloaded_ && budget_) budget_->release();
  }

  bool cancelled() const { return job_.cancelled->load(); }
  std::shared_ptr<store::StoreHandle> store() const { return store_; }

 private:
  // No group was confirmed as the earlier series. The first group is still named as the previous
  // meeting, but no points are collected and no discussion runs. run() saves this outcome just
  // like a ready one.
  Outcome unconfirmed() const {
    Outcome outcome{.status = std::string(kUnconfirmed)};
    if (!job_.groups.empty()) outcome.previous = Previous::of(job_.groups.front());
    return outcome;
  }

  // A failed discussion ends the whole preparation through TRY, while a failed analysis only costs
  // points: the outcome stays ready, is marked partial and goes on to be saved.
  Result<Outcome> prepare_ready(const ContinuityGroup& group) {
    Outcome outcome{.status = std::string(kReady), .previous = Previous::of(group)};
    if (handles_.discussion) {
      const std::string question =
          "Briefly describe the substantive topics discussed in these earlier meeting recordings, with transcript "
          "citations. Report only what was discussed then, not current task status. Write in the interface "
          "language " + job_.language + ".";
      outcome.discussion_run =
          TRY(handles_.discussion(DiscussionRequest{question, group.session_ids, budget_, job_.cancelled}));
    }
    // The analyses ask through the job's budget too; their requests are background work.
    const auto analyse = [&](std::string_view instruction) {
      return workflow_analysis::analyze_meeting(
          *store_, *budget_, handles_.speech_acts,
          workflow_analysis::AnalysisInput{.recordings = group.session_ids,
                                           .request = std::string(instruction),
                                           .kinds = std::nullopt,
                                           .cancel = job_.cancelled});
    };
    auto agreed = analyse(kAgreedInstruction);
    if (!agreed) {
      // Cancellation can make the analysis fail too, so the flag is checked first; otherwise a
      // withdrawn job would pass for a partial briefing here. After any other failure the second
      // analysis is not attempted and both lists stay empty.
      if (cancelled()) return fail(agreed.error());
      outcome.partial = true;
      return outcome;
    }
    // The flag gets its first value from this analysis; the steps after it can set it but never
    // clear it.
    outcome.partial = !agreed->unchecked.empty() || agreed->outcome == workflow_analysis::AnalysisOutcome::unverified;
    for (const auto& finding : agreed->findings) {
      if (outcome.agreed.size() >= kMostPoints) break;
      if (!counts(finding, false)) continue;
      // The quote is looked up in the stored transcript again. A finding whose utterance is gone
      // or no longer contains the quote is left out and makes the briefing partial.
      auto point = load_briefing_sources(*store_, statement_of(finding));
      if (point) outcome.agreed.push_back(std::move(*point));
      else outcome.partial = true;
    }
    auto deferred = analyse(kDeferredInstruction);
    if (!deferred) {
      if (cancelled()) return fail(deferred.error());
      outcome.partial = true;
      return outcome;
    }
    if (!deferred->unchecked.empty()) outcome.partial = true;
    // Counts attempts, not successes. With five findings that count and the second one unreadable,
    // the loop above fills its list from the first, third and fourth, while this one stops after
    // the third and keeps two points.
    std::size_t tried = 0;
    for (const auto& finding : deferred->findings) {
      if (tried >= kMostPoints) break;
      if (!counts(finding, true)) continue;
      ++tried;
      auto point = load_briefing_sources(*store_, statement_of(finding));
      if (point) outcome.deferred.push_back(std::move(*point));
      else outcome.partial = true;
    }
    return outcome;
  }

  // Saves under the job's fingerprint when the inputs are unchanged, then restores what was saved.
  Result<BriefingResult> save(const Outcome& outcome) {
    // The calendar is asked again because the model work takes time: a meeting that left it or
    // changed meanwhile must not get a briefing made from its old details.
    const auto meetings = handles_.meetings ? handles_.meetings() : std::vector<BriefingMeeting>{};
    const auto current = std::find_if(meetings.begin(), meetings.end(),
                                      [&](const BriefingMeeting& meeting) { return meeting.key == job_.meeting.key; });
    if (current == meetings.end() || cancelled()) return fail(uncoded, std::string(kMeetingChangedText));
    const auto candidates = TRY(load_candidates(*store_, *current));
    const std::string agenda = handles_.agenda ? handles_.agenda(current->key) : std::string();
    // Computed from the meeting, candidates and agenda as they are now, with the job's own model
    // identity and language. A value that differs from the job's ends in a failure before anything
    // is written.
    const std::string fingerprint = TRY(briefing_fingerprint(*current, candidates, job_.model_identity, job_.language,
                                                             meeting_purpose_text(*current, agenda)));
    if (fingerprint != job_.fingerprint) return fail(uncoded, std::string(kMeetingChangedText));
    const Saved saved{.status = outcome.status,
                      .previous = outcome.previous,
                      .discussion_run = outcome.discussion_run,
                      .agreed = outcome.agreed,
                      .deferred = outcome.deferred,
                      .partial = outcome.partial};
    TRY(save_briefing(*store_, job_.meeting.key, job_.fingerprint, saved));
    // Restoring, instead of returning the outcome directly, puts the reported briefing through the
    // same source checks as one loaded later. If that fails, prepare_briefing removes the row just
    // written through forget_saved.
    return restore_saved_briefing(*store_, job_.meeting.key, saved);
  }

  const BriefingHandles& handles_;
  JobHandover& job_;
  std::shared_ptr<BriefingReviewBudget> budget_;
  std::shared_ptr<store::StoreHandle> store_;
  bool preloaded_ = false;
};

// A failed preparation leaves nothing saved under its inputs: the next request prepares afresh instead of
// answering the failure for days.
void forget_saved(store::StoreHandle& store, std::string_view key, std::string_view fingerprint) {
  // Both key and fingerprint must match, so a briefing stored for the same meeting under other
  // inputs stays.
  auto db = store.connection();
  if (!db) return;
  auto statement = (*db)->prepare("DELETE FROM meeting_briefings WHERE event_key=?1 AND fingerprint=?2");
  if (!statement || !statement->bind_all(key, fingerprint)) return;
  base::ignore_failure(statement->execute(), "a stale entry is re-checked against its sources when read");
}

}  // namespace

void prepare_briefing(BriefingManager& manager, JobHandover job) {
  Preparation preparation(manager, job);
  Result<BriefingResult> result = fail(uncoded, std::string(kPreparationCancelledText));
  try {
    result = preparation.run();
  } catch (const std::exception&) {
    // An exception becomes an ordinary failure so that the slot is still freed below. The text
    // does not reach the report, which carries only the failed status.
    result = fail(uncoded, std::string(kPreparationCancelledText));
  }
  // Ending: the model let go, the slot freed (only while it still holds this job), then the report.
  preparation.release();
  // The model goes first, so the next job cannot take the slot while this one still holds the
  // model. The slot goes before the report, so a request prompted by the report does not find this
  // job in it.
  manager.finish_job(job.number);
  // A cancelled job ends silently, and a row it had already saved stays in place.
  if (preparation.cancelled()) return;
  const auto& handles = manager.handles();
  const auto meetings = handles.meetings ? handles.meetings() : std::vector<BriefingMeeting>{};
  const bool listed = std::any_of(meetings.begin(), meetings.end(),
                                  [&](const BriefingMeeting& meeting) { return meeting.key == job.meeting.key; });
  if (!listed) return;
  BriefingResult report;
  if (result) {
    report = std::move(*result);
  } else {
    if (auto store = preparation.store(); store && store->is_open()) forget_saved(*store, job.meeting.key, job.fingerprint);
    report = BriefingResult::with_status(job.meeting.key, kFailed);
  }
  // Neither restore_saved_briefing nor with_status sets the stamp, so both kinds of report get the
  // request's stamp here.
  report.context_stamp = job.stamp;
  manager.announce(report, true);
}

}  // namespace corvalune::meeting_continuity
