#pragma once
// The document phase of a run whose chat carries sources: the plan step at the start of the run body
// (read everything or look for one fact, and whether the transcripts are researched too), the order of
// the sections, and the loop of bounded reading steps with its call budget and coverage review, saving
// the ledger after every step so reading can pause at any step boundary and resume in a later pass.
//
// Findings are not handed to the transcript research (which runs first); they reach the user through the
// run view's selected context, and the phase's outcome becomes the run's final detail.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/model/model_client.h"
#include "discover/runs.h"
#include "discover/documents/selected_context.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover {

// Fewer sections than this are always read in full.
inline constexpr std::size_t kTargetedSectionMinimum = 9;
// The run's whole model budget, which document reading after transcript research must stay within.
inline constexpr std::uint32_t kRunModelPasses = 44;
// A new step starts only while the phase's counter is at most this.
inline constexpr std::uint32_t kLastStepCounter = 20;

// The question's pieces between non-alphanumeric characters, longer than 2 characters, lower-cased, in
// order with duplicates.
std::vector<std::string> question_terms(std::string_view question);
// Most matching terms first (each term occurrence counted once per section); ties keep their order.
void rank_sections(std::vector<LedgerSection>& sections, std::span<const std::string> terms);

// Asks for the reading plan and stores it in the ledger (saved); targeted reading of 9 or more sections
// reorders them by the question's terms.
Result<void> plan_document_reading(StageClient& model, std::string_view question, Ledger& ledger,
                                   std::int64_t run_id, store::StoreHandle& store,
                                   const std::atomic<bool>& cancel_flag,
                                   const MeetingSourcesLoader& meeting_sources = {});

// The run body's opening: an invalidated ledger fails the run, a missing plan is made, the plan's two
// promotions are saved; whether this pass researches the transcripts.
Result<bool> open_document_reading(const AttachedPass& pass, const MeetingSourcesLoader& meeting_sources = {});

// Reads the sections after (or instead of) the transcript research, saving after each step, and ends
// the run with the phase's state and detail; the run's view.
Result<RunView> run_document_phase(const AttachedPass& pass, bool transcripts_researched,
                                   const MeetingSourcesLoader& meeting_sources = {});

// The run body's hooks for reading a chat's (or a meeting's) sources.
void install_document_reading(AttachedSources& attached, MeetingSourcesLoader meeting_sources = {});

}  // namespace corvalune::discover
