/*
 * Turns a proposal into its JSON payload and back, and checks the rules that tie its fields and
 * events to its sources. The two directions mirror each other member by member, so a change to one
 * needs the same change in the other. Reading checks only the payload's shape; validate_proposal
 * then checks how the values fit together, and recall runs it on each claim it has read. Spans and
 * events name their sources by position in the sources list, so the order of that list is part of
 * the claim.
 */
#include "memory/proposal.h"

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "memory/texts.h"
#include "source_validation/literal_span.h"

namespace corvalune::memory {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;
using Reader = base::json::Record;
using source_validation::quote_matches_source;

// Matched byte for byte, so "Asserted" is not a state. Taking a word out makes stored claims whose
// events use it fail validation, and recall then skips them.
constexpr std::array<std::string_view, 10> kEventStates = {
    "asserted", "proposed",  "accepted",  "disputed",  "refused",
    "unknown",  "estimated", "corrected", "cancelled", "conditional"};
// Tested by validate_proposal alone; from_json accepts any text here.
constexpr std::array<std::string_view, 4> kAssertionBases = {"statement", "unresolved", "question_only",
                                                             "confirmed_question"};

// An unstated field is still written, as {"text":"","spans":[]}, because read_field asks for both
// members. Keys come out in the order they are assigned, so swapping two assignments changes the
// payload's bytes.
OrderedJson field_json(const Field& field) {
  OrderedJson spans = OrderedJson::array();
  for (const auto& span : field.spans) {
    OrderedJson item;
    item["source_index"] = span.source_index;
    item["quote"] = span.quote;
    spans.push_back(std::move(item));
  }
  OrderedJson out;
  out["text"] = field.text;
  out["spans"] = std::move(spans);
  return out;
}

// Writes null instead of leaving the member out, so an absent speaker stays distinct from an empty
// one when the payload is read back.
OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// A span's source_index is only known to be unsigned here. The fields are read before the sources,
// so the comparison with the number of sources waits for validate_proposal.
Result<Field> read_field(const Json& value) {
  auto record = TRY(Reader::open(value, "Field", {"text", "spans"}));
  Field field;
  field.text = TRY(record.text("text"));
  for (const auto& item : *TRY(record.array("spans"))) {
    auto span = TRY(Reader::open(item, "Span", {"source_index", "quote"}));
    Span read;
    read.source_index = TRY(span.unsigned_integer("source_index"));
    read.quote = TRY(span.text("quote"));
    field.spans.push_back(std::move(read));
  }
  return field;
}

Result<Source> read_source(const Json& value) {
  auto record = TRY(Reader::open(value, "Source",
                                 {"session_id", "stable_id", "recorded_at", "speaker", "source", "start_ms",
                                  "end_ms", "word_start", "word_end", "text"}));
  Source source;
  source.session_id = TRY(record.integer("session_id"));
  source.stable_id = TRY(record.text("stable_id"));
  source.recorded_at = TRY(record.integer("recorded_at"));
  source.speaker = TRY(record.text_or_null("speaker"));
  source.source = TRY(record.text("source"));
  source.start_ms = TRY(record.integer("start_ms"));
  source.end_ms = TRY(record.integer("end_ms"));
  source.word_start = static_cast<std::int64_t>(TRY(record.unsigned_integer("word_start")));
  source.word_end = static_cast<std::int64_t>(TRY(record.unsigned_integer("word_end")));
  // The positions are read as unsigned and then cast, so one above the signed 64-bit range turns
  // negative: 9223372036854775808 becomes -9223372036854775808 and is refused here.
  if (source.word_start < 0 || source.word_end < 0)
    return Reader::fail("Source", "invalid value: word positions out of range");
  source.text = TRY(record.text("text"));
  return source;
}

Result<SourceEvent> read_event(const Json& value) {
  auto record =
      TRY(Reader::open(value, "SourceEvent", {"source_index", "candidate_source_index", "state", "quote"}));
  SourceEvent event;
  event.source_index = TRY(record.unsigned_integer("source_index"));
  event.candidate_source_index = TRY(record.unsigned_integer("candidate_source_index"));
  // Any text passes at this point; is_event_state judges it during validation.
  event.state = TRY(record.text("state"));
  event.quote = TRY(record.text("quote"));
  return event;
}

// The limit counts bytes, so a non-ASCII character uses two to four of it. A quote of exactly
// 12,000 bytes passes.
bool quote_within_bounds(std::string_view quote) {
  return !base::is_blank(quote) && quote.size() <= kQuoteLimit;
}

}  // namespace

