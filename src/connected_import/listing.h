#pragma once
// What lets one sync serve services whose tools name their arguments differently: call arguments built
// from each tool's input schema, the paged listing of meetings (cursor or offset), the transcript and start
// time read out of a transcript reply, and the short shape descriptions of the sync log.

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sentence.h"
#include "connected_import/mcp_client.h"
#include "integrations/token_refusal.h"
#include "transcript_import/transcript.h"

namespace corvalune::connected_import {

inline constexpr std::size_t kMostListingPages = 100;

// A sync's failure: the kind a caller acts on beside the failure, whose sentence, when it names the
// source, the page translates by its template.
using SyncError = integrations::oauth::TokenError;

// "<brand> no longer accepts the sign-in. Connect <brand> again.", the refusal of a renewed token.
SyncError no_longer_accepted(std::string_view brand);

std::optional<std::string> declared_argument(const nlohmann::json& schema, std::span<const std::string_view> candidates);
bool accepts_json(const nlohmann::json& property);
std::optional<std::uint64_t> schema_maximum(const nlohmann::json& property);
void add_json_format(const nlohmann::json& schema, nlohmann::json& arguments);
std::optional<nlohmann::json> transcript_arguments(const McpTool& tool, const std::string& meeting_id);
std::optional<transcript_import::ImportedTranscript> transcript_from_records(std::span<const nlohmann::json> records);
std::optional<std::int64_t> start_from_records(std::optional<std::int64_t> meeting_start,
                                               std::span<const nlohmann::json> records);
std::string describe_shape(const nlohmann::json& value, int depth = 0);

// The records of every listed page in order; log lines are appended to `log`. A refused token fails with
// sign_in_again.
Result<std::vector<nlohmann::json>, SyncError> list_meetings(McpConnection& connection, const McpTool& tool,
                                                             std::string_view brand,
                                                             const std::atomic<bool>& stop, std::string& log);

}  // namespace corvalune::connected_import
