#pragma once
// The speaker a transcript row is given. The microphone is always the user ("Me"). For the meeting's
// audio the capture service's speaker separation often knows only temporary labels (S1, Speaker 2);
// when the meeting runs in a browser page that reports who it shows as speaking, the participant seen
// speaking through the whole row replaces such a label, provided the page's timeline leaves no doubt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::speaker_attribution {

// A stretch during which the page showed one participant speaking, in milliseconds on the recording's
// timeline (the timeline of the rows' start_ms and end_ms).
struct SpeakerSegment {
  std::string participant_id;  // never used as a name
  std::optional<std::string> display_name;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// The participant the page shows as speaking now.
struct OpenSegment {
  std::string participant_id;
  std::optional<std::string> display_name;
  std::int64_t start_ms = 0;
};

// One meeting page as the browser bridge keeps it.
struct MeetPage {
  bool context_active = false;         // the page currently reports its meeting context
  std::vector<SpeakerSegment> closed;  // oldest first
  std::optional<OpenSegment> open;
  std::optional<std::int64_t> last_seen_ms;  // the latest report of the page
};

// The meeting pages that report to the recording in progress.
struct MeetContext {
  std::vector<MeetPage> pages;
};

// Gaps up to this long between the page's segments (and at the row's end) still count as covered.
inline constexpr std::int64_t kGapToleranceMs = 100;
// The most trimmed from each end of a row before its speaker is looked up.
inline constexpr std::int64_t kMaxEdgeMarginMs = 250;

// "Me" for the microphone; otherwise the given speaker, which may be absent or empty.
std::optional<std::string> default_speaker(std::string_view source, std::optional<std::string> speaker);

// The display name of the one participant the page showed speaking during the whole of [start, end]
// (less a margin at each end); none when that is not unambiguous.
std::optional<std::string> page_attribution(const MeetContext& context, std::int64_t start_ms,
                                            std::int64_t end_ms);

// The speaker of a row with the given source and received speaker, with the Meet context of the
// recording in progress (null when there is none or it may not be used). A name from the speaker
// separation wins over the page; a temporary label gives way to the page's name.
std::optional<std::string> attribute_speaker(const MeetContext* context, std::string_view source,
                                             std::optional<std::string> speaker, std::int64_t start_ms,
                                             std::int64_t end_ms);

}  // namespace corvalune::speaker_attribution