bool is_event_state(std::string_view state) {
  for (auto known : kEventStates)
    if (known == state) return true;
  return false;
}

Result<std::string> Proposal::to_json() const {
  // The ordered type keeps keys as inserted, where plain nlohmann::json would sort them. The
  // sequence of assignments below is therefore the payload's format and feeds the fingerprint.
  OrderedJson out;
  out["subject"] = field_json(subject);
  out["property"] = field_json(property);
  out["value"] = field_json(value);
  out["unit"] = field_json(unit);
  out["status"] = field_json(status);
  out["timeframe"] = field_json(timeframe);
  // A payload that holds "events":[] reads as the same proposal as one without the member, and is
  // written back without it.
  if (!events.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& event : events) {
      OrderedJson item;
      item["source_index"] = event.source_index;
      item["candidate_source_index"] = event.candidate_source_index;
      item["state"] = event.state;
      item["quote"] = event.quote;
      list.push_back(std::move(item));
    }
    out["events"] = std::move(list);
  }
  out["candidate"] = candidate;
  out["assertion_basis"] = assertion_basis;
  OrderedJson list = OrderedJson::array();
  for (const auto& source : sources) {
    OrderedJson item;
    item["session_id"] = source.session_id;
    item["stable_id"] = source.stable_id;
    item["recorded_at"] = source.recorded_at;
    item["speaker"] = optional_text(source.speaker);
    item["source"] = source.source;
    item["start_ms"] = source.start_ms;
    item["end_ms"] = source.end_ms;
    item["word_start"] = source.word_start;
    item["word_end"] = source.word_end;
    item["text"] = source.text;
    list.push_back(std::move(item));
  }
  out["sources"] = std::move(list);
  OrderedJson origin;
  origin["protocol"] = provenance.protocol;
  origin["model"] = provenance.model;
  origin["model_digest"] = optional_text(provenance.model_digest);
  out["provenance"] = std::move(origin);
  // dump() throws on text that is not valid UTF-8; the catch turns that into a failed Result, so
  // callers see no exception.
  try {
    // The library writes exactly the escapes JSON requires and leaves "/" and non-ASCII text as it is.
    return out.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(uncoded, error.what());
  }
}

Result<Proposal> Proposal::from_json(std::string_view text) {
  const Json value = TRY(base::json::parse(text));
  auto record = TRY(Reader::open(value, "Proposal",
                                 {"subject", "property", "value", "unit", "status", "timeframe", "sources",
                                  "events", "candidate", "assertion_basis", "provenance"}));
  Proposal proposal;
  proposal.subject = TRY(read_field(*TRY(record.required("subject"))));
  proposal.property = TRY(read_field(*TRY(record.required("property"))));
  proposal.value = TRY(read_field(*TRY(record.required("value"))));
  proposal.unit = TRY(read_field(*TRY(record.required("unit"))));
  proposal.status = TRY(read_field(*TRY(record.required("status"))));
  proposal.timeframe = TRY(read_field(*TRY(record.required("timeframe"))));
  for (const auto& item : *TRY(record.array("sources"))) proposal.sources.push_back(TRY(read_source(item)));
  // The one optional member: when it is absent the proposal keeps its empty event list.
  if (record.has("events")) {
    for (const auto& item : *TRY(record.array("events"))) proposal.events.push_back(TRY(read_event(item)));
  }
  proposal.candidate = TRY(record.text("candidate"));
  proposal.assertion_basis = TRY(record.text("assertion_basis"));
  auto origin = TRY(
      Reader::open(*TRY(record.required("provenance")), "Provenance", {"protocol", "model", "model_digest"}));
  proposal.provenance.protocol = TRY(origin.text("protocol"));
  proposal.provenance.model = TRY(origin.text("model"));
  proposal.provenance.model_digest = TRY(origin.text_or_null("model_digest"));
  return proposal;
}

