/*
 * Answers one command by looking the event key up in the list of calendar meetings and handing the
 * meeting it finds to the briefing manager, whose result goes back as JSON. The request carries
 * only a key, so the title, times and attendees come from the calendar's list.
 */
#include "meeting_continuity/commands.h"

#include <algorithm>

#include "command/args.h"
#include "meeting_continuity/manager.h"
#include "meeting_continuity/texts.h"

namespace corvalune::meeting_continuity {
namespace {

using command::CommandCall;
using command::CommandValue;

Result<CommandValue> meeting_briefing(Services& services, const CommandCall& call) {
  const command::Args args(call);
  const std::string key = TRY(args.string("eventKey"));
  const bool retry = TRY(args.boolean("retry"));
  const std::string language = TRY(args.string("language"));
  auto manager = TRY(command::require(services.manager, call, "briefings"));
  // A missing callback gives an empty list, which ends in the same meeting-gone answer as an
  // unknown key.
  const auto meetings = manager->handles().meetings ? manager->handles().meetings() : std::vector<BriefingMeeting>{};
  const auto found =
      std::find_if(meetings.begin(), meetings.end(), [&](const BriefingMeeting& meeting) { return meeting.key == key; });
  if (found == meetings.end()) return fail(uncoded, std::string(kMeetingGoneText));
  // Checked before the manager sees it, because the language enters both the fingerprint and the
  // job.
  if (!valid_language(language)) return fail(uncoded, std::string(kLanguageText));
  return CommandValue{TRY(manager->briefing_for_meeting(*found, retry, language)).to_json()};
}

}  // namespace

Result<void> install_briefing_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services, {{"meeting_briefing", meeting_briefing}});
}

}  // namespace corvalune::meeting_continuity
