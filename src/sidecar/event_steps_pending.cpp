// Placeholder bodies until the live transcript, import events and the common end are written; the
// dispatcher already routes to them.

#include "sidecar/event_outcome.h"

namespace corvalune::sidecar {

void apply_utterance_event(lib::App&, CorvaluneStateRecord&, const EventFields&, const nlohmann::json&,
                           EventOutcome&) {}
void apply_transcript_event(lib::App&, CorvaluneStateRecord&, const EventFields&, const nlohmann::json&,
                            EventOutcome&) {}
void apply_import_event(CorvaluneStateRecord&, const EventFields&, const nlohmann::json&, EventOutcome&) {}
void finish_event(lib::App&, CorvaluneState&, EventOutcome) {}

}  // namespace corvalune::sidecar
