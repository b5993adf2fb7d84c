#pragma once
// The people of the saved recordings: everyone invited to a recording's calendar meeting or named as a
// speaker in its transcript, each with the recordings they took part in. Built from one grouped query;
// the caller holds the store's connection lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvalune::store {
class Connection;
}

namespace corvalune::meeting_people {

struct PersonMeeting {
  std::int64_t id = 0;
  std::optional<std::string> title;
  std::int64_t started_at = 0;
  bool spoken = false;   // a named speaker of the recording
  bool invited = false;  // a participant of the linked calendar meeting
  bool operator==(const PersonMeeting&) const = default;
};

struct Person {
  std::string id;  // "email:" and the lower-cased address, or "name:" and the name as written
  std::string name;
  std::optional<std::string> email;
  std::vector<PersonMeeting> meetings;  // newest first, ties by recording id descending
  bool operator==(const Person&) const = default;
};

// Every person in ascending key order; the query's error text on failure.
Result<std::vector<Person>> collect_people(store::Connection& db);

// The command's JSON: [{"id","name","email","meetings":[{"id","title","started_at","spoken","invited"}]}].
std::string people_json(const std::vector<Person>& people);

}  // namespace corvalune::meeting_people
