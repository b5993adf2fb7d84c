#pragma once
// What live translation gets from the capture service bridge: the live rows of the recording state, and
// the text each stored event adds or revises.

#include <vector>

#include "sidecar/event_outcome.h"
#include "translation/manager.h"

namespace corvalune::sidecar {

class CaptureState;

// The recording state's live rows as translation reads them, in order.
std::vector<translation::TranscriptRow> translation_rows(CaptureState& state);
// The same from the services; none before the capture state exists.
std::vector<translation::TranscriptRow> live_rows(const Services& services);

// After the event's rows were stored: a live row is one finished row (new, or a revision of a known
// stable id); a transcript update replaces the rows translation follows.
void offer_to_translation(Services& services, const EventOutcome& outcome);

}  // namespace corvalune::sidecar
