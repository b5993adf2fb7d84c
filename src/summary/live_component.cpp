/*
 * Passes both shutdown steps on to the manager, request_stop before stop.
 */
#include "summary/live_component.h"

namespace corvalune::summary {

void request_live_stop(SummaryManager& live) {
  live.request_stop();
}

void stop_live(SummaryManager& live) {
  live.stop();
}

}  // namespace corvalune::summary
