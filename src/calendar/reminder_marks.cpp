/*
 * Keeps the handled and snoozed reminder marks in one small JSON file. Loading checks the file's
 * age first and then each entry, so one odd entry is skipped without losing the rest; saving
 * writes the whole set anew.
 */
#include "calendar/reminder_marks.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/json.h"

namespace corvalune::calendar {
namespace {

constexpr std::string_view kFileName = "calendar-reminders.json";

}  // namespace

void load_reminder_marks(const std::filesystem::path& data_dir, CalendarState& state, std::int64_t now_ms) {
  std::ifstream in(data_dir / kFileName, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return;
  const nlohmann::json& marks = *parsed;
  const nlohmann::json* saved = base::json::find_member(marks, "saved_ms");
  if (!saved || !saved->is_number_integer()) return;
  const std::int64_t saved_ms = saved->get<std::int64_t>();
  // A time in the future, as after the clock was set back, is rejected like a stale one. A file
  // exactly 86,400,000 ms old still counts.
  if (saved_ms > now_ms || now_ms - saved_ms > kReminderMarksLifetimeMs) return;
  if (const nlohmann::json* handled = base::json::find_member(marks, "handled");
      handled && handled->is_object()) {
    for (const auto& [key, slot] : handled->items()) {
      // The range is checked on the full 64-bit number, before narrowing: 256 cast first would
      // become 0 and pass for a slot.
      if (slot.is_number_unsigned() && slot.get<std::uint64_t>() < kSlotCount)
        state.handled_keys.emplace(key, static_cast<std::uint8_t>(slot.get<std::uint64_t>()));
    }
  }
  if (const nlohmann::json* snoozed = base::json::find_member(marks, "snoozed");
      snoozed && snoozed->is_object()) {
    for (const auto& [key, until] : snoozed->items()) {
      // emplace leaves a snooze already in the state as it is. Snoozes that have run out are not
      // filtered here.
      if (until.is_number_integer()) state.snoozed_until.emplace(key, until.get<std::int64_t>());
    }
  }
}

void save_reminder_marks(const std::filesystem::path& data_dir, const CalendarState& state,
                         std::int64_t now_ms) {
  nlohmann::json marks;
  marks["saved_ms"] = now_ms;
  marks["handled"] = nlohmann::json::object();
  for (const auto& [key, slot] : state.handled_keys) marks["handled"][key] = slot;
  marks["snoozed"] = nlohmann::json::object();
  for (const auto& [key, until] : state.snoozed_until) marks["snoozed"][key] = until;
  const auto path = data_dir / kFileName;
  const auto partial = data_dir / (std::string(kFileName) + ".partial");
  std::error_code error;
  // The error is not looked at: if the directory is missing, the write below fails and reports it.
  std::filesystem::create_directories(data_dir, error);
  // The text goes through a partial file in the same directory, so the marks file is not rewritten
  // in place.
  if (auto saved =
          base::as_text(base::replace_file_through(partial, path, base::json::to_compact_string(marks)));
      !saved) {
    fmt::print(stderr, "[corvalune] save the answered reminders: {}\n", saved.error().text());
  }
}

}  // namespace corvalune::calendar
