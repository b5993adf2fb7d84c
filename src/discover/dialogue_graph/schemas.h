#pragma once
// Whole reply schemas of the dialogue verification stages, and the base schemas of the timeline and
// statement-status stages they are derived from. Each call builds a new value the caller owns.

#include <nlohmann/json_fwd.hpp>

namespace corvalune::discover::dialogue_graph {

nlohmann::json source_events_schema();
// The timeline claims schema asking for the claims only.
nlohmann::json timeline_schema();
// The statement-status schema for a dated fact: with `period`, without value quotes, links only "confirms".
nlohmann::json status_schema();
// The requested time (flag false) or the requested state (flag true) of a statement question.
nlohmann::json statement_schema(bool state);
nlohmann::json question_request_schema();
nlohmann::json facts_reply_schema();
nlohmann::json correspondence_item_schema();
nlohmann::json correspondence_schema();

// The base schemas: the timeline reply (claims and relations) and the statement-status reply.
nlohmann::json claims_schema();
nlohmann::json statements_schema();

}  // namespace corvalune::discover::dialogue_graph
