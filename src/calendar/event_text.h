#pragma once
// Event text clean-up: descriptions (often HTML) to plain text, attendees to participant entries,
// participant addresses out of "mailto:" links, and meeting titles. All of it is text, never markup.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/meeting.h"

namespace corvalune::calendar {

// Trimmed; none when empty; otherwise at most `limit` characters, "…" appended when cut.
std::optional<std::string> truncate_chars(std::string_view text, std::size_t limit);

// A description as plain text of at most 4,000 characters, keeping the lines of paragraphs, headings,
// list items and table rows; none when only white space remains.
std::optional<std::string> clean_event_text(std::string_view text);
inline std::optional<std::string> text_from_html(std::string_view text) {
  return clean_event_text(text);
}

// One attendee as a participant entry; none for an attendee with neither name nor address who is not
// the user (the user without either is "You").
std::optional<CalendarParticipant> participant_entry(std::string_view name, std::string_view address,
                                                     std::string_view response, bool is_self);
inline std::optional<CalendarParticipant> make_participant(std::string_view name, std::string_view address,
                                                           std::string_view response, bool is_self) {
  return participant_entry(name, address, response, is_self);
}

// The e-mail address of a participant's "mailto:" link, or none.
std::optional<std::string> mailto_address(std::string_view url);

// A meeting title: white-space runs collapsed, "Online meeting" when empty, at most 120 characters
// followed by "…".
std::string meeting_title(std::string_view title);

}  // namespace corvalune::calendar
