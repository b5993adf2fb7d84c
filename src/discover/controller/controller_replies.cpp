/*
 * Turns the JSON text of three kinds of model reply into typed records, and holds the small word,
 * anchor, card and id helpers that work on such replies and on run state. Each reader follows one
 * path: the text is parsed, brought to an object by `reply_record`, then read field by field.
 * Fields differ in strictness: a lenient one falls back to empty text on a wrong type, while a
 * strict one fails the whole reply. The helpers keep no state between calls, and two of them
 * return pointers into the caller's cards.
 */
#include "discover/controller/controller_replies.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/json.h"
#include "base/json_repeated_member.h"
#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/words/content_words.h"
#include "discover/words/planning_words.h"
#include "discover/run/render_passages.h"
#include "discover/run/run_context.h"
#include "discover/run/switches.h"
#include "discover/words/words.h"

namespace corvalune::discover {

namespace {

using Json = nlohmann::json;

// A reply as the strict reader reads it; a repeated member is worded as the controller's replies name
// it: "duplicate field `name` at …".
Result<Json> parse_reply_value(std::string_view text) {
  // Only the repeated-member refusal is reworded; any other parse failure passes on unchanged.
  auto value = base::json::parse_telling_repeats(text);
  if (!value) {
    const auto& failure = value.error();
    if (failure.is(base::json::JsonRefusal::repeated_member))
      return fail(uncoded, "duplicate field `" + failure.details.name + "`" + failure.details.position);
    return fail(failure.failure);
  }
  return std::move(*value);
}

// An object, or an array of at most fields.size() values in field order, as an object of the given keys.
Result<Json> reply_record(const Json& value, std::span<const std::string_view> fields,
                          std::string_view what) {
  // An object passes through as it is, unknown keys included, so a reader that must reject those
  // has to call `refuse_unknown_keys` afterwards.
  if (value.is_object()) return value;
  if (!value.is_array()) return fail(uncoded, fmt::format("invalid type: expected {}", what));
  // This bound is what keeps `fields[i]` below in range. A shorter array is fine: with the
  // controller fields, ["RETRIEVE", "B2"] becomes action and branch, and the other six keys stay
  // absent.
  if (value.size() > fields.size())
    return fail(uncoded, fmt::format("invalid length {}, expected at most {} values for {}", value.size(),
                            fields.size(), what));
  Json object = Json::object();
  for (std::size_t i = 0; i < value.size(); ++i) object[std::string(fields[i])] = value[i];
  return object;
}

// Stops at the first key outside `fields` and lists the accepted names in the message. A reply
// that came as an array always passes, because `reply_record` took its keys from the same list.
Result<void> refuse_unknown_keys(const Json& object, std::span<const std::string_view> fields) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(fields.begin(), fields.end(), key) != fields.end()) continue;
    std::string expected;
    for (auto field : fields) expected += (expected.empty() ? "`" : ", `") + std::string(field) + "`";
    return fail(uncoded, fmt::format("unknown field `{}`, expected {}", key, expected));
  }
  return {};
}

// Never fails: an absent value, a number, null or an object gives empty text, so callers can't
// tell a malformed field from a missing one. A one-string array is unwrapped, so ["B2"] reads as
// "B2", but ["B1", "B2"] reads as empty.
std::string lenient_text(const Json* value) {
  if (!value) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_array() && value->size() == 1 && (*value)[0].is_string())
    return (*value)[0].get<std::string>();
  return {};
}

std::vector<std::string> lenient_list(const Json* value) {
  if (!value) return {};
  return deserialize_string_list(*value);
}

// One item that isn't a string fails the whole list, and so does null; callers that accept null
// must test for it first.
Result<std::vector<std::string>> strict_texts(const Json& value, std::string_view name) {
  if (!value.is_array()) return fail(uncoded, fmt::format("invalid type at `{}`: expected an array of strings", name));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string())
      return fail(uncoded, fmt::format("invalid type at `{}`: expected an array of strings", name));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Absent or null choices mean no groups. A group may itself be positional, which adds a level of
