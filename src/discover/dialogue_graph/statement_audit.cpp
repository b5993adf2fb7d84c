/*
 * Decides whether a matched candidate shows the state and time its contract asks for. A contract
 * that passes the entry gate leads to time evidence if it names a fact period, then to one status
 * message that every attempt reuses. Each reply is parsed, checked against the exchange's turns
 * and reduced to a status verdict and a period verdict, which are combined. The audit row is
 * written before the result is acted on, so a returned verdict of an attempt has its row whenever
 * there is a store. An empty Verdict means the reply was unusable, which differs from a usable
 * reply that decides unknown.
 */
#include "discover/dialogue_graph/statement_audit.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "discover/dialogue_graph/periods.h"
#include "discover/dialogue_graph/source_status.h"
#include "discover/dialogue_graph/status_texts.h"
#include "discover/dialogue_graph/timeline.h"
#include "source_validation/literal_span.h"
#include "store/store_handle.h"

namespace corvalune::discover::dialogue_graph {
namespace {

using Json = nlohmann::json;
using Verdict = std::optional<SpanDecision>;  // none: no usable verdict
namespace ss = source_status;

constexpr std::uint32_t kStatusTokens = 1024;
constexpr std::uint32_t kTimelineTokens = 1024;
constexpr std::uint32_t kLinksTokens = 768;
constexpr std::size_t kMentionItems = 16;
constexpr std::size_t kAttempts = 2;

// Tells whether a turn belongs to an exchange by a plain search of its id list; an empty list
// matches nothing.
bool on_turn_list(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Maps a checked outcome to a verdict. An invalid outcome becomes an empty verdict, not unknown,
// because the attempt loop asks again for the first and accepts the second as an answer.
Verdict verdict_of(ss::Outcome outcome) {
  switch (outcome) {
    case ss::Outcome::support:
      return SpanDecision::keep;
    case ss::Outcome::refute:
      return SpanDecision::reject;
    case ss::Outcome::unresolved:
      return SpanDecision::unknown;
    case ss::Outcome::invalid:
      break;
  }
  return std::nullopt;
}

// Gives the word stored in the audit row. No verdict is null, while unknown falls into the default
// and is stored as "Invalid".
Json decision_json(Verdict verdict) {
  if (!verdict) return nullptr;
  switch (*verdict) {
    case SpanDecision::keep:
      return "Keep";
    case SpanDecision::reject:
      return "Reject";
    default:
      return "Invalid";
  }
}

// "+01:00", "-05:30".
std::string offset_text(std::int32_t utc_offset) {
  // The sign is taken before the division because the hours alone can lose it: -1800 seconds is
  // zero hours and must still read "-00:30".
  const char sign = utc_offset < 0 ? '-' : '+';
  // Widened to 64 bits first, since the absolute value of the smallest 32-bit integer does not fit
  // in 32 bits. For -19800 this gives 330 minutes, shown as "-05:30"; leftover seconds are
  // dropped.
  const std::int64_t minutes = std::abs(static_cast<std::int64_t>(utc_offset)) / 60;
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

// Builds the turns the model sees, limited to the exchange and kept in packet order. Two flags
// must not be mixed up: contains_candidate comes from the exchange's value turns,
// mentions_candidate from the turn's own flag. Times are added only for a dated contract.
Json status_packet(const TurnPacket& packet, const SupportingExchange& exchange, bool dated) {
  Json out = Json::array();
  for (const auto& turn : packet.turns) {
    if (!on_turn_list(exchange.exchange_turn_ids, turn.id)) continue;
    Json entry{{"contains_candidate", on_turn_list(exchange.value_turn_ids, turn.id)},
               {"id", turn.id},
               {"mentions_candidate", turn.contains_candidate},
               {"speaker", turn.speaker ? Json(*turn.speaker) : Json(nullptr)},
               {"text", turn.text}};
    if (dated) {
      entry["recorded_at"] = turn.recorded_at;
      // The packet states the speech time as a UTC date, which is what its key says; local dates are the
      // annotations'.
      const auto date = periods::local_date(turn.recorded_at, 0);
      entry["recorded_date_utc"] = date ? periods::date_text(*date) : std::string();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Builds the fuller view of the same turns for the audit row; the model is not sent it. Here
// contains_candidate is the turn's own flag, which status_packet calls mentions_candidate.
Json graph_json(const TurnPacket& packet, const SupportingExchange& exchange) {
  Json turns = Json::array();
  for (const auto& turn : packet.turns) {
    if (!on_turn_list(exchange.exchange_turn_ids, turn.id)) continue;
    turns.push_back(Json{{"contains_candidate", turn.contains_candidate},
                         {"end_ms", turn.end_ms},
                         {"evidence_keys", turn.evidence_keys},
                         {"id", turn.id},
                         {"recorded_at", turn.recorded_at},
                         {"session_id", turn.session_id},
                         {"source", turn.source},
                         {"speaker", turn.speaker ? Json(*turn.speaker) : Json(nullptr)},
                         {"stable_id", turn.stable_id},
                         {"start_ms", turn.start_ms},
                         {"text", turn.text},
                         {"word_end", turn.word_end},
                         {"word_start", turn.word_start}});
  }
  // A relation is kept only if both of its ends are in the exchange; otherwise the row would name
  // a turn that its list does not hold.
  Json order = Json::array();
  for (const auto& relation : packet.order)
    if (on_turn_list(exchange.exchange_turn_ids, relation.earlier) && on_turn_list(exchange.exchange_turn_ids, relation.later))
      order.push_back(Json{{"earlier", relation.earlier}, {"later", relation.later}, {"relation", relation.relation}});
  const auto title = packet.recording_titles.find(exchange.session_id);
  return Json{{"order", std::move(order)},
              {"recording_title", title != packet.recording_titles.end() ? Json(title->second) : Json(nullptr)},
              {"turns", std::move(turns)}};
}

// What one attempt saw and decided.
struct Attempt {
  // Both verdicts start empty and the JSON fields null, so an attempt that stops early still gives
  // a complete audit row showing how far it got.
  Verdict status;
  Verdict period;
  bool candidate_state_supported = false;
  bool repair_confirmation_reference = false;
  Json raw_selection = nullptr;
  Json selection = nullptr;
  Json checks = nullptr;
  Json checked_links = nullptr;
  Json checked_statement_times = nullptr;

  // Merges the two verdicts by strength: reject, then unknown, then no verdict, then keep. A
  // status of reject with an empty period is therefore reject, while keep with an empty period is
  // no verdict and leads to another attempt. Keep needs both sides to say keep.
  Verdict combined() const {
    if (status == SpanDecision::reject || period == SpanDecision::reject) return SpanDecision::reject;
    if (status == SpanDecision::unknown || period == SpanDecision::unknown) return SpanDecision::unknown;
    if (!status || !period) return std::nullopt;
    return SpanDecision::keep;
  }
};

// The period verdict of a dated reply.
Verdict period_verdict(const std::vector<PacketTurn>& turns, const ss::StatusSelection& typed,
                       const SupportingExchange& exchange, const std::vector<ss::StateLink>& bridge_links) {
  // Each early return below means an unusable reply, not a negative finding. Unless the status
  // verdict is reject or unknown, the combined verdict is then empty too.
  if (!typed.period) return std::nullopt;
  const ss::PeriodSelection& period = *typed.period;
  const auto effect = period.later_effect.value();
  if (!effect) return std::nullopt;
  // The sizes are checked before the witness loop, so an oversized reply is dropped without
  // matching its quotes.
  if (period.witnesses.size() > ss::kWitnessLimit || period.check.turn_ids.size() > ss::kStatusTurnLimit)
    return std::nullopt;
  // A claim that something later affected the fact must point to at least one turn; only no_change
  // may come without a witness.
  if (*effect != ss::LaterEffect::no_change && period.witnesses.empty()) return std::nullopt;
  // One bad witness spoils the whole period reply. Each must name a turn of the packet that is
  // also in this exchange, with a quote within the limit that matches that turn's text.
  for (const auto& witness : period.witnesses) {
    const auto turn = std::find_if(turns.begin(), turns.end(), [&](const PacketTurn& t) { return t.id == witness.turn_id; });
    if (turn == turns.end() || !on_turn_list(exchange.exchange_turn_ids, turn->id) ||
        witness.quote.size() > ss::kCitedQuoteLimit ||
        !source_validation::quote_matches_source(witness.quote, turn->text))
      return std::nullopt;
  }
  // Support must rest on the candidate itself: the check cites a candidate turn, or the bridge
  // links tie the cited turns to it. Without this, support for some other statement in the
  // exchange could pass as support for the candidate.
  if (period.check.verdict == CheckVerdict::support && !ss::any_candidate_turn(period.check.turn_ids, turns) &&
      !ss::confirms_bridge(bridge_links, typed, turns, period.check))
    return std::nullopt;
  const auto record = ss::checked_record(turns, period.check);
  if (!record) return std::nullopt;
  Verdict verdict = verdict_of(ss::status_outcome(turns, std::span(&*record, 1), exchange.exchange_turn_ids));
  // Support counts as keep only with no_change or later_change. Any other effect turns it into
  // unknown, which ends the audit as unknown unless the status side rejects. Reject and an empty
  // verdict pass through unchanged.
  if (verdict == SpanDecision::keep && *effect != ss::LaterEffect::no_change &&
      *effect != ss::LaterEffect::later_change)
    verdict = SpanDecision::unknown;
  return verdict;
}

// Reads and checks one reply of a status stage.
Attempt read_attempt(const std::optional<Json>& raw, const std::vector<PacketTurn>& turns,
                     const SupportingExchange& exchange, const StateContract& contract, bool dated) {
  Attempt out;
  // An undated contract has no period to judge, so keep is the neutral value that leaves the
  // decision to the status. A dated one starts empty and has to earn its verdict.
  out.period = dated ? Verdict() : Verdict(SpanDecision::keep);
  if (!raw) return out;
  // Stored before any check, so the row shows the reply even when it cannot be read as a
  // selection. A reply that was not JSON never gets here and stays null.
  out.raw_selection = *raw;
  // The dated and undated stages answer in different shapes. The undated one is converted at once,
  // so the checks below work on a single type.
  std::optional<ss::StatusSelection> read;
  if (dated) {
    if (auto selection = ss::StatusSelection::from_value(*raw)) read = std::move(*selection);
  } else if (auto canonical = ss::CanonicalSelection::from_value(*raw)) {
    read = canonical->converted();
  }
  if (!read) return out;
  ss::StatusSelection typed = std::move(*read);
  if (!ss::attach_value_quotes(turns, typed, exchange)) return out;
  if (!dated) ss::quote_canonical_links(turns, typed, exchange);
  // Serialised after the quoting steps, so the row shows the selection with whatever those steps
  // attached, next to the raw reply.
  out.selection = typed.to_json(dated);

  const bool fact_time = contract.requests_fact_time();
  std::optional<ss::CheckedStatus> record;
  // The status check runs only if the statements support the candidate. Otherwise the status stays
  // empty, and the attempt can still reject or give unknown only through its period.
  if (ss::statements_support_candidate(turns, typed, exchange)) record = ss::checked_status(turns, typed, fact_time);
  if (record) {
    out.checks = Json{{"answer_basis", nullptr}, {"checks", Json::array({record->to_json()})}};
    out.status = verdict_of(ss::status_outcome(turns, std::span(&*record, 1), exchange.exchange_turn_ids));
  }
  const auto links = ss::checked_links(turns, typed, exchange, fact_time, false);
  out.checked_links = ss::checked_links_json(links);
  out.checked_statement_times = ss::checked_statement_times(turns, typed, exchange);
  // The links are checked a second time with the last flag set, and that result serves only as
  // bridge links for the period. The support test below and the audit row use the first result, so
  // the two must not be merged.
  if (dated) out.period = period_verdict(turns, typed, exchange, ss::checked_links(turns, typed, exchange, fact_time, true));

  // These are positions counted from 1, hence the subtraction of 1 wherever a statement is read.
  const auto candidates = ss::candidate_statements(turns, typed, exchange);
  const auto is_candidate = [&](std::uint64_t position) {
    return std::find(candidates.begin(), candidates.end(), position) != candidates.end();
  };
  // First way to show the requested state: a statement about the candidate has it itself.
  for (auto position : candidates)
    if (ss::state_satisfies(contract.requested_state.value(), typed.statements[position - 1].state.value()))
      out.candidate_state_supported = true;
  // Second way: a checked link leads from a candidate statement to one that has the state. If
  // statement 1 holds the candidate and is linked by same_terms to statement 2, statement 2's
  // state counts. The direction matters, as only links starting at a candidate are followed. The
  // range test must come before the subtraction: with three statements, a target of 0 or 4 is
  // skipped, and 0 would otherwise wrap around to a huge index.
  for (const auto& link : links) {
    if ((link.kind == ss::LinkKind::same_terms || link.kind == ss::LinkKind::confirms) && is_candidate(link.from) && link.to >= 1 &&
        link.to <= typed.statements.size() &&
        ss::state_satisfies(contract.requested_state.value(), typed.statements[link.to - 1].state.value()))
      out.candidate_state_supported = true;
  }
  // Both verdicts say keep but the state was not shown. If the reply had more confirms links than
  // survived checking, say 2 against 1, a lost link may be the cause, so the attempt is marked for
  // a repeat.
  if (out.status == SpanDecision::keep && out.period == SpanDecision::keep && !out.candidate_state_supported) {
    const auto confirms = [](const auto& list) {
      return std::count_if(list.begin(), list.end(), [](const ss::StateLink& l) { return l.kind == ss::LinkKind::confirms; });
    };
    out.repair_confirmation_reference = confirms(typed.links) > confirms(links);
  }
  return out;
}

// The fact-period preparation: the timeline state, the final temporal view and the annotations.
struct TimeEvidence {
  std::optional<timeline::TimelineState> state;
  Json history = nullptr;
  Json annotations = nullptr;
};

// Collects the evidence in up to two model stages, claims and then the relations between them.
// Either may be skipped or fail without ending the audit: the history and the annotations are
// built in every case, just with less to go on.
TimeEvidence gather_time_evidence(DialogueRun& run, const TurnPacket& packet, const SupportingExchange& exchange,
                                  const StateContract& contract) {
  TimeEvidence out;
  const std::string turns_json = timeline::exchange_turns_json(packet.turns, exchange);
  if (run.model_calls() <= kTimelineCallLimit) {
    if (auto claims = ask_record<timeline::ClaimsSelection>(
            run, {"verify-dialogue-timeline", texts::kTimelineInstruction, turns_json, kTimelineTokens}))
      out.state = timeline::TimelineState{std::move(claims->claims), {}};
  }
  // The call count is read again because the claims stage may have moved it. At exactly
  // kTimelineCallLimit the stage still runs; one above, it is skipped.
  if (out.state && run.model_calls() <= kTimelineCallLimit) {
    // This first pass has claims but no relations yet. It serves to find which claims pass the
    // checks, so that the links stage is offered only those ids.
    const Json first =
        timeline::extract_claims(packet.turns, exchange, &*out.state, base::clock().unix_seconds(), run.utc_offset());
    const std::string view = timeline::checked_view_text(first);
    const auto ids = timeline::checked_claim_ids(Json::parse(view).value("claims", Json::array()));
    // A relation needs two claims, so with none or one the model call is saved.
    if (ids.size() >= 2) {
      const Json schema = timeline::links_schema(ids);
      StageRequest request{"verify-dialogue-timeline-links", texts::kTimelineLinksInstruction,
                           timeline::links_message(turns_json, view), kLinksTokens};
      // The request holds only a pointer, so the schema must stay alive until ask_record returns.
      request.schema = &schema;
      if (auto links = ask_record<timeline::LinksSelection>(run, request))
        out.state->relations = std::move(links->relations);
    }
  }
  // Extracted again because the relations may have been added since the first pass. A null state
  // means the claims stage was skipped or gave no usable reply.
  out.history = timeline::extract_claims(packet.turns, exchange, out.state ? &*out.state : nullptr,
                                         base::clock().unix_seconds(), run.utc_offset());
  out.annotations = calendar_annotations(packet, exchange, contract, run.question_time(), run.utc_offset());
  return out;
}

// One row per attempt; false when it could not be written.
bool write_audit_row(DialogueRun& run, const SupportingExchange& exchange, std::optional<std::int64_t> branch_index,
                     const Json& audit) {
  store::StoreHandle* store = run.store();
  // Having no store counts as success, so the audit goes on; a store without a connection is a
  // failure and ends it.
  if (!store) return true;
  auto db = store->connection();
  if (!db) return false;
  auto insert = (*db)->prepare(
      "INSERT INTO research_statement_audits(run_id, session_id, branch_index, audit_json) VALUES(?1, ?2, ?3, ?4)");
  if (!insert) return false;
  if (!insert->bind_all(run.run_id(), exchange.session_id, branch_index, base::json::to_compact_string(audit)))
    return false;
  return insert->execute().has_value();
}

}  // namespace

nlohmann::json calendar_annotations(const TurnPacket& packet, const SupportingExchange& exchange,
                                    const StateContract& contract, std::int64_t question_time,
                                    std::int32_t utc_offset) {
  // Stays empty if the question's local date cannot be found or the time words do not resolve. The
  // annotations are still built, with a null requested period.
  std::optional<periods::Period> requested;
  if (const auto today = periods::local_date(question_time, utc_offset))
    requested = periods::resolve_date_expression(contract.time_span, *today);
  Json turns = Json::array();
  for (const auto& turn : packet.turns) {
    if (!on_turn_list(exchange.exchange_turn_ids, turn.id)) continue;
    const auto date = periods::local_date(turn.recorded_at, utc_offset);
    Json mentions = nullptr;
    // Without a local date the mentions stay null, which differs from a dated turn with no
    // mentions: that one gets an object with an empty list.
    if (date) {
      const auto found = periods::find_calendar_mentions(turn.text, *date);
      periods::MentionWalk walk{found, 0, requested};
      Json items = Json::array();
      bool truncated = false;
      // The walk goes one mention past the limit to learn whether anything was cut. Sixteen
      // mentions give 16 items and truncated false; a seventeenth is not stored but sets truncated
      // to true.
      while (auto mention = periods::calendar_mentions_next(walk)) {
        if (items.size() == kMentionItems) {
          truncated = true;
          break;
        }
        items.push_back(std::move(*mention));
      }
      mentions = Json{{"applicability", texts::kMentionApplicability},
                      {"items", std::move(items)},
                      {"truncated", truncated}};
    }
    turns.push_back(Json{{"calendar_expressions_covered", false},
                         {"calendar_mentions", std::move(mentions)},
                         {"intervals", nullptr},
                         {"overlaps_requested_period", nullptr},
                         {"recording_local_date", date ? Json(periods::date_text(*date)) : Json(nullptr)},
                         {"source_valid", false},
                         {"time_quotes", nullptr},
                         {"turn_id", turn.id}});
  }
  return Json{{"requested_period", requested ? periods::period_json(*requested) : Json(nullptr)},
              {"requested_time_quote", contract.time_span},
              {"roster_valid", false},
              {"turns", std::move(turns)}};
}

std::string status_message(const DialogueRun& run, const TurnPacket& packet, const SupportingExchange& exchange,
                           const StateContract& contract, const nlohmann::json& annotations) {
  // With this scope the time limits which recordings are searched, not the fact. The model is
  // therefore told "unspecified" and given no time words; otherwise it might judge the statement
  // against a time that does not apply to it.
  const bool recording = contract.time_scope == TimeScope::recording;
  const auto today = periods::local_date(run.question_time(), run.utc_offset());
  std::string out = "Requested state: " + contract.requested_state.text();
  out += "\nRequested applicable time: " + (recording ? std::string("unspecified") : contract.requested_time.text());
  out += "\nTime words: " + (recording ? std::string() : contract.time_span);
  out += "\nMatched candidate: " + exchange.candidate;
  out += "\nQuestion local date: " +
         (today ? periods::date_text(*today) + " " + offset_text(run.utc_offset()) : std::string());
  out += "\nQuestion timestamp (Unix seconds): " + std::to_string(run.question_time());
  // Speech times go into the packet only for a fact period, the same condition under which the
  // audit uses the dated stage and collects annotations.
  out += "\nCanonical packet (recorded_at is speech time, not validity):\n" +
         base::json::to_compact_string(status_packet(packet, exchange, contract.fact_period()));
  if (!annotations.is_null()) {
    out += "\nHost calendar annotations (all original turns remain visible): " +
           base::json::to_compact_string(annotations) + "\n" + std::string(texts::kAnnotationsNote);
  }
  return out;
}

// Returns without a model call or an audit row when the contract is unresolved or asks for nothing
// special. Otherwise it makes one or two attempts, and whatever stays undecided after them is
// unknown, never keep.
SpanDecision audit_statement_status(DialogueRun& run, const TurnPacket& packet, const SupportingExchange& exchange,
                                    const StateContract& contract, std::optional<std::int64_t> branch_index) {
  // 1. The entry gate.
  if (contract.requested_state == RequestedState::unresolved || contract.requested_time == RequestedTime::unresolved)
    return SpanDecision::unknown;
  if (contract.time_scope == TimeScope::unresolved) return SpanDecision::unknown;
  if (!contract.constrains()) return SpanDecision::keep;

  // 2. Time evidence for a fact that must hold in a period.
  const bool dated = contract.fact_period();
  TimeEvidence time;
  if (dated) time = gather_time_evidence(run, packet, exchange, contract);

  // 3, 4. The status message and the stage.
  const std::string message = status_message(run, packet, exchange, contract, time.annotations);
  const std::vector<PacketTurn> turns = packet.turns;
  // Built outside the loop because each undated request stores a pointer to it; the dated stage
  // sends no schema.
  const Json undated_schema = dated ? Json(nullptr) : ss::undated_statements_schema(turns, exchange);
  // The part of the row that is the same for every attempt; each attempt copies it and adds its
  // own findings. A nested list becomes a JSON object only while each of its entries is a pair
  // starting with a string, so an entry of another form would turn it into an array.
  const Json base_record{
      {"contract",
       {{"requested_state", contract.requested_state.text()},
        {"requested_time", contract.requested_time.text()},
        {"state_span", contract.state_span},
        {"time_scope", contract.time_scope.text()},
        {"time_span", contract.time_span}}},
      {"graph", graph_json(packet, exchange)},
      {"packet",
       {{"assertion_kind", exchange.kind.text()},
        {"candidate", exchange.candidate},
        {"candidate_turn_ids", exchange.value_turn_ids},
        {"session_id", exchange.session_id},
        {"source_turn_ids", exchange.exchange_turn_ids},
        {"text", exchange.text}}},
      {"period_audit", time.annotations},
      {"temporal_history", time.history},
      {"temporal_selection", time.state ? time.state->to_json() : Json(nullptr)}};

  // 5. At most two attempts; the second carries the repair note.
  for (std::size_t attempt = 0; attempt < kAttempts; ++attempt) {
    std::string user = message;
    if (attempt > 0) user += "\n" + std::string(dated ? texts::kDatedRepairNote : texts::kUndatedRepairNote);
    if (!dated) user += "\n" + std::string(texts::kUndatedNote);
    StageRequest request{dated ? "verify-dialogue-status" : "verify-dialogue-status-undated",
                         dated ? texts::kDatedStatusInstruction : texts::kUndatedStatusInstruction, std::move(user),
                         kStatusTokens};
    if (!dated) request.schema = &undated_schema;
    // Declared inside the loop so that a failed second reply cannot be judged by the first one's
    // content. It stays empty both when no reply comes and when the reply is not JSON.
    std::optional<Json> raw;
    run.ask(request, [&](std::string_view text) {
      auto value = base::json::parse(text);
      if (!value) return false;
      raw = std::move(*value);
      return true;
    });
    const Attempt seen = read_attempt(raw, turns, exchange, contract, dated);
    const Verdict combined = seen.combined();
    // A keep whose requested state was not shown is withdrawn here, while combined still holds it.
    // The return test below needs both values.
    const Verdict decision =
        combined == SpanDecision::keep && !seen.candidate_state_supported ? Verdict() : combined;

    Json audit = base_record;
    audit["candidate_state_supported"] = seen.candidate_state_supported;
    audit["checked_links"] = seen.checked_links;
    audit["checked_statement_times"] = seen.checked_statement_times;
    audit["checks"] = seen.checks;
    // An empty decision is stored as "Invalid" just like unknown. The source_valid field tells
    // them apart in part: it is false when the attempt gave no combined verdict at all.
    audit["decision"] = decision ? decision_json(decision) : Json("Invalid");
    audit["period_decision"] = decision_json(seen.period);
    audit["raw_selection"] = seen.raw_selection;
    audit["repair_confirmation_reference"] = seen.repair_confirmation_reference;
    audit["selection"] = seen.selection;
    audit["source_valid"] = combined.has_value();
    audit["state_decision"] = decision_json(seen.status);
    // A verdict that cannot be recorded is not returned, so even a clear keep becomes unknown
    // here.
    if (!write_audit_row(run, exchange, branch_index, audit)) return SpanDecision::unknown;

    // Reject, unknown and a supported keep end the audit at once. An unsupported keep with no lost
    // confirms link ends it as unknown, since decision is empty. Only an attempt without a
    // combined verdict, or one marked for a repeat, goes round again.
    if (combined && !seen.repair_confirmation_reference) return decision.value_or(SpanDecision::unknown);
  }
  return SpanDecision::unknown;
}

}  // namespace corvalune::discover::dialogue_graph