// The checks run in a fixed order and the first broken rule is answered. Later steps lean on
// earlier ones: indexes are compared with a source list already known to be neither empty nor too
// long.
Result<void> validate_proposal(const Proposal& proposal) {
  const auto& sources = proposal.sources;
  // 1. Bounds and provenance.
  bool basis_known = false;
  for (auto basis : kAssertionBases) basis_known = basis_known || basis == proposal.assertion_basis;
  // Sizes are in bytes and each limit is inclusive: 32 sources pass, 33 fail. The model has an
  // upper limit but may be empty, while the protocol must be stated.
  if (sources.empty() || sources.size() > kSourceLimit || base::is_blank(proposal.candidate) ||
      proposal.candidate.size() > kCandidateLimit || base::is_blank(proposal.provenance.protocol) ||
      proposal.provenance.protocol.size() > kProtocolLimit ||
      proposal.provenance.model.size() > kModelLimit || !basis_known)
    return fail(uncoded, std::string(texts::kBounds));
  // 2. Duplicate sources.
  std::set<std::tuple<std::int64_t, std::string_view, std::int64_t, std::int64_t>> seen;
  for (const auto& source : sources) {
    // Two sources are duplicates when recording, utterance and word span all agree; speaker, times
    // and text are not compared. Spans [0, 5) and [3, 8) of one utterance overlap and still pass.
    // The set holds views into the proposal's strings, which outlive it.
    if (!seen.emplace(source.session_id, source.stable_id, source.word_start, source.word_end).second)
      return fail(uncoded, std::string(texts::kDuplicateSource));
  }
  // 3. Field witnesses.
  for (const Field* field : {&proposal.subject, &proposal.property, &proposal.value, &proposal.unit,
                             &proposal.status, &proposal.timeframe}) {
    // The last comparison demands that text and spans are both present or both absent. Text "40"
    // without spans gives false != true and fails; blank text without spans gives true != true,
    // which is false, and passes.
    if (field->text.size() > kFieldTextLimit || field->spans.size() > kFieldSpanLimit ||
        base::is_blank(field->text) != field->spans.empty())
      return fail(uncoded, std::string(texts::kFieldWitnesses));
    for (const auto& span : field->spans) {
      // The index is tested before it is used, and the quote has to match the very source it
      // names; a match in another source does not count.
      if (span.source_index >= sources.size()) return fail(uncoded, std::string(texts::kUnknownWitness));
      if (!quote_within_bounds(span.quote) ||
          !quote_matches_source(span.quote, sources[span.source_index].text))
        return fail(uncoded, std::string(texts::kWitnessNotInSource));
    }
  }
  // 4, 5. Events.
  if (proposal.events.size() > kEventLimit) return fail(uncoded, std::string(texts::kTooManyEvents));
  // Holds the sources that already carry an event, since a source may carry one at most.
  std::set<std::uint64_t> event_sources;
  for (const auto& event : proposal.events) {
    if (event.source_index >= sources.size()) return fail(uncoded, std::string(texts::kUnknownEventSource));
    if (event.candidate_source_index >= sources.size())
      return fail(uncoded, std::string(texts::kUnknownEventCandidate));
    const Source& at = sources[event.source_index];
    const Source& candidate = sources[event.candidate_source_index];
    // The insert comes first in the condition, so it runs for each event that gets this far; a
    // second event on source 2 fails here. The event has to lie in the candidate's recording and
    // start no earlier than the candidate's source: with a candidate at 5000 ms, an event at 5000
    // passes and one at 4999 fails. The literal candidate must also match the candidate source.
    if (!event_sources.insert(event.source_index).second || at.session_id != candidate.session_id ||
        at.start_ms < candidate.start_ms || !is_event_state(event.state) ||
        !quote_within_bounds(event.quote) || !quote_matches_source(event.quote, at.text) ||
        !quote_matches_source(proposal.candidate, candidate.text))
      return fail(uncoded, std::string(texts::kEventWitnesses));
  }
  // 6. The value keeps the literal candidate.
  bool witnessed = false;
  // The span's quote stands in the place of the source text here. A value span that quotes other
  // words of the candidate's turn is no witness, although it passed step 3.
  for (const auto& span : proposal.value.spans)
    witnessed = witnessed || quote_matches_source(proposal.candidate, span.quote);
  // Property and value must be stated; subject, unit, status and timeframe may stay blank. A value
  // without spans leaves witnessed false and fails too.
  if (base::is_blank(proposal.property.text) || base::is_blank(proposal.value.text) || !witnessed)
    return fail(uncoded, std::string(texts::kValueWitness));
  return {};
}

// An absent speaker still leaves its space: a source with no speaker and text "yes", then speaker
// "A" with "no", gives " yes A no". No sources give an empty string.
std::string claim_source_text(const std::vector<Source>& sources) {
  std::string out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) out += ' ';
    out += sources[i].speaker.value_or("");
    out += ' ';
    out += sources[i].text;
  }
  return out;
}

}  // namespace corvalune::memory
