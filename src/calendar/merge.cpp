// Copies of one meeting from several calendars become one meeting: copies that share an identity key
// are grouped (union-find, the smallest copy number as root), the copy from the earliest slot represents
// the group, and a group any connected calendar reports cancelled or declined is dropped everywhere. The
// upcoming list keeps the next kSeriesLimit occurrences of one recurring event.

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "calendar/state.h"

namespace corvalune::calendar {
namespace {

constexpr std::size_t kUpcomingLimit = 100;
constexpr std::size_t kSeriesLimit = 5;
constexpr std::int64_t kPendingMaxAgeMs = 900000;

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];  // path halving
    x = parent[x];
  }
  return x;
}

void unite(std::vector<std::size_t>& parent, std::size_t a, std::size_t b) {
  a = find_root(parent, a);
  b = find_root(parent, b);
  if (a == b) return;
  if (a < b)
    parent[b] = a;
  else
    parent[a] = b;
}

bool earlier_key(const CalendarMeeting& a, const CalendarMeeting& b) {
  return a.start_ms < b.start_ms || (a.start_ms == b.start_ms && a.key < b.key);
}

bool shares_identity(const CalendarMeeting& a, const CalendarMeeting& b) {
  for (const std::string& key : a.identity_keys)
    if (std::find(b.identity_keys.begin(), b.identity_keys.end(), key) != b.identity_keys.end()) return true;
  return false;
}

}  // namespace

std::optional<CalendarMeeting> merged_meeting(const std::vector<const CalendarMeeting*>& group,
                                              const std::unordered_set<std::string>& excluded) {
  if (!excluded.empty()) {
    for (const CalendarMeeting* member : group)
      for (const std::string& key : member->identity_keys)
        if (excluded.contains(key)) return std::nullopt;
  }
  const CalendarMeeting* best = group.front();
  for (const CalendarMeeting* member : group) {
    if (member->slot < best->slot || (member->slot == best->slot && member->key < best->key)) best = member;
  }
  CalendarMeeting merged = *best;
  for (const CalendarMeeting* member : group)
    for (const std::string& key : member->identity_keys)
      if (std::find(merged.identity_keys.begin(), merged.identity_keys.end(), key) ==
          merged.identity_keys.end())
        merged.identity_keys.push_back(key);
  return merged;
}

std::optional<CalendarMeeting> find_meeting_again(const CalendarMeeting& meeting,
                                                  const std::vector<CalendarMeeting>& sorted) {
  for (const CalendarMeeting& candidate : sorted)
    if (candidate.key == meeting.key) return candidate;
  if (meeting.identity_keys.empty()) return std::nullopt;
  for (const CalendarMeeting& candidate : sorted)
    if (candidate.key == meeting.key || shares_identity(meeting, candidate)) return candidate;
  return std::nullopt;
}

void merge_duplicates(CalendarState& state, std::int64_t now_ms) {
  refresh_providers(state);
  std::vector<const CalendarMeeting*> copies;
  std::unordered_set<std::string> excluded;
  for (const CalendarSlot& slot : state.slots) {
    if (!slot.connected) continue;
    for (const CalendarMeeting& event : slot.events) copies.push_back(&event);
    excluded.insert(slot.excluded_keys.begin(), slot.excluded_keys.end());
  }

  std::vector<std::size_t> parent(copies.size());
  std::iota(parent.begin(), parent.end(), 0);
  std::unordered_map<std::string, std::size_t> first_with_key;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    for (const std::string& key : copies[i]->identity_keys) {
      auto [found, inserted] = first_with_key.emplace(key, i);
      if (!inserted) unite(parent, i, found->second);
    }
  }
  std::vector<std::vector<const CalendarMeeting*>> groups;
  std::unordered_map<std::size_t, std::size_t> group_of_root;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const std::size_t root = find_root(parent, i);
    auto [found, inserted] = group_of_root.emplace(root, groups.size());
    if (inserted) groups.emplace_back();
    groups[found->second].push_back(copies[i]);
  }

  // Each merged meeting with the series of its copies.
  std::vector<std::pair<CalendarMeeting, std::vector<std::string>>> listed;
  for (const auto& group : groups) {
    auto merged = merged_meeting(group, excluded);
    if (!merged) continue;
    std::vector<std::string> series;  // each once
    for (const CalendarMeeting* member : group) {
      std::string key = member->series.empty() ? std::string() : std::to_string(member->slot) + ":" + member->series;
      if (std::find(series.begin(), series.end(), key) == series.end()) series.push_back(std::move(key));
    }
    listed.emplace_back(std::move(*merged), std::move(series));
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return earlier_key(a.first, b.first); });
  std::vector<CalendarMeeting> sorted;
  sorted.reserve(listed.size());
  // The list shows the next few occurrences of a recurring event, so that an event repeating every few
  // minutes cannot fill it and push real meetings out. A meeting whose copies belong to several series
  // (a real one sharing an occurrence's link and minute) is shown while any of them has room, so neither
  // a copy of a flooding series nor two such series merged with each other push it out or get past it.
  state.upcoming.clear();
  std::unordered_map<std::string, std::size_t> shown_of_series;
  for (auto& [meeting, series] : listed) {
    bool room = false;
    for (const std::string& key : series)
      if (key.empty() || ++shown_of_series[key] <= kSeriesLimit) room = true;
    if (room && state.upcoming.size() < kUpcomingLimit) state.upcoming.push_back(meeting);
    sorted.push_back(std::move(meeting));
  }

  if (state.pending) {
    const bool snoozed = state.snoozed_until.contains(state.pending->key);
    if (!snoozed && now_ms - state.pending->start_ms > kPendingMaxAgeMs) {
      state.pending.reset();
      state.prompt_in_app = false;
    } else if (auto again = find_meeting_again(*state.pending, sorted)) {
      state.pending = std::move(*again);
    } else {
      state.pending.reset();
      state.prompt_in_app = false;
      state.status = std::string(kPendingGone);
    }
  }
  if (state.scheduled) {
    if (auto again = find_meeting_again(*state.scheduled, sorted)) {
      state.scheduled = std::move(*again);
    } else {
      state.scheduled.reset();
      state.status = std::string(kScheduledGone);
    }
  }
}

}  // namespace corvalune::calendar
