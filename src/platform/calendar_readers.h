#pragma once
// The calendars of a listing read together, each on a thread of its own within its own limits, so one
// the service is slow for holds neither the others nor the read.

#include <cstdint>
#include <expected>
#include <functional>

#include "platform/calendar_sources.h"
#include "platform/calendar_store.h"

namespace corvalune::platform::calendar_store {

// The events of every calendar `registry` lists, as read_events gives them.
std::expected<Reading, StoreError> read_calendars(Registry& registry, std::int64_t from_ms, std::int64_t to_ms,
                                                  std::int64_t now_ms, std::function<void()> answered_later);

}  // namespace corvalune::platform::calendar_store
