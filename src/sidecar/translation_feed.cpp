/*
 * Converts live utterances to translation's row type and hands them over in two ways: pushed from
 * an event's outcome, or pulled through the live_rows callback. feed_translation sets up both;
 * while services.translation is unset, offer_to_translation does nothing.
 */
#include "sidecar/translation_feed.h"

#include "sidecar/state.h"
#include "translation/translation.h"

namespace corvalune::sidecar {
namespace {

std::vector<translation::TranscriptRow> to_rows(const std::vector<LiveUtterance>& utterances) {
  std::vector<translation::TranscriptRow> rows;
  rows.reserve(utterances.size());
  for (const LiveUtterance& row : utterances) rows.push_back({row.id, row.source, row.text, row.end_ms});
  return rows;
}

}  // namespace

std::vector<translation::TranscriptRow> translation_rows(CaptureState& state) {
  return to_rows(state.snapshot().utterances);
}

std::vector<translation::TranscriptRow> live_rows(const Services& services) {
  auto state = services.state.get();
  return state ? translation_rows(*state) : std::vector<translation::TranscriptRow>{};
}

void offer_to_translation(Services& services, const EventOutcome& outcome) {
  if (!services.translation) return;
  if (outcome.final_transcript) {
    // Passes the outcome's full list, which can be longer than the rows the state keeps.
    translation::transcript_updated(*services.translation, to_rows(*outcome.final_transcript),
                                    outcome.transcript_source, outcome.translation_revisable_from_ms);
  }
  if (outcome.live_row)
    translation::row_finished(*services.translation, outcome.live_row->id, outcome.live_row->text);
}

void feed_translation(Services& services, translation::Services& translation) {
  services.translation = &translation;
  // The state is looked up on each call, so this may be set before it exists. `services` is held
  // by reference and must outlive the callback.
  translation.live_rows = [&services] { return live_rows(services); };
}

}  // namespace corvalune::sidecar