// nesting: [["12", "15"]] is one group with two recordings, whereas ["12", "15"] puts the plain
// string "12" into `recordings` and is refused.
Result<std::vector<ControllerChoiceReply>> read_choice_groups(const Json* value) {
  std::vector<ControllerChoiceReply> groups;
  if (!value || value->is_null()) return groups;
  if (!value->is_array()) return fail(uncoded, "invalid type at `choices`: expected an array");
  static constexpr std::array<std::string_view, 1> kChoiceFields = {"recordings"};
  for (const auto& item : *value) {
    auto choice = TRY(reply_record(item, kChoiceFields, "a choice group"));
    ControllerChoiceReply group;
    if (const auto* recordings = base::json::find_member(choice, "recordings");
        recordings && !recordings->is_null()) {
      group.recordings = TRY(strict_texts(*recordings, "recordings"));
    }
    // A group without recordings is still added, so the result has one entry per item, in the
    // reply's order.
    groups.push_back(std::move(group));
  }
  return groups;
}

// The order here is part of the reply format, since `reply_record` assigns array values to these
// names by position. Reordering a list or inserting into it changes what positional replies mean.
constexpr std::array<std::string_view, 8> kControllerFields = {"action", "branch",  "missing",    "query",
                                                               "prompt", "anchors", "recordings", "choices"};
constexpr std::array<std::string_view, 4> kRouteFields = {"query_terms", "query", "anchors", "recordings"};
constexpr std::array<std::string_view, 1> kTargetFields = {"decisions"};
constexpr std::array<std::string_view, 3> kDecisionFields = {"id", "action", "relationship"};


// The space before each row keeps its first word from fusing with the text already in `out`.
void append_rows(std::string& out, const EvidenceEntry& entry) {
  for (const auto& row : entry.passage.rows) {
    out += ' ';
    out += row.text;
  }
}

// Equal tokens match at any length. Otherwise both need at least 6 characters, the shorter must
// begin the longer, and the lengths may differ by at most 4: "budget" matches "budgetary" (6 and
// 9), but "plan" doesn't match "plans".
bool token_matches_with_ending(const std::u32string& a, const std::u32string& b) {
  if (a == b) return true;
  if (a.size() < 6 || b.size() < 6) return false;
  const auto& shorter = a.size() <= b.size() ? a : b;
  const auto& longer = a.size() <= b.size() ? b : a;
  if (longer.size() - shorter.size() > 4) return false;
  return longer.compare(0, shorter.size(), shorter) == 0;
}

}  // namespace

// Fails on broken JSON, a non-string action or malformed choices; the other fields are lenient.
// The action's value isn't checked against the known actions here, so the caller has to do that.
Result<ControllerReply> read_controller_reply(std::string_view text) {
  const Json value = TRY(parse_reply_value(text));
  const Json object = TRY(reply_record(value, kControllerFields, "a controller reply"));
  ControllerReply reply;
  if (const auto* action = base::json::find_member(object, "action"); action && !action->is_null()) {
    if (!action->is_string()) return fail(uncoded, "invalid type at `action`: expected a string");
    reply.action = action->get<std::string>();
  }
  reply.branch = lenient_text(base::json::find_member(object, "branch"));
  reply.missing = lenient_text(base::json::find_member(object, "missing"));
  reply.query = lenient_text(base::json::find_member(object, "query"));
  reply.prompt = lenient_text(base::json::find_member(object, "prompt"));
  reply.anchors = lenient_list(base::json::find_member(object, "anchors"));
  reply.recordings = lenient_list(base::json::find_member(object, "recordings"));
  reply.choices = TRY(read_choice_groups(base::json::find_member(object, "choices")));
  return reply;
}

// `query_terms` is the one strict field: it may be left out, but a value that isn't an array of
// strings fails the reply.
Result<ControllerRouteReply> read_route_reply(std::string_view text) {
  const Json value = TRY(parse_reply_value(text));
  const Json object = TRY(reply_record(value, kRouteFields, "a route reply"));
  ControllerRouteReply reply;
  if (const auto* terms = base::json::find_member(object, "query_terms"))
    reply.query_terms = TRY(strict_texts(*terms, "query_terms"));
  reply.query = lenient_text(base::json::find_member(object, "query"));
  reply.anchors = lenient_list(base::json::find_member(object, "anchors"));
  reply.recordings = lenient_list(base::json::find_member(object, "recordings"));
  return reply;
}

