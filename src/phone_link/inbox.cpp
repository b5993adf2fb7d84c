/*
 * Keeps the inbox as files in one directory: a recording "<id>.flac" and beside it its record
 * "<id>.json". The directory is the only state, so each call reads it afresh. Records are written
 * through inbox_record_text and read back through parse_inbox_record, which must agree on names
 * and types. Listing, cleaning and updating pass over what they cannot read; only write_inbox_item
 * reports a failure.
 */
#include "phone_link/inbox.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/atomic_file.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/text.h"
#include "phone_link/codec.h"

namespace corvalune::phone_link {
namespace fs = std::filesystem;

// Any value but android gives "ios"; parse_inbox_record accepts just these two names.
std::string_view platform_name(DevicePlatform platform) {
  return platform == DevicePlatform::android ? "android" : "ios";
}

std::string inbox_record_text(const InboxItem& item) {
  nlohmann::ordered_json record;
  record["id"] = item.id;
  record["deviceId"] = item.device_id;
  record["deviceName"] = item.device_name;
  record["startedAtMs"] = item.started_at_ms;
  record["durationMs"] = item.duration_ms;
  record["bytes"] = item.bytes;
  record["sha256"] = item.sha256;
  record["receivedAt"] = item.received_at;
  record["state"] = item.state == InboxState::failed ? "failed" : "queued";
  record["error"] = item.error ? nlohmann::ordered_json(*item.error) : nlohmann::ordered_json(nullptr);
  record["platform"] = std::string(platform_name(item.platform));
  // With `replace`, invalid UTF-8, say in a device name, is written as U+FFFD; the default handler
  // would throw.
  return record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// All or nothing: one missing or mistyped field rejects the record. Only "error" and "platform"
// may be absent. Of duplicate keys the last counts, so {"id":"a","id":"b"} reads as "b".
std::optional<InboxItem> parse_inbox_record(std::string_view text) {
  auto parsed = base::json::parse(text, {.duplicates = base::json::ReadOptions::Duplicates::last_wins});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& v = *parsed;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The JSON library stores parsed non-negative integers as unsigned, so both kinds are handled:
  // -5 takes the first branch, 5 the second. 9223372036854775808, one above INT64_MAX, gives none,
  // as does 1.5.
  auto signed_of = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
  };
  InboxItem item;
  auto id = text_of("id"), device = text_of("deviceId"), name = text_of("deviceName"),
       sha = text_of("sha256"), state = text_of("state");
  auto started = signed_of("startedAtMs"), duration = signed_of("durationMs"),
       received = signed_of("receivedAt");
  auto bytes = v.find("bytes");
  if (!id || !device || !name || !sha || !state || !started || !duration || !received) return std::nullopt;
  // A size of -1 or 10.0 is not an unsigned integer and rejects the record.
  if (bytes == v.end() || !bytes->is_number_unsigned()) return std::nullopt;
  if (*state == "queued") {
    item.state = InboxState::queued;
  } else if (*state == "failed") {
    item.state = InboxState::failed;
  } else {
    return std::nullopt;
  }
  if (auto error = v.find("error"); error != v.end() && !error->is_null()) {
    if (!error->is_string()) return std::nullopt;
    item.error = error->get<std::string>();
  }
  // Absent or "ios" assigns nothing, so the item keeps the platform its type starts with; an
  // unknown name rejects the record.
  if (auto platform = v.find("platform"); platform != v.end()) {
    if (*platform == "android") {
      item.platform = DevicePlatform::android;
    } else if (*platform != "ios") {
      return std::nullopt;
    }
  }
  item.id = *id;
  item.device_id = *device;
  item.device_name = *name;
  item.started_at_ms = *started;
  item.duration_ms = *duration;
  item.bytes = bytes->get<std::uint64_t>();
  item.sha256 = *sha;
  item.received_at = *received;
  return item;
}

namespace {

// Stem and extension split at the last dot; a name without one (or whose only dot leads) has none.
std::pair<std::string, std::optional<std::string>> split_name(const std::string& name) {
  // "a.b.json" gives "a.b" and "json", "a." gives "a" and an empty extension, ".json" gives no
  // extension.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// An empty file gives an empty string, not none; none means it could not be opened or read.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace

// Removes ".partial" files and each half of a pair whose partner is gone: "x.flac" without
// "x.json", or the reverse. Nothing may still be receiving a recording meanwhile, as its
// unfinished files would be deleted. Other extensions stay.
void clean_inbox(const fs::path& inbox_dir) {
  std::error_code error;
  fs::directory_iterator entries(inbox_dir, error);
  if (error) return;
  // Paths are collected first, since removing files during the iteration leaves open which entries
  // it still visits.
  std::vector<fs::path> names;
  for (const auto& entry : entries) names.push_back(entry.path());
  for (const fs::path& path : names) {
    const auto [stem, extension] = split_name(path.filename().string());
    if (!extension || !base::is_valid_utf8(stem) || !base::is_valid_utf8(*extension)) continue;
    std::error_code ignored;
    if (*extension == "partial") {
      fs::remove(path, ignored);
    } else if (*extension == "flac") {
      if (!fs::exists(inbox_dir / (stem + ".json"), ignored)) fs::remove(path, ignored);
    } else if (*extension == "json") {
      if (!fs::exists(inbox_dir / (stem + ".flac"), ignored)) fs::remove(path, ignored);
    }
  }
}

// The id becomes the file name, so writing an item again replaces its record. Mode 0600 lets only
// the owner read it.
Result<void> write_inbox_item(const fs::path& inbox_dir, const InboxItem& item) {
  return base::write_file_atomically(inbox_dir / (item.id + ".json"), inbox_record_text(item), 0600);
}

std::vector<InboxItem> sorted_inbox(const fs::path& inbox_dir) {
  std::vector<InboxItem> items;
  std::error_code error;
  fs::directory_iterator entries(inbox_dir, error);
  if (error) return items;
  for (const auto& entry : entries) {
    const auto [stem, extension] = split_name(entry.path().filename().string());
    if (!extension || *extension != "json" || stem.empty()) continue;
    auto text = read_whole(entry.path());
    if (!text) continue;
    auto item = parse_inbox_record(*text);
    // The id comes from the record's content, not from the file name, and write_inbox_item builds
    // a path from it, so only a lower-case UUID is let through.
    if (!item || !is_lower_uuid(item->id)) continue;
    items.push_back(std::move(*item));
  }
  // Oldest receipt first, then earliest start. As received/started, 100/20, 100/10 and 90/50
  // become 90/50, 100/10, 100/20.
  std::stable_sort(items.begin(), items.end(), [](const InboxItem& a, const InboxItem& b) {
    if (a.received_at != b.received_at) return a.received_at < b.received_at;
    return a.started_at_ms < b.started_at_ms;
  });
  return items;
}

// Reads the record, changes two fields and writes it back whole. A missing or unreadable record is
// left alone, so a deleted item is not created anew.
void update_inbox_item(const fs::path& inbox_dir, std::string_view id, InboxState state,
                       std::optional<std::string> error) {
  auto text = read_whole(inbox_dir / (std::string(id) + ".json"));
  if (!text) return;
  auto item = parse_inbox_record(*text);
  if (!item) return;
  item->state = state;
  // Passing no error clears the text of an earlier failure.
  item->error = std::move(error);
  base::ignore_failure(write_inbox_item(inbox_dir, *item), "an item that keeps its old state is harmless");
}

}  // namespace corvalune::phone_link
