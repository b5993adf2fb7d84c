/*
 * Takes the store slot and the summaries from the shared registry to build Services, then
 * publishes that same object for others to take.
 */
#include "recordings/component.h"

#include "summary/runs.h"

namespace corvalune::recordings {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared) {
  auto [store, summaries] = TRY((shared.take<base::Slot<store::StoreHandle>, summary::Summaries>()));
  // recording_deleted keeps its empty default here.
  return std::unique_ptr<Services>(new Services{.store = store, .summaries = summaries});
}

void provide_services(base::ServiceRegistry& shared, Services& services) {
  shared.provide(services);
}

}  // namespace corvalune::recordings
