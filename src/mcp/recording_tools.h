#pragma once
// The tools "get_recording" and "get_latest_recording": one finished recording's metadata and, when the
// call asks and the grant allows, its summary, calendar meeting and a transcript page. For clients that
// may not see speaker names, the summary's mentions of the recording's speakers become their aliases.

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mcp/host.h"
#include "mcp/recording_access.h"

namespace corvalune::mcp {

ToolResult<nlohmann::json> tool_get_recording(const Host& host, const AuthorizedGrant& grant,
                                              const nlohmann::json& arguments);
ToolResult<nlohmann::json> tool_get_latest_recording(const Host& host, const AuthorizedGrant& grant,
                                                     const nlohmann::json& arguments);
ToolResult<nlohmann::json> recording_view(const Host& host, const AuthorizedGrant& grant,
                                          const RecordingMeta& recording, const nlohmann::json& arguments);

// `summary` with each speaker's name (and each distinctive word of it) replaced by the speaker's alias.
std::string hide_speaker_names(std::string_view summary, const std::map<std::string, std::string>& aliases);

}  // namespace corvalune::mcp
