/*
 * Builds one list of people from the calendar participants and transcript speakers of saved
 * recordings, and writes it as JSON. Each text is parsed into an Entry whose key decides identity:
 * the address when there is one, otherwise the exact name. For each query row the invitees are
 * read first, because a speaker known only by name is matched against them before being recorded.
 * Collected merges repeated sightings by key and recording id, and its two maps are joined into
 * the sorted result at the end.
 */
#include "meeting_people/people.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "store/recording_list.h"
#include "store/speaker_label.h"
#include "store/sqlite.h"

namespace corvalune::meeting_people {
namespace {

// Grouping yields one row per distinct speaker and source of a recording, so a recording with
// three such pairs returns its participants three times. The join gives no row for a recording
// without utterances.
constexpr std::string_view kPeopleQuery =
    "SELECT s.id,s.title,s.started_at,s.calendar_participants,u.speaker,u.source FROM sessions s "
    "JOIN utterances u ON u.session_id=s.id GROUP BY s.id,u.speaker,u.source";

// " · " between a display name and an address.
constexpr std::string_view kDotSeparator = " \xC2\xB7 ";

struct Entry {
  std::string key;
  std::string name;
  std::optional<std::string> email;
};

// Requires exactly one @ with text on both sides and no white space; a domain without a dot
// passes.
bool is_address(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
  if (at == 0 || at + 1 == text.size()) return false;
  return !base::has_white_space(text);
}

// One participant or speaker text as a person's key, name and address.
Entry read_entry(std::string_view raw) {
  const std::string_view text = base::trim(raw);
  std::string_view display = text;
  std::string_view address = text;
  // The separator is tried before angle brackets, and its first occurrence splits the text. Text
  // in neither form stays whole in both views, so a bare address is still recognised.
  if (const auto dot = text.find(kDotSeparator); dot != std::string_view::npos) {
    display = text.substr(0, dot);
    address = text.substr(dot + kDotSeparator.size());
  } else if (text.ends_with('>') && text.find('<') != std::string_view::npos) {
    const auto open = text.rfind('<');
    display = text.substr(0, open);
    address = text.substr(open + 1);
    while (address.ends_with('>')) address.remove_suffix(1);
  }
  const std::string_view trimmed_address = base::trim(address);
  if (is_address(trimmed_address)) {
    std::string email = base::lower_case(trimmed_address);
    const std::string_view name = base::trim(display);
    Entry entry{"email:" + email, std::string(name), email};
    // A bare address leaves display equal to address, and a bracketed address with nothing before
    // it leaves the name empty. Either way the lower-cased address stands in as the name, which
    // record() and invited_as() detect by comparing name with email.
    if (name.empty() || display == address) entry.name = email;
    return entry;
  }
  // Without a valid address the whole trimmed text is the name, and the key keeps its case: "Ana"
  // and "ana" are two people unless invited_as() maps them to one invitee.
  return Entry{"name:" + std::string(text), std::string(text), std::nullopt};
}

// Participants stored as anything but a JSON array of texts contribute none.
std::vector<std::string> stored_participants(const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto parsed = base::json::parse(*stored);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    names.push_back(item.get<std::string>());
  }
  return names;
}

// A speaker known only by a name who is the one invitee of the recording with that name (ASCII case
// aside) and an address is that invitee: one person, not a name beside the same name with its address.
Entry invited_as(Entry speaker, const std::vector<Entry>& invited) {
  if (speaker.email) return speaker;
  const Entry* match = nullptr;
  for (const Entry& entry : invited) {
    // An invitee whose name is only the address offers no name to compare, so it is passed over.
    if (!entry.email || entry.name == *entry.email || base::ascii_lower(entry.name) != base::ascii_lower(speaker.name)) continue;
    // Comparing keys lets the same address listed twice still count as one match.
    if (match && match->key != entry.key) return speaker;  // two invitees of that name: not told apart
    match = &entry;
  }
  return match ? *match : speaker;
}

struct Collected {
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> people;
  // Person key, then recording id; the inner key folds the repeated rows of a recording into one
  // meeting.
  std::map<std::string, std::map<std::int64_t, PersonMeeting>> meetings;

