#pragma once
// The automatic start of one saved workflow: a frozen copy of its graph at a chosen definition revision
// and when runs of it are queued without the user: never ("manual"), for each newly completed meeting
// ("meeting"), as a recurring report over the meetings completed since the last one ("schedule"), or when
// the meeting workflows' detection finds the automation's condition ("intent").

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/result.h"

namespace corvalune::store {
class Connection;
}

namespace corvalune::role_workflows {

struct Automation {
  std::int64_t workflow_id = 0;
  std::int64_t revision = 0;
  bool enabled = false;
  std::string mode;
  std::string intent_rule;
  std::string intent_condition;
  std::string label_filter;
  std::string meeting_scope = "new";
  std::string title_filter;
  std::int64_t interval_hours = 0;
  std::int64_t next_due = 0;

  bool operator==(const Automation&) const = default;
};

// The object form (every key once, no other key) or the array of the eleven values in the same order.
Result<Automation> read_automation(const nlohmann::json& value);
nlohmann::ordered_json write_automation(const Automation& automation);

// The highest arrival sequence number, 0 with none.
Result<std::int64_t> latest_arrival_seq(store::Connection& db);

}  // namespace corvalune::role_workflows
