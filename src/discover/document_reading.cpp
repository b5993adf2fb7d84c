// The document phase as a list of steps: the opening (ledger read, plan made, plan promoted), then, after
// the transcript research or in its place, the transcript outcome recorded, the budget set, the sections
// read one bounded step at a time with a save after each, and the run ended with the phase's outcome.

#include "discover/document_reading.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/text.h"
#include "discover/documents/document_step.h"
#include "discover/documents/document_texts.h"
#include "discover/words/reply_fields.h"
#include "discover/words/vocabulary.h"
#include "discover/run/run_state.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

std::optional<RunState> transcript_run_state(const std::optional<std::string>& transcript_state) {
  return transcript_state ? run_state_from_text(*transcript_state) : std::nullopt;
}

using Json = nlohmann::json;

bool is_term_character(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0 ||
         (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool lists_meeting_documents(const Ledger& ledger) {
  return std::any_of(ledger.documents.begin(), ledger.documents.end(),
                     [](const LedgerDocument& d) { return d.meeting_id.has_value(); });
}

Json reading_plan_payload(std::string_view question, const Ledger& ledger) {
  Json files = Json::array();
  for (const LedgerDocument& d : ledger.documents) {
    files.push_back({{"id", d.id},
                     {"name", d.name},
                     {"digest", d.digest},
                     {"bytes", d.bytes},
                     {"meeting_id", d.meeting_id ? Json(*d.meeting_id) : Json(nullptr)}});
  }
  return Json{{"question", question}, {"files", std::move(files)}};
}

// The transcript outcomes after which no section is read: the run keeps them.
bool transcripts_stop_reading(const std::optional<std::string>& transcript_state) {
  const auto state = transcript_run_state(transcript_state);
  return state == RunState::clarifying || state == RunState::cancelled || state == RunState::failed;
}

// The phase's counter: after transcript research in the same pass, only what the run's own budget has left.
Result<std::uint32_t> reading_counter_start(const AttachedPass& pass, bool transcripts_researched) {
  if (!transcripts_researched) return 0u;
  const RunView view = TRY(load_run_view(pass.store, pass.run_id));
  const std::uint32_t remaining = view.model_passes >= kRunModelPasses ? 0 : kRunModelPasses - view.model_passes;
  return kDocumentCallBudget - std::min(kDocumentCallBudget, remaining);
}

// "Reading attached files: section n of total" on the run, published to the page.
Result<void> show_reading_progress(const AttachedPass& pass, const Ledger& ledger) {
  const base::Sentence said = base::sentence(kReadingProgress, ledger.cursor + 1, ledger.sections.size());
  const std::string detail = said.text();
  {
    auto db = TRY(pass.store.connection());
    auto update = TRY(db->prepare("UPDATE research_runs SET state='controlling',detail=?2 WHERE id=?1"));
    TRY(update.bind_all(pass.run_id, detail));
    TRY(update.execute());
  }
  // The page translates the progress by its sentence; a view read back later shows the saved words.
  if (auto view = load_run_view(pass.store, pass.run_id); view && pass.emit) {
    view->detail_sentence = said;
    pass.emit(*view);
  }
  return {};
}

Result<RunView> end_document_run(const AttachedPass& pass, std::string_view state, std::string_view detail) {
  return record_state_and_emit(pass.store, pass.run_id, state, detail, pass.emit);
}

// The outcome of a phase that read every section or answered the question.
std::string_view reading_outcome_detail(const Ledger& ledger) {
  if (ledger.unresolved > 0) return kUnresolvedFindingsText;
  if (ledger.findings.empty()) return kNoFindingsText;
  return kFindingsSupportedText;
}

}  // namespace

std::vector<std::string> question_terms(std::string_view question) {
  std::vector<std::string> terms;
  std::u32string piece;
  auto flush = [&] {
    if (piece.size() > 2) terms.push_back(base::lower_case(base::encode_utf8(piece)));
    piece.clear();
  };
  for (char32_t c : base::decode_utf8(question)) {
    if (is_term_character(c)) {
      piece.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  return terms;
}

void rank_sections(std::vector<LedgerSection>& sections, std::span<const std::string> terms) {
  if (terms.empty()) return;
  std::vector<std::pair<std::size_t, LedgerSection>> scored;
  scored.reserve(sections.size());
  for (LedgerSection& section : sections) {
    const std::string text = base::lower_case(section.text);
    const auto count = static_cast<std::size_t>(std::count_if(
        terms.begin(), terms.end(), [&](const std::string& term) { return text.find(term) != std::string::npos; }));
    scored.emplace_back(count, std::move(section));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < scored.size(); ++i) sections[i] = std::move(scored[i].second);
}

Result<void> plan_document_reading(StageClient& model, std::string_view question, Ledger& ledger, std::int64_t run_id,
                                   store::StoreHandle& store, const std::atomic<bool>& cancel_flag,
                                   const MeetingSourcesLoader& meeting_sources) {
  std::uint32_t attempts = 0;
  auto reply = call_document_model(model, kDocumentPlanInstruction, reading_plan_payload(question, ledger), DocumentReplyKind::plan,
                                   nullptr, cancel_flag, kDocumentWindow, &attempts);
  ledger.passes += attempts;
  LedgerPlan plan = std::get<LedgerPlan>(TRY(std::move(reply)));
  const auto mode = plan.mode.value();
  if (!mode) return fail(uncoded, std::string(kInvalidPlanText));
  if (*mode == ReadingMode::targeted) {
    if (ledger.sections.size() < kTargetedSectionMinimum) {
      plan.mode = ReadingMode::full;
    } else {
      rank_sections(ledger.sections, question_terms(question));
    }
  }
  ledger.plan = std::move(plan);
  return check_document_sources(store, run_id, ledger, meeting_sources);
}

Result<bool> open_document_reading(const AttachedPass& pass, const MeetingSourcesLoader& meeting_sources) {
  // 1. The ledger; none (or no documents): transcripts as usual.
  auto read = TRY(read_document_ledger(pass.store, pass.run_id));
  if (!read || read->second.documents.empty()) return true;
  Ledger ledger = std::move(read->second);
  if (ledger.state == LedgerState::invalidated) return fail(uncoded, std::string(kAttachedChangedAskNewText));
  // 2. The plan, made once.
  if (!ledger.plan)
    TRY(plan_document_reading(pass.model, pass.question, ledger, pass.run_id, pass.store, pass.cancel_flag,
                              meeting_sources));
  // 3. Its promotions, checked on every pass: few sections are read in full; meeting documents always
  // come with their transcripts.
  bool promoted = false;
  if (ledger.plan->mode == ReadingMode::targeted && ledger.sections.size() < kTargetedSectionMinimum) {
    ledger.plan->mode = ReadingMode::full;
    promoted = true;
  }
  if (lists_meeting_documents(ledger) && !ledger.plan->transcripts) {
    ledger.plan->transcripts = true;
    promoted = true;
  }
  if (promoted) TRY(check_document_sources(pass.store, pass.run_id, ledger, meeting_sources));
  // 4. Transcripts are researched unless the plan says no or an earlier pass finished them.
  return ledger.plan->transcripts && (!ledger.transcript_state || transcript_run_state(ledger.transcript_state) == RunState::exhausted);
}

Result<RunView> run_document_phase(const AttachedPass& pass, bool transcripts_researched,
                                   const MeetingSourcesLoader& meeting_sources) {
  // 1. The ledger; a run without documents keeps its view.
  auto read = TRY(read_document_ledger(pass.store, pass.run_id));
  if (!read || read->second.documents.empty()) return load_run_view(pass.store, pass.run_id);
  Ledger ledger = std::move(read->second);
  auto save = [&]() { return check_document_sources(pass.store, pass.run_id, ledger, meeting_sources); };

  // 2. The transcript outcome, as it stands when reading starts.
  if (!ledger.transcript_state || transcripts_researched) {
    const RunView view = TRY(load_run_view(pass.store, pass.run_id));
    ledger.transcript_state = std::string(to_text(view.state));
    ledger.transcript_detail = view.detail;
    TRY(save());
  }
  // 3. A transcript research that asked back, was cancelled or failed keeps its end; nothing is read.
  if (ledger.plan && ledger.plan->transcripts && transcripts_stop_reading(ledger.transcript_state)) {
    ledger.state = LedgerState::partial;
    TRY(save());
    return load_run_view(pass.store, pass.run_id);
  }
  // 4. The budget, and the ledger marked as reading.
  std::uint32_t counter = TRY(reading_counter_start(pass, transcripts_researched));
  const std::uint32_t counter_start = counter;
  const bool targeted = ledger.plan && ledger.plan->mode == ReadingMode::targeted;
  ledger.state = LedgerState::reading;
  TRY(save());

  // A failed step or review: the ledger as before it, kept as partial; the run can be continued.
  auto step_failed = [&](const std::string& failure) -> Result<RunView> {
    ledger.state = LedgerState::partial;
    ledger.passes += counter - counter_start;
    TRY(save());
    return end_document_run(pass, to_text(RunState::exhausted), failure);
  };

  // 5. One bounded step at a time, saved after each.
  while (ledger.cursor < ledger.sections.size() && counter <= kLastStepCounter &&
         !pass.cancel_flag.load(std::memory_order_acquire)) {
    TRY(show_reading_progress(pass, ledger));
    DocumentReadContext step{pass.model, pass.question, ledger.sections[ledger.cursor], ledger, counter,
                             pass.cancel_flag};
    if (auto done = read_document_step(step); !done) return step_failed(done.error().text());
    TRY(save());
    if (targeted && !ledger.findings.empty() && ledger.findings.size() <= 4) {
      const Json review{{"question", pass.question}, {"findings", findings_json(ledger.findings)}};
      auto sufficient = check_document_sufficiency(pass.model, review, counter, pass.cancel_flag);
      if (!sufficient) return step_failed(sufficient.error().text());
      if (*sufficient) {
        ledger.state = LedgerState::answered;
        break;
      }
    }
  }

  // 6. The phase's end.
  ledger.passes += counter - counter_start;
  if (pass.cancel_flag.load(std::memory_order_acquire)) {
    ledger.state = LedgerState::partial;
    TRY(save());
    return end_document_run(pass, to_text(RunState::exhausted), kReadingPausedText);
  }
  const bool complete = ledger.cursor >= ledger.sections.size() || ledger.state == LedgerState::answered;
  ledger.state = complete ? LedgerState::complete : LedgerState::partial;
  TRY(save());
  if (!complete) return end_document_run(pass, to_text(RunState::exhausted), kSectionsRemainText);
  const RunState end =
      transcript_run_state(ledger.transcript_state) == RunState::exhausted ? RunState::exhausted : RunState::answered;
  return end_document_run(pass, to_text(end), reading_outcome_detail(ledger));
}

void install_document_reading(AttachedSources& attached, MeetingSourcesLoader meeting_sources) {
  attached.open = [meeting_sources](const AttachedPass& pass) { return open_document_reading(pass, meeting_sources); };
  attached.read = [meeting_sources](const AttachedPass& pass, bool transcripts_researched) {
    return run_document_phase(pass, transcripts_researched, meeting_sources);
  };
}

}  // namespace corvalune::discover
