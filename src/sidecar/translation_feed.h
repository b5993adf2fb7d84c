#pragma once
// What live translation gets from the capture service bridge: the live rows of the recording state, and
// the text each stored event adds or revises.

#include <vector>

#include "sidecar/event_outcome.h"
#include "translation/manager.h"

namespace corvalune::translation {
struct Services;
}

namespace corvalune::sidecar {

class CaptureState;

// The recording state's live rows as translation reads them, in order.
std::vector<translation::TranscriptRow> translation_rows(CaptureState& state);
// The same from the services; none before the capture state exists.
std::vector<translation::TranscriptRow> live_rows(const Services& services);

// After the event's rows were stored: a live row is one finished row (new, or a revision of a known
// stable id); a transcript update replaces the rows translation follows.
void offer_to_translation(Services& services, const EventOutcome& outcome);

// Joins live translation to the service: fed from its events, reading the recording state's live rows
// (none before the state exists). Before the service starts.
void feed_translation(Services& services, translation::Services& translation);

}  // namespace corvalune::sidecar
