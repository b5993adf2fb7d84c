#pragma once
// The JSON reply schema of each Discover stage and the reading of a stage's reply against it.
//
// The schemas are data: reply_schema_tables.cpp holds one table per stage family, row for row the
// record a reply must be (a row "choices/recordings" is the field `recordings` of the records in the
// array `choices`). Every object is closed and every field required (the one exception is the `reason`
// of a passage decision), "required" keeps table order, and members print in byte order of their keys.
// Ten labels take a whole schema from the dialogue graph's fragments instead.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/words/reply_extraction.h"
#include "discover/run/switches.h"

namespace corvalune::discover {

// The schema of a stage label (compared byte for byte), built afresh; none for a label without one. The
// run's switches shape it ("reconcile-state" asks for a supersession quote with per-recording values).
std::optional<nlohmann::json> reply_schema(std::string_view label, const Switches& switches);
// Every label that reply_schema knows, "verify-dialogue-status-undated" (which gets none) included: tests
// walk it to check each schema.
std::vector<std::string_view> reply_schema_labels();

// Checks a value against a schema of the grammar reply_schema builds (plus anyOf, null and maxLength):
// the first fault as "missing field `x`", "unknown field `x`", "invalid type at `path`: expected …" or
// "invalid value at `path`: …".
Result<void> check_against_schema(const nlohmann::json& value, const nlohmann::json& schema);

// Reads a stage's reply (reply_extraction.h) with the strict JSON reader and checks it against the
// stage's schema; a candidate that does not fit takes part in the fallbacks like a syntax error. The
// error is the first candidate's (with its position), or "no JSON object in reply". The result says
// whether the object had to be closed.
Result<ReplyRead<nlohmann::json>> read_stage_reply_marked(std::string_view label, std::string_view reply,
                                                          const Switches& switches);
// The same, returning only the value; a closed (truncated) reply is refused where the stage needs the
// whole object.
Result<nlohmann::json> read_stage_reply(std::string_view label, std::string_view reply,
                                        const Switches& switches,
                                        WholeReply whole = WholeReply::repaired_allowed);

}  // namespace corvalune::discover
