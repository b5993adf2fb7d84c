/*
 * Turns scenario text, one JSON object per line, into an ordered list of typed entries. Text comes
 * from a file or from the built-in demo, and both go through parse_scenario, which splits it into
 * lines and hands each one to parse_entry. Validation is strict and stops at the first bad line,
 * so a caller gets either a complete scenario or an error. Each layer prefixes its own context to
 * that error: the line number first, then the file path.
 */
#include "scenario.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "settings.h"
#include "text_file.h"

namespace corvalune::capture_standin {
namespace {


// The result is a view into the caller's text. Stripping '\r' lets files with CRLF line ends parse
// like the others.
std::string_view trim_ascii(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

Result<ScenarioEntry> parse_entry(std::string_view line) {
  auto parsed = base::json::parse_ordered(line);
  if (!parsed) return fail(parsed.error());
  const nlohmann::ordered_json& value = *parsed;
  if (!value.is_object()) return fail(uncoded, "an entry must be a JSON object");

  // Unknown members are refused, so a misspelt "after_ms" is an error instead of a silently
  // missing delay. A new member must be added here as well as read below.
  static const std::set<std::string, std::less<>> kKnown = {"after_ms", "when", "event",  "raw",    "control",
                                                            "text",     "code", "signal", "comment"};
  for (const auto& [name, member] : value.items()) {
    if (!kKnown.contains(name)) return fail(uncoded, fmt::format("unknown member \"{}\"", name.substr(0, 64)));
  }

  ScenarioEntry entry;
  if (auto it = value.find("after_ms"); it != value.end()) {
    if (!it->is_number_unsigned()) return fail(uncoded, "after_ms must be a non-negative integer");
    // Capped at 2^40 ms, about 34 years, before the conversion to the signed count of
    // milliseconds, where a huge unsigned value could turn negative.
    entry.after = std::chrono::milliseconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1ull << 40));
  }
  if (auto it = value.find("when"); it != value.end()) {
    if (!it->is_string() || (*it != "listen" && *it != "stop" && *it != "dictation"))
      return fail(uncoded, "when must be \"listen\", \"stop\" or \"dictation\"");
    entry.on_stop = *it == "stop";
    entry.on_dictation = *it == "dictation";
  }

  // Presence alone counts here, so a null member is still one kind; its type is checked in the
  // branch that reads it.
  const int kinds = static_cast<int>(value.contains("event")) + static_cast<int>(value.contains("raw")) +
                    static_cast<int>(value.contains("control"));
  if (kinds != 1) return fail(uncoded, "an entry needs exactly one of event, raw and control");

  if (auto it = value.find("event"); it != value.end()) {
    if (!it->is_object()) return fail(uncoded, "event must be a JSON object");
    auto name = it->find("event");
    if (name == it->end() || !name->is_string()) return fail(uncoded, "event needs a string member \"event\"");
    entry.kind = ScenarioEntry::Kind::event;
    entry.event_name = name->get<std::string>();
    if (entry.on_dictation && entry.event_name != "dictation") return fail(uncoded, "dictation entries must be dictation events");
    if (entry.on_dictation && !it->contains("state")) return fail(uncoded, "a dictation entry needs a member \"state\"");
    // Only the inner object is kept, written back compactly with its members in the order the
    // scenario gave them.
    entry.text = base::json::to_compact_string(*it);
  } else if (entry.on_dictation) {
    // Must come before the raw and control branches, which would otherwise accept an entry marked
    // for dictation.
    return fail(uncoded, "dictation entries must be dictation events");
  } else if (auto raw = value.find("raw"); raw != value.end()) {
    if (!raw->is_string()) return fail(uncoded, "raw must be a string");
    entry.kind = ScenarioEntry::Kind::raw;
    entry.text = raw->get<std::string>();
  } else {
    const auto& control = value.at("control");
    if (!control.is_string()) return fail(uncoded, "control must be a string");
    const std::string what = control.get<std::string>();
    if (what == "reject") {
      entry.kind = ScenarioEntry::Kind::reject;
      entry.text = "Listening could not start (scripted refusal of the capture stand-in).";
      if (auto text = value.find("text"); text != value.end()) {
        if (!text->is_string()) return fail(uncoded, "text must be a string");
        entry.text = text->get<std::string>();
      }
    } else if (what == "exit") {
      entry.kind = ScenarioEntry::Kind::exit;
      entry.number = 1;
      if (auto code = value.find("code"); code != value.end()) {
        // The type test comes first, so -1, 2.5 and "3" are refused before the value is read; 256
        // fails the range test.
        if (!code->is_number_unsigned() || code->get<std::uint64_t>() > 255) {
          return fail(uncoded, "code must be an exit status from 0 to 255");
        }
        entry.number = static_cast<int>(code->get<std::uint64_t>());
      }
    } else if (what == "signal") {
      entry.kind = ScenarioEntry::Kind::signal;
      auto signal = value.find("signal");
      std::optional<int> number;
      if (signal != value.end() && signal->is_string()) number = parse_signal(signal->get<std::string>());
      if (signal != value.end() && signal->is_number_unsigned()) {
        // Numbers go through the same parser as names, 9 as "9". A missing, mistyped or
        // unrecognised signal leaves the number empty and meets the one error below.
        number = parse_signal(std::to_string(signal->get<std::uint64_t>()));
      }
      if (!number) return fail(uncoded, "signal must name a signal, e.g. \"SIGSEGV\" or 9");
      entry.number = *number;
    } else if (what == "hang") {
      entry.kind = ScenarioEntry::Kind::hang;
    } else {
      return fail(uncoded, "control must be \"reject\", \"exit\", \"signal\" or \"hang\"");
    }
  }
  return entry;
}

}  // namespace

// Empty text, or text of only blank and '#' lines, gives a scenario without entries, not an error.
Result<Scenario> parse_scenario(std::string_view text, std::string name) {
  Scenario scenario{.name = std::move(name), .entries = {}};
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = trim_ascii(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A '#' counts only at the start of the trimmed line; after an entry it is part of the JSON
    // text and fails to parse.
    if (line.empty() || line.front() == '#') continue;
    auto entry = parse_entry(line);
    if (!entry) return fail(uncoded, fmt::format("line {}: {}", number, entry.error().text()));
    entry->line = number;
    scenario.entries.push_back(std::move(*entry));
  }
  return scenario;
}

Result<Scenario> load_scenario(const std::filesystem::path& path) {
  const std::string text = TRY(read_text_file(path));
  auto scenario = parse_scenario(text, path.filename().string());
  if (!scenario) return fail(uncoded, fmt::format("{}: {}", path.string(), scenario.error().text()));
  return scenario;
}

Scenario demo_scenario() {
  auto scenario = parse_scenario(demo_scenario_text(), "built-in demo meeting");
  // The text is part of this program; a test plays it, so a broken edit cannot go unnoticed.
  return scenario ? std::move(*scenario)
                  : Scenario{.name = "built-in demo meeting (unreadable)", .entries = {}};
}

}  // namespace corvalune::capture_standin