// The strictest reader about names: an unknown key fails it both at the top level and inside a
// decision. Wrongly typed values within a decision still become empty text, and a reply without
// `decisions` gives an empty list.
Result<ControllerTargetReply> read_target_reply(std::string_view text) {
  const Json value = TRY(parse_reply_value(text));
  const Json object = TRY(reply_record(value, kTargetFields, "a target reply"));
  TRY(refuse_unknown_keys(object, kTargetFields));
  ControllerTargetReply reply;
  const auto* decisions = base::json::find_member(object, "decisions");
  if (!decisions) return reply;
  if (!decisions->is_array()) return fail(uncoded, "invalid type at `decisions`: expected an array");
  for (const auto& item : *decisions) {
    const Json decision = TRY(reply_record(item, kDecisionFields, "a target decision"));
    TRY(refuse_unknown_keys(decision, kDecisionFields));
    reply.decisions.push_back({lenient_text(base::json::find_member(decision, "id")),
                               lenient_text(base::json::find_member(decision, "action")),
                               lenient_text(base::json::find_member(decision, "relationship"))});
  }
  return reply;
}

// Turns a one-based label into a zero-based index: "B3" or " b+3 " gives 2. "B0", "B", "B-1",
// "B2x" and numbers too large for 64 bits give nothing. The index isn't compared with the number
// of branches, so callers must check it before use.
std::optional<std::uint64_t> parse_branch_id(std::string_view text) {
  text = base::trim(text);
  if (text.size() < 2 || (text[0] != 'B' && text[0] != 'b')) return std::nullopt;
  std::string_view rest = text.substr(1);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  // Testing `end` rejects trailing characters, and testing for zero keeps the subtraction below
  // from wrapping round.
  if (error != std::errc() || end != rest.data() + rest.size() || number == 0) return std::nullopt;
  return number - 1;
}


std::vector<std::string> content_words(std::string_view text) {
  std::vector<std::string> words;
  const std::string terms = question_content_terms(text);
  std::string_view rest = terms;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    auto word = rest.substr(0, space);
    if (!word.empty()) words.emplace_back(word);
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return words;
}

// Counts occurrences, not distinct words: {a, a, b} against {b} gives 2.
std::size_t count_words_outside(std::span<const std::string> words, std::span<const std::string> others) {
  return static_cast<std::size_t>(std::count_if(words.begin(), words.end(), [&](const std::string& word) {
    return std::find(others.begin(), others.end(), word) == others.end();
  }));
}

// Looks for the anchor's tokens as a consecutive run in the query, after an exact attempt. The
// anchor "quarterly budget" is found in "the quarterly budgets" at the second token. Tokens are
// decoded first so that the length limits count code points rather than bytes.
bool matches_anchor_with_endings(std::string_view query, std::string_view anchor) {
  if (contains_token_sequence(query, anchor)) return true;
  std::vector<std::u32string> query_tokens, anchor_tokens;
  for (const auto& token : word_tokens(query)) query_tokens.push_back(base::decode_utf8(token));
  for (const auto& token : word_tokens(anchor)) anchor_tokens.push_back(base::decode_utf8(token));
  // Without the empty test, an anchor with no tokens would match at the first position, as the
  // inner loop would have nothing to disprove.
  if (anchor_tokens.empty() || query_tokens.size() < anchor_tokens.size()) return false;
  for (std::size_t start = 0; start + anchor_tokens.size() <= query_tokens.size(); ++start) {
    bool all = true;
    for (std::size_t j = 0; j < anchor_tokens.size() && all; ++j)
      all = token_matches_with_ending(anchor_tokens[j], query_tokens[start + j]);
    if (all) return true;
  }
  return false;
}

