#pragma once
// The occurrences of a calendar's components in a window: each series expanded by its own rules and
// dates, bounded in steps and time, with the occurrences moved or changed on their own put in place of
// the series' ones.

#include <cstdint>
#include <vector>

#include <libecal/libecal.h>

#include "platform/calendar_occurrences.h"

namespace corvalune::platform::calendar_store {

// Whether an occurrence of `component` overlaps [from_s, to_s).
bool occurs_in_window(ICalComponent* component, ReadContext& context, std::int64_t from_s, std::int64_t to_s);

// The events of `components` (a calendar's, or a text's) expanded into `context.events`: occurrences moved
// or changed on their own replace the series' occurrence at their recurrence id.
void expand_components(const std::vector<ICalComponent*>& components, std::int64_t from, std::int64_t to,
                       ReadContext& context);

}  // namespace corvalune::platform::calendar_store
