#pragma once
// A real store in a temporary folder with earlier recordings linked to calendar meetings, and upcoming
// meetings as the calendar lists them, for the briefing tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meeting_continuity/candidates.h"
#include "store/store_handle.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::testing {

struct EarlierRecording {
  std::int64_t id = 0;
  std::string key = {};
  std::string title = {};
  std::vector<std::string> participants = {};
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at = 0;  // 0: started_at + 1800
  std::optional<std::string> summary = std::nullopt;
  std::string agenda = "";
  // (stable id, speaker, text); none: no utterances.
  std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> lines = {
      {"a1", "Ann", "We agreed to ship the beta on Friday."}};
};

class BriefingStore {
 public:
  BriefingStore() : store_(open_store(dir_.path())) {}
  store::StoreHandle& store() { return *store_; }
  std::shared_ptr<store::StoreHandle> shared() { return store_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  void add(const EarlierRecording& recording);

 private:
  TempDir dir_;
  std::shared_ptr<store::StoreHandle> store_;
};

// An upcoming meeting with participants given as addresses (none: a participant without an address).
meeting_continuity::BriefingMeeting upcoming(std::string key, std::string title, std::int64_t start_ms,
                                             std::vector<std::optional<std::string>> emails,
                                             std::vector<std::string> self = {"me@corp.test"});

}  // namespace corvalune::testing