// Only the texts are normalised, so `form` must already be in normal form.
bool any_text_with_word_form(std::span<const std::string> texts, std::string_view form) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& text) { return word_normal_form(text) == form; });
}

// Joins the resolved question, or the original where there is none, with every branch's label,
// queries and evidence rows, then the rows of `keys`. An entry found both under a branch and in
// `keys` appears twice.
std::string anchor_reference_text(const RunContext& run, std::span<const std::string> keys) {
  std::string out = run.resolved_question.value_or(run.question);
  for (const auto& branch : run.branches) {
    out += ' ';
    out += branch.label;
    for (const auto& query : branch.queries) {
      out += ' ';
      out += query;
    }
    for (const auto* entry : run.evidence_by_keys(branch.evidence_keys)) append_rows(out, *entry);
  }
  for (const auto* entry : run.evidence_by_keys(keys)) append_rows(out, *entry);
  return out;
}

std::set<std::int64_t> passage_recording_ids(std::span<const EvidenceEntry* const> passages) {
  std::set<std::int64_t> ids;
  for (const auto* entry : passages) ids.insert(entry->passage.recording_id);
  return ids;
}

// An empty `ids` counts as contained, even in an empty set, so callers that need at least one
// recording must check that themselves.
bool all_recordings_in(std::span<const std::int64_t> ids, const std::set<std::int64_t>& set) {
  if (ids.empty()) return true;
  if (set.empty()) return false;
  return std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) { return set.contains(id); });
}

// White space is collapsed before shortening, so that runs of blanks don't use up the length
// limit.
std::string missing_fact_text(std::string_view text) {
  return base::shorten_with_ellipsis(base::collapse_white_space(text), 160);
}

// The pointers refer to the caller's cards, which must outlive the map. When two ids differ only
// in ASCII case, the later card wins.
std::map<std::string, const ControllerCard*> cards_by_upper_id(std::span<const ControllerCard> cards) {
  std::map<std::string, const ControllerCard*> index;
  for (const auto& card : cards) index[ascii_upper(card.id)] = &card;
  return index;
}

// Maps the upper-cased form back to the spelling given, for lookups that ignore ASCII case; of
// "b1" and "B1", the later one is kept.
std::map<std::string, std::string> index_by_upper_text(std::span<const std::string> texts) {
  std::map<std::string, std::string> index;
  for (const auto& text : texts) index[ascii_upper(text)] = text;
  return index;
}

std::vector<std::string> recording_id_texts(std::span<const std::int64_t> ids) {
  std::vector<std::string> out;
  for (auto id : ids) out.push_back(std::to_string(id));
  return out;
}

std::string utc_date_text(std::int64_t seconds) {
  return local_date(seconds, 0);
}

std::string_view clarify_absent_recording_error() {
  return "CLARIFY named a recording absent from the current cards";
}

std::vector<std::string> card_words(const ControllerCard& card) {
  std::string text = card.title;
  if (card.summary) text += " " + *card.summary;
  for (const auto& voice : card.voices) text += " " + voice;
  for (const auto& name : card.invited) text += " " + name;
  return distinct_content_words(text);
}

// Returns the first eligible card in list order, not the best match. A card with nothing retrieved
// is taken at once, whatever the terms; one with retrieved content must share a word with `terms`.
// Words are compared exactly, so `terms` should have the form that `card_words` produces. The
// result points into `cards`, or is null when no card qualifies.
const ControllerCard* find_target_card(std::span<const ControllerCard> cards,
                                       const std::set<std::int64_t>& excluded_a,
                                       const std::set<std::int64_t>& excluded_b,
                                       std::span<const std::string> terms) {
  for (const auto& card : cards) {
    if (excluded_a.contains(card.session_id) || excluded_b.contains(card.session_id)) continue;
    if (card.retrieved.empty()) return &card;
    const auto words = card_words(card);
    if (std::any_of(words.begin(), words.end(), [&](const std::string& word) {
          return std::find(terms.begin(), terms.end(), word) != terms.end();
        }))
      return &card;
  }
  return nullptr;
}

}  // namespace corvalune::discover
