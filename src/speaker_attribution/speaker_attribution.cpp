/*
 * A row's own label is settled first, and the meeting page is consulted only for system audio
 * whose label is missing or generic. The page lookup trims the row, then moves a cursor through
 * the page's segments and gives up at the first sign of doubt: a second active page, a second
 * participant or too long a gap. Giving up means returning no name, upon which the row keeps the
 * label it came with.
 */
#include "speaker_attribution/speaker_attribution.h"

#include <algorithm>

#include "base/text.h"
#include "store/speaker_label.h"

namespace corvalune::speaker_attribution {
namespace {

// a - b when a > b, computed without overflow; 0 otherwise.
std::uint64_t distance_after(std::int64_t a, std::int64_t b) {
  // Unsigned subtraction wraps, so the result is right even where the signed difference would not
  // fit.
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b) : 0;
}

struct Candidate {
  std::string participant_id;
  std::optional<std::string> display_name;
};

}  // namespace

std::optional<std::string> default_speaker(std::string_view source, std::optional<std::string> speaker) {
  if (source == "microphone") return std::string("Me");
  return speaker;
}

std::optional<std::string> page_attribution(const MeetContext& context, std::int64_t start_ms,
                                            std::int64_t end_ms) {
  const MeetPage* page = nullptr;
  for (const auto& candidate : context.pages) {
    if (!candidate.context_active) continue;
    if (page) return std::nullopt;  // two pages: no telling which meeting the audio is from
    page = &candidate;
  }
  if (!page) return std::nullopt;

  const std::uint64_t span = distance_after(end_ms, start_ms);
  if (span == 0) return std::nullopt;
  // A 600 ms row loses 150 ms at each end, and rows of 1000 ms or more lose 250 ms. The quarter
  // limit leaves at least half of a short row to check.
  const auto margin = static_cast<std::int64_t>(std::min<std::uint64_t>(span / 4, kMaxEdgeMarginMs));
  const std::int64_t window_start = start_ms + margin;
  const std::int64_t window_end = end_ms - margin;
  if (window_end <= window_start) return std::nullopt;

  std::vector<SpeakerSegment> segments = page->closed;
  // The open segment has no end yet, so it counts only up to the page's latest report. It goes
  // last because the walk below expects the segments in time order.
  if (page->open && page->last_seen_ms && *page->last_seen_ms > page->open->start_ms) {
    segments.push_back(
        {page->open->participant_id, page->open->display_name, page->open->start_ms, *page->last_seen_ms});
  }

  std::int64_t cursor = window_start;
  std::optional<Candidate> candidate;
  bool covered = false;
  for (const auto& segment : segments) {
    if (segment.end_ms <= window_start || segment.start_ms >= window_end) continue;
    // Nobody was seen speaking for a stretch of the row.
    if (distance_after(segment.start_ms, cursor) > static_cast<std::uint64_t>(kGapToleranceMs))
      return std::nullopt;
    // Identifier and name must both agree: two participants sharing a name are still two, and a
    // name that changes within the row also gives no answer.
    if (!candidate) {
      candidate = Candidate{segment.participant_id, segment.display_name};
    } else if (candidate->participant_id != segment.participant_id ||
               candidate->display_name != segment.display_name) {
      return std::nullopt;
    }
    // The cursor never moves back, so overlapping segments cannot undo coverage. With the cursor
    // at 500, a next segment starting at 600 is accepted and one at 601 ends the lookup.
    cursor = std::max(cursor, std::min(segment.end_ms, window_end));
    if (cursor >= window_end) {
      covered = true;
      break;
    }
  }
  if (!covered && distance_after(window_end, cursor) > static_cast<std::uint64_t>(kGapToleranceMs))
    return std::nullopt;
  // A window of 100 ms or less passes the gap test without a single segment, so a candidate is not
  // certain here.
  if (!candidate) return std::nullopt;
  // This is empty when the page knew the participant but no name; the caller then uses its
  // fallback.
  return candidate->display_name;
}

std::optional<std::string> attribute_speaker(const MeetContext* context, std::string_view source,
                                             std::optional<std::string> speaker, std::int64_t start_ms,
                                             std::int64_t end_ms) {
  std::optional<std::string> fallback = default_speaker(source, std::move(speaker));
  if (source != "system") return fallback;
  if (fallback && !store::is_generic_speaker_label(*fallback)) return fallback;
  std::optional<std::string> from_page =
      context ? page_attribution(*context, start_ms, end_ms) : std::nullopt;
  return from_page ? from_page : fallback;
}

}  // namespace corvalune::speaker_attribution
