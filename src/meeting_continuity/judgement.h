#pragma once
// Whether an earlier series really continues the upcoming meeting: the two invitation checks that open a
// preparation, the cleaning of invitation and agenda texts, the upcoming-topic text, and the judgement
// over the candidate series (a purpose-conflict check, then host identity or the topic check).

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/model/model_client.h"
#include "meeting_continuity/candidates.h"

namespace corvalune::meeting_continuity {

inline constexpr std::size_t kCleanedLimit = 2000;
inline constexpr std::size_t kEarlierSummaryLimit = 2200;

// Invitation text without joining and scheduling boilerplate, at most 2000 characters.
std::string clean_invitation_text(std::string_view text);
// The title, the cleaned description and the cleaned agenda, one per line.
std::string meeting_purpose_text(const BriefingMeeting& meeting, std::string_view agenda);

struct InvitationFlags {
  bool upcoming_topic = false;
  bool named_title = false;
};

// "continuity-upcoming-topic" then "continuity-named-title", each exactly once.
Result<InvitationFlags> invitation_checks(discover::StageClient& budget, const BriefingMeeting& meeting,
                                          std::string_view agenda);

// The topic stage's request for a series: the earlier object holds the title and description of
// `chosen` (the first member when none is given) and the summaries of every member.
discover::StagePrompt continuity_topic_request(const std::vector<BriefingCandidate>& members,
                                                     std::string_view upcoming,
                                                     const BriefingCandidate* chosen = nullptr);

struct JudgementInput {
  const BriefingMeeting& meeting;
  const std::vector<ContinuityGroup>& groups;
  std::string_view agenda;
  InvitationFlags flags;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

// The first series that continues the meeting, or none.
Result<std::optional<ContinuityGroup>> find_continuation(discover::StageClient& budget, const JudgementInput& input);

}  // namespace corvalune::meeting_continuity
