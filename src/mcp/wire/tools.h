#pragma once
// The nine tool names in catalogue order (the order of every tools list) and the scope each one needs.
// Both the server (schemas, argument rules) and the application (scopes, dispatch, audit) read them here.

#include <array>
#include <optional>
#include <string_view>

namespace corvalune::mcp::wire {

inline constexpr std::array<std::string_view, 9> kToolNames = {
    "list_recordings",      "get_recording",        "search_transcripts",
    "get_transcript_range", "get_latest_recording", "list_upcoming_meetings",
    "get_meeting",          "get_corvalune_status", "search_help"};

// The tool the server answers itself; the application never lists it.
inline constexpr std::string_view kSearchHelp = "search_help";

// The catalogue entry spelled exactly like `name` (byte for byte), or none.
constexpr std::optional<std::string_view> catalogue_name(std::string_view name) {
  for (const std::string_view tool : kToolNames) {
    if (tool == name) return tool;
  }
  return std::nullopt;
}

// The scope a tool needs; none for the two open tools and for any name outside the catalogue.
constexpr std::optional<std::string_view> required_scope(std::string_view tool) {
  if (tool == "list_recordings") return "recordings:list";
  if (tool == "get_recording" || tool == "get_latest_recording") return "recordings:read";
  if (tool == "search_transcripts") return "transcripts:search";
  if (tool == "get_transcript_range") return "transcripts:read";
  if (tool == "list_upcoming_meetings") return "meetings:list";
  if (tool == "get_meeting") return "meetings:read";
  return std::nullopt;
}

}  // namespace corvalune::mcp::wire
