#pragma once
// What the schema pieces and the upgrade steps share: texts reused by several steps, small
// look-ups of columns and objects, and the steps themselves (run by the loop in schema_upgrade.cpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::store {

class Connection;

namespace schema_internal {

// The index-queue triggers on utterances and sessions_index_au in their current form (only
// finished recordings are queued); the closing step 25→26 creates them again after its update.
std::string_view index_queue_triggers();
// DROP TRIGGER IF EXISTS for the six MCP data-revision triggers.
std::string_view drop_mcp_revision_triggers();
// Pieces of the recordings script that the steps 26→27 to 28→29 create on their own.
std::string_view import_digest_index();
std::string_view summary_template_meetings_table();
std::string_view summary_templates_table();

// Replaces the "{}" of a failure text with the cause.
std::string describe(std::string_view failure_text, std::string_view cause);

// Runs a batch; the error is the database's own text.
Result<void> execute(Connection& db, std::string_view sql);
bool has_column(const std::vector<std::string>& columns, std::string_view name);
// The integer in the first column of the first row (0 without a row). The statement is finished
// before this returns, so it never holds a table open under a later DROP or ALTER.
Result<std::int64_t> query_integer(Connection& db, std::string_view sql);
// Whether sqlite_master holds an object of this type and name.
Result<bool> object_exists(Connection& db, std::string_view type, std::string_view name);

// Early chain: runs the scripts for a database at `from_version` (2 to 12) whose target does not
// exceed `target_version`; the database then stands at 12 (or at the last script's target).
Result<void> run_early_chain(Connection& db, std::int64_t from_version, std::int64_t target_version);

// Steps of the step loop, each leaving the version at its target.
Result<void> step_12_to_13(Connection& db);
Result<void> step_13_to_14(Connection& db);
Result<void> step_14_to_15(Connection& db);
Result<void> step_15_to_16(Connection& db);
Result<void> step_16_to_17(Connection& db);
Result<void> step_17_to_18(Connection& db);
Result<void> step_18_to_19(Connection& db);
Result<void> step_19_to_20(Connection& db);
Result<void> step_combined_to_24(Connection& db);
Result<void> step_24_to_25(Connection& db);
Result<void> step_25_to_26(Connection& db);
Result<void> step_26_to_27(Connection& db);
Result<void> step_27_to_28(Connection& db);
Result<void> step_28_to_29(Connection& db);
Result<void> step_29_to_30(Connection& db);
Result<void> step_30_to_31(Connection& db);
Result<void> step_31_to_32(Connection& db);
Result<void> step_32_to_33(Connection& db);
Result<void> step_33_to_34(Connection& db);
Result<void> step_34_to_35(Connection& db);
Result<void> step_35_to_36(Connection& db);
Result<void> step_36_to_37(Connection& db);
Result<void> step_37_to_38(Connection& db);
Result<void> step_38_to_39(Connection& db);
Result<void> step_39_to_40(Connection& db);
Result<void> step_40_to_41(Connection& db);
Result<void> step_41_to_42(Connection& db);
Result<void> step_42_to_43(Connection& db);
Result<void> step_43_to_44(Connection& db);
Result<void> step_44_to_45(Connection& db);
Result<void> step_45_to_46(Connection& db);
Result<void> step_46_to_47(Connection& db);
Result<void> step_47_to_48(Connection& db);
Result<void> step_48_to_49(Connection& db);
Result<void> step_49_to_50(Connection& db);
Result<void> step_50_to_51(Connection& db);
Result<void> step_51_to_52(Connection& db);
Result<void> step_52_to_53(Connection& db);

}  // namespace schema_internal
}  // namespace corvalune::store