  void record(const Entry& entry, const PersonMeeting& meeting, bool spoken) {
    auto [found, inserted] = people.try_emplace(entry.key, entry.name, entry.email);
    if (!inserted) {
      auto& [name, email] = found->second;
      const bool stored_only_address = email && name == *email;
      const bool new_only_address = entry.email && entry.name == *entry.email;
      // The first name seen stays, except that a real name replaces an address standing in for
      // one: address first, then "Ana" gives "Ana", and a later "Ana B" changes nothing.
      if (stored_only_address && !new_only_address) name = entry.name;
    }
    // Flags are only switched on, so someone invited who also speaks ends with both, and recording
    // the same pair again has no effect.
    auto [slot, fresh] = meetings[entry.key].try_emplace(meeting.id, meeting);
    (void)fresh;
    (spoken ? slot->second.spoken : slot->second.invited) = true;
  }
};

}  // namespace

Result<std::vector<Person>> collect_people(store::Connection& db) {
  auto statement = TRY(db.prepare(kPeopleQuery));
  Collected collected;
  while (TRY(statement.step())) {
    const PersonMeeting meeting{.id = statement.column_int64(0),
                                .title = statement.column_optional_text(1),
                                .started_at = statement.column_int64(2)};
    // Rebuilt for each row, which limits name matching to invitees of the same recording.
    std::vector<Entry> invited;
    for (const std::string& participant : stored_participants(statement.column_optional_text(3))) {
      if (base::is_blank(participant)) continue;
      invited.push_back(read_entry(participant));
      collected.record(invited.back(), meeting, false);
    }
    const auto speaker = statement.column_optional_text(4);
    // Tested after the invitees are recorded, so a row without a usable speaker still contributes
    // them.
    if (!speaker || base::is_blank(*speaker)) continue;
    const std::string_view label = base::trim(*speaker);
    if (store::is_generic_speaker_label(label)) continue;
    // The label is dropped here only when its source is the microphone; source is part of the
    // grouping, so the same label from another source arrives as a separate row.
    if (label == "Me" && statement.column_optional_text(5) == std::optional<std::string>("microphone")) continue;
    collected.record(invited_as(read_entry(label), invited), meeting, true);
  }
  std::vector<Person> people;
  // Map iteration supplies the ascending key order, with "email:" keys ahead of "name:" keys.
  for (auto& [key, identity] : collected.people) {
    Person person{.id = key, .name = identity.first, .email = identity.second, .meetings = {}};
    for (auto& [id, meeting] : collected.meetings[key]) person.meetings.push_back(meeting);
    std::stable_sort(person.meetings.begin(), person.meetings.end(),
                     [](const PersonMeeting& a, const PersonMeeting& b) {
                       if (a.started_at != b.started_at) return a.started_at > b.started_at;
                       return a.id > b.id;
                     });
    people.push_back(std::move(person));
  }
  return people;
}

std::string people_json(const std::vector<Person>& people) {
  // Starting from an array makes empty input print as [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Person& person : people) {
    nlohmann::ordered_json meetings = nlohmann::ordered_json::array();
    for (const PersonMeeting& meeting : person.meetings) {
      meetings.push_back({{"id", meeting.id},
                          {"title", meeting.title ? nlohmann::ordered_json(*meeting.title) : nullptr},
                          {"started_at", meeting.started_at},
                          {"spoken", meeting.spoken},
                          {"invited", meeting.invited}});
    }
    list.push_back({{"id", person.id},
                    {"name", person.name},
                    {"email", person.email ? nlohmann::ordered_json(*person.email) : nullptr},
                    {"meetings", std::move(meetings)}});
  }
  return base::json::to_compact_string(list);
}

}  // namespace corvalune::meeting_people
