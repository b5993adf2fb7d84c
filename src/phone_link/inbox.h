#pragma once
// The inbox folder: each received recording waits there as id.flac with its record id.json until the
// import queue hands it to the capture service. Records are replaced by a rename, so readers never see a
// half-written one and no lock guards the folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::phone_link {

enum class DevicePlatform { ios, android };
std::string_view platform_name(DevicePlatform platform);

enum class InboxState { queued, failed };

struct InboxItem {
  std::string id;
  std::string device_id;
  std::string device_name;
  std::int64_t started_at_ms = 0;
  std::int64_t duration_ms = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::int64_t received_at = 0;
  InboxState state = InboxState::queued;
  std::optional<std::string> error;
  DevicePlatform platform = DevicePlatform::ios;
};

// The record as written: pretty-printed with two-space indentation, no line feed after the last brace.
std::string inbox_record_text(const InboxItem& item);
// Reads a record; none when it is not a valid one.
std::optional<InboxItem> parse_inbox_record(std::string_view text);

// Tidies the folder at start-up: leftovers of interrupted transfers, audio without a record and records
// without audio are deleted. Never fails.
void clean_inbox(const std::filesystem::path& inbox_dir);
// Writes id.json through id.json.tmp (flushed to stable storage, mode 0600) and a rename.
Result<void> write_inbox_item(const std::filesystem::path& inbox_dir, const InboxItem& item);
// The readable records in queue order (received, then started; ties keep the folder's order).
std::vector<InboxItem> sorted_inbox(const std::filesystem::path& inbox_dir);
// Rewrites the record's state and error; failures are silent.
void update_inbox_item(const std::filesystem::path& inbox_dir, std::string_view id, InboxState state,
                       std::optional<std::string> error);

}  // namespace corvalune::phone_link
