#pragma once
// Meeting links in event text: checking a dedicated link field, finding the first link of a known
// online-meeting host in free text, and removing such links from text stored with a recording.

#include <optional>
#include <string>
#include <string_view>

namespace corvalune::calendar {

// The parts of a parsed web address that the calendar compares.
struct WebUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, international names in their ASCII form
  std::string path;    // percent-encoded as serialised ("/" at least)
  bool has_credentials = false;
  std::string serialized;
};

// Parses an absolute http or https address by the URL standard's rules for those schemes (host
// lower-cased and converted to ASCII, default port dropped, dot segments resolved, path, query and
// fragment percent-encoded). Other schemes have no host here and give none.
std::optional<WebUrl> parse_web_url(std::string_view text);

// A text meant to be a link (a dedicated field): trimmed of white space and link punctuation, it must be
// an https address with a host and without user name or password; returns its serialised form. The host
// is not checked against the meeting services.
std::optional<std::string> meeting_link(std::string_view text);

// The first link in free text whose host belongs to a known online-meeting service (or the scheduling
// redirect into a Meet call); a bare host is read with "https://" in front, "http://" never qualifies,
// and nothing in a word after another scheme ("javascript:", "data:") does.
std::optional<std::string> find_meeting_link(std::string_view text);

// Whether `link` (already normalised) points at a known meeting host or the scheduling redirect; only
// such links are offered to be opened by "join".
bool is_known_meeting_link(std::string_view link);

// `text` without the words that carry a meeting link or the meeting's own join link; the kept words are
// joined with single spaces.
std::string strip_meeting_links(std::string_view text, const std::optional<std::string>& join_link);

}  // namespace corvalune::calendar
