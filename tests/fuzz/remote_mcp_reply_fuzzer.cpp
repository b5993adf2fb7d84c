// What a note-taker's MCP server answers and the transcripts it holds: the first byte picks the reader,
// the rest is the input. An event stream is fed in pieces (the second byte sets the piece size) the way
// it arrives; a JSON body goes through the reply and tool-result readers and every record it yields is
// read as a transcript; a text is read as a transcript directly. Every transcript must keep its
// invariants: text never empty, each segment ending after it starts and starting no earlier than the
// previous one ended.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "connected_import/mcp_replies.h"
#include "transcript_import/transcript.h"

namespace {

namespace ci = corvalune::connected_import;
namespace ti = corvalune::transcript_import;

void check(const ti::ImportedTranscript& transcript) {
  std::int64_t previous_end = 0;
  for (const auto& segment : transcript.segments) {
    if (segment.text.empty() || segment.end_ms <= segment.start_ms || segment.start_ms < previous_end) __builtin_trap();
    if (segment.is_self != (segment.speaker == "Me")) __builtin_trap();
    previous_end = segment.end_ms;
  }
}

void read_as_transcript(const nlohmann::json& value) {
  check(value.is_string() ? ti::parse_text(value.get_ref<const std::string&>()) : ti::parse_json(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 4) {
    case 0: {
      const std::size_t piece = 1 + data[1] % 64;
      ci::EventScan scan(3, 4096);
      std::optional<nlohmann::json> reply;
      for (std::size_t at = 0; at < input.size() && !reply; at += piece) {
        auto taken = scan.take(input.substr(at, piece));
        if (!taken) break;
        // Only the event under way is held, never more than its cap.
        if (scan.held_bytes() > 4096) __builtin_trap();
        reply = std::move(*taken);
      }
      if (!reply) reply = scan.finish();
      if (reply) {
        if (!ci::matches_id(*reply, 3)) __builtin_trap();
        if (auto result = ci::evaluate_reply(*reply, "tools/call")) (void)ci::read_tool_result(*result);
      }
      break;
    }
    case 1: {
      auto parsed = ci::parse_remote_json(input);
      if (!parsed) break;
      (void)ci::rpc_error_message(*parsed);
      (void)ci::rpc_error_code(*parsed);
      auto result = ci::evaluate_reply(*parsed, "tools/call");
      if (!result && !result.error().text().starts_with("tools/call: ")) __builtin_trap();
      const auto output = ci::read_tool_result(result ? *result : *parsed);
      for (const auto& text : output.texts)
        if (text.empty()) __builtin_trap();
      for (const auto& record : output.records) read_as_transcript(record);
      break;
    }
    case 2:
      check(ti::parse_text(input));
      break;
    case 3:
      if (auto value = ci::parse_json_leniently(input)) read_as_transcript(*value);
      break;
  }
  return 0;
}
