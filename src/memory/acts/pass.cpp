/*
 * Splits a finished session's transcript into sentences, has a language model label each with a
 * speech act from a closed list, and stores the labels as acts linked to earlier utterances.
 * Classifier walks the transcript in windows of primary rows preceded by some context rows, and
 * asks about each window's sentences in batches. A reply goes through read_reply, check_reply and
 * add_acts, and the acts of a window are stored only when all its batches succeeded. Sentence
 * numbers (S1, S2 …) and context row numbers (T1, T2 …) count from one within a window, and the
 * prompt, the schema and the link resolution have to agree on them. The source revision read at
 * the start guards the writes at the end.
 */
#include "memory/acts/pass.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "memory/acts/texts.h"
#include "memory/ledger.h"
#include "memory/enrichment_windows.h"
#include "store/passage_rows.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::memory::acts {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kProtocolPrefix = "closed-dialogue-acts-v3:";
constexpr std::string_view kUnknownSpeaker = "Speaker";
// The reply allowance grows with the batch but has a floor: two sentences would need 96 tokens and
// get 128, three get 144.
constexpr std::uint32_t kTokensPerSentence = 48;
constexpr std::uint32_t kMinimumTokens = 128;
constexpr std::string_view kNoObject = "no JSON object in reply";
// Used only in the schema sent to the model. Replies are read by parse_reference, which takes
// numbers of any length that fit, and resolve checks the range.
constexpr std::string_view kIdPattern = "^[ST][1-9][0-9]{0,2}$";

// The closed list; "none" produces no row.
constexpr std::array<std::string_view, 11> kSpeechActs = {"decision:adopted",
                                                          "decision:rejected",
                                                          "decision:deferred",
                                                          "commitment:promised",
                                                          "proposal:proposed",
                                                          "question:open",
                                                          "requirement:stated",
                                                          "objection:stated",
                                                          "risk:stated",
                                                          "problem:stated",
                                                          "none"};

// Any Unicode character with a numeric type counts as a digit here, so "½" is kept along with "7".
bool is_letter_or_digit(char32_t c) {
  const auto scalar = static_cast<UChar32>(c);
  return u_isUAlphabetic(scalar) || u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The view points into the row's own string, so the row must outlive it. Only a missing speaker
// gets the default; an empty name stays empty.
std::string_view speaker_or_default(const std::optional<std::string>& speaker) {
  return speaker ? std::string_view(*speaker) : kUnknownSpeaker;
}

// Whether the full stop at `dot` closes a number of one or two ASCII digits that starts the row or follows
// white space ("1.", "12." and "3. März" go on; "in 2024." and "done." end).
bool closes_short_number(const std::u32string& text, std::size_t dot) {
  std::size_t digits = 0;
  while (digits < dot && text[dot - 1 - digits] >= U'0' && text[dot - 1 - digits] <= U'9') ++digits;
  if (digits == 0 || digits > 2) return false;
  const std::size_t start = dot - digits;
  // Digits attached to another character are no short number: in "v2. Next" the character before
  // the 2 is a letter, so the full stop ends the sentence.
  return start == 0 || base::is_white_space(text[start - 1]);
}

bool ends_sentence(const std::u32string& text, std::size_t i) {
  const char32_t c = text[i];
  // The last character ends a sentence whatever it is, so text without closing punctuation is not
  // lost. The check also keeps the look at the next character below within the text.
  if (i + 1 == text.size()) return true;
  // Requiring white space after ASCII marks keeps "3.5" whole, and in "What?! Yes" only the second
  // mark splits. The full-width marks below end a sentence without it.
  const bool space_follows = base::is_white_space(text[i + 1]);
  switch (c) {
    case U'!':
    case U'?':
    case U'\u2026':
      return space_follows;
    case U'\uFF01':
    case U'\uFF1F':
    case U'\u3002':
      return true;
    case U'.':
      return space_follows && !closes_short_number(text, i);
    default:
      return false;
  }
}

// ---- reading a reply ----

Result<Json> parse_object(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return fail(parsed.error());
  // Valid JSON that is no object counts as a failure too, so an object wrapped in an array sends
  // read_reply on to its next step.
  if (!parsed->is_object()) return fail(uncoded, "expected a JSON object");
  return std::move(*parsed);
}

// A candidate parsed as it is, else closed at its last good cut point and parsed again.
Result<Json> parse_candidate(std::string_view candidate) {
  auto parsed = parse_object(candidate);
  if (parsed) return parsed;
  if (auto closed = base::json::truncated_json_cut_points(candidate)) {
    if (auto again = parse_object(*closed)) return again;
  }
  // When closing the text does not help, the error of the first parse is returned, which describes
  // what the model actually wrote.
  return parsed;
}

std::optional<std::string_view> candidate_of(std::string_view reply) {
  if (auto object = base::json::first_json_object(reply)) return object;
  // Without a balanced object, everything from the first brace on is handed over. That is the
  // shape of a reply cut off midway, which parse_candidate can try to close.
  const auto brace = reply.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  return reply.substr(brace);
}

Result<Json> read_reply(std::string_view reply) {
  // 1. The reply itself, without a Markdown code fence around it.
  std::string_view text = base::trim(reply);
  bool fenced = false;
  // The longer fence has to be tested first; otherwise "json" would stay in front of the object
  // and the parse would fail.
  if (text.starts_with("```json")) {
    text.remove_prefix(7);
    fenced = true;
  } else if (text.starts_with("```")) {
    text.remove_prefix(3);
    fenced = true;
  }
  if (fenced) {
    while (text.ends_with("```")) text.remove_suffix(3);
    text = base::trim(text);
  }
  auto whole = parse_object(text);
  if (whole) return whole;

  // 2. The first balanced object of the untouched reply, or the reply from its first "{".
  const auto candidate = candidate_of(reply);
  if (!candidate) return fail(uncoded, fmt::format("reply: {}", kNoObject));
  auto read = parse_candidate(*candidate);
  if (read) return read;

  // 3. Escaped quotes undone, when there were any.
  std::string unescaped(reply);
  bool changed = false;
  // Only the backslash is erased, after which `at` stands on the quote and moves past it. {\"S1\":
  // becomes {"S1": in two rounds.
  for (std::size_t at = unescaped.find("\\\""); at != std::string::npos; at = unescaped.find("\\\"", at)) {
    unescaped.erase(at, 1);
    ++at;
    changed = true;
  }
  if (changed) {
    if (auto object = base::json::first_json_object(unescaped)) {
      if (auto again = parse_candidate(*object)) return again;
    }
  }
  // The error comes from step 2, even when the unescaped text was tried afterwards.
  return fail(uncoded, "reply: " + read.error().text());
}

// One sentence's label as the model gave it: the references are still raw strings such as "S2" or
// "T1" until resolve turns them into stable ids.
struct Verdict {
  std::string act = {};
  std::vector<std::string> responds_to = {};
  std::vector<std::string> replaces = {};
};

Result<std::vector<std::string>> text_array(const Json& entry, const char* field) {
  // at() throws when the key is missing, so the caller has to check for the field first, as
  // read_verdict does.
  const auto& value = entry.at(field);
  if (!value.is_array()) return fail(uncoded, fmt::format("invalid type: field `{}` is not an array", field));
  std::vector<std::string> items;
  for (const auto& item : value) {
    if (!item.is_string()) return fail(uncoded, fmt::format("invalid type: an item of `{}` is not a string", field));
    items.push_back(item.get<std::string>());
  }
  return items;
}

Result<std::pair<std::string, Verdict>> read_verdict(const Json& entry) {
  if (!entry.is_object()) return fail(uncoded, "invalid type: expected a verdict object");
  for (const char* field : {"starts", "act", "responds_to", "replaces"}) {
    if (!entry.contains(field)) return fail(uncoded, fmt::format("missing field `{}`", field));
  }
  if (!entry.at("starts").is_string()) return fail(uncoded, "invalid type: field `starts` is not a string");
  if (!entry.at("act").is_string()) return fail(uncoded, "invalid type: field `act` is not a string");
  Verdict verdict{.act = entry.at("act").get<std::string>()};
  verdict.responds_to = TRY(text_array(entry, "responds_to"));
  verdict.replaces = TRY(text_array(entry, "replaces"));
  return std::pair{entry.at("starts").get<std::string>(), std::move(verdict)};
}

// Tells whether the words the model echoed belong to the sentence, which catches verdicts shifted
// to the wrong id. An echo without letters or digits is accepted. Either text may be the shorter
// one: "We will" matches "We will ship it".
bool starts_match(std::string_view starts, std::string_view sentence) {
  const std::string a = leading_words(starts);
  if (a.empty()) return true;
  const std::string b = leading_words(sentence);
  if (a.starts_with(b) || b.starts_with(a)) return true;
  // Catches differences in spacing and punctuation. "Follow-up on" and "Follow up on the bug"
  // differ as leading words, but fold to "followupon" and "followuponthebug".
  return alnum_fold(sentence).starts_with(alnum_fold(starts));
}

// The verdicts of a batch in batch order, or the attempt's failure text.
Result<std::vector<Verdict>> check_reply(std::string_view reply, const std::vector<std::size_t>& batch,
                                         const std::vector<Sentence>& sentences) {
  const Json object = TRY(read_reply(reply));
  std::vector<Verdict> verdicts;
  // Looking ids up in batch order makes verdicts[i] belong to batch[i], which add_acts relies on.
  // One missing or bad verdict rejects the whole reply, while keys outside the batch are ignored.
  for (std::size_t index : batch) {
    const std::string id = fmt::format("S{}", index + 1);
    auto found = object.find(id);
    if (found == object.end()) return fail(uncoded, "reply omitted " + id);
    auto read = read_verdict(*found);
    if (!read) return fail(uncoded, fmt::format("reply {}: {}", id, read.error().text()));
    auto& [starts, verdict] = *read;
    // The schema already lists these values, but the reply is checked again, so a stored kind and
    // state always come from the list.
    if (std::find(kSpeechActs.begin(), kSpeechActs.end(), verdict.act) == kSpeechActs.end())
      return fail(uncoded, fmt::format("reply {}: act outside the closed list", id));
    if (!starts_match(starts, sentences[index].text))
      return fail(uncoded, fmt::format("reply {}: verdict does not match its sentence", id));
    verdicts.push_back(std::move(verdict));
  }
  return verdicts;
}

// ---- turning verdicts into acts ----

// "S" or "T" and a decimal number of at least 1 (one leading "+" allowed); none when malformed.
std::optional<std::pair<char, std::size_t>> parse_reference(std::string_view reference) {
  if (reference.size() < 2 || (reference[0] != 'S' && reference[0] != 'T')) return std::nullopt;
  std::string_view digits = reference.substr(1);
  // std::from_chars takes no plus sign, so one is removed here: "T+3" reads as T3, while "T++3",
  // "S-1", "s2" and "S0" are malformed.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size() || number == 0) return std::nullopt;
  return std::pair{reference[0], number};
}

// The links of one sentence as stable ids without duplicates, and the number of references refused
// because they were malformed, out of range or pointing forward.
struct Resolved {
  std::vector<std::string> ids = {};
  std::int64_t refused = 0;
};

// Turns references into utterance ids; links are between utterances, not sentences. Say S1 and S2
// are in one utterance, S3 in the next and S4 in the one after. For S3, the references S1 and S2
// yield a single id, S3 itself is skipped without being counted, and S4 is refused because it
// comes later.
Resolved resolve(const std::vector<std::string>& references, std::size_t sentence_index,
                 const std::vector<Sentence>& sentences, std::span<const store::UtteranceRow> rows,
                 std::size_t context_rows) {
  Resolved resolved;
  const std::size_t own_row = sentences[sentence_index].row;
  for (const auto& reference : references) {
    if (base::is_blank(reference)) continue;
    const auto parsed = parse_reference(reference);
    if (!parsed) {
      ++resolved.refused;
      continue;
    }
    const auto [letter, number] = *parsed;
    std::size_t row = 0;
    if (letter == 'S') {
      if (number > sentences.size()) {
        ++resolved.refused;
        continue;
      }
      row = sentences[number - 1].row;
      // A sentence of its own utterance is no link, earlier or not.
      if (row == own_row) continue;
      // This has to follow the check for the own utterance; otherwise a reference to a later
      // sentence of the same utterance would be counted as refused instead of skipped.
      if (number - 1 >= sentence_index) {
        ++resolved.refused;
        continue;
      }
    } else {
      if (number > context_rows) {
        ++resolved.refused;
        continue;
      }
      row = number - 1;
      if (row == own_row) continue;
    }
    const std::string& id = rows[row].stable_id;
    // A valid reference to a row without a stable id is dropped but not counted as refused, since
    // there is nothing to link to.
    if (id.empty()) continue;
    if (std::find(resolved.ids.begin(), resolved.ids.end(), id) == resolved.ids.end())
      resolved.ids.push_back(id);
  }
  return resolved;
}

void add_acts(const std::vector<std::size_t>& batch, const std::vector<Verdict>& verdicts,
              const std::vector<Sentence>& sentences, std::span<const store::UtteranceRow> rows,
              std::size_t context_rows, std::vector<MemoryAct>& acts) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Verdict& verdict = verdicts[i];
    // "none" has no colon, so it must be left out before the label is split below.
    if (verdict.act == "none") continue;
    const std::size_t index = batch[i];
    const auto& row = rows[sentences[index].row];
    // An act is stored under its utterance's stable id, so sentences of a row without one yield
    // nothing, although the model was asked about them.
    if (row.stable_id.empty()) continue;
    // "decision:adopted" has its colon at 8 and splits into kind "decision" and state "adopted".
    const auto colon = verdict.act.find(':');
    auto responds = resolve(verdict.responds_to, index, sentences, rows, context_rows);
    // Refused references of `replaces` are dropped without being counted.
    auto replaces = resolve(verdict.replaces, index, sentences, rows, context_rows);
    acts.push_back(MemoryAct{.stable_id = row.stable_id,
                             .kind = verdict.act.substr(0, colon),
                             .state = verdict.act.substr(colon + 1),
                             .quote = sentences[index].text,
                             .responds_to = std::move(responds.ids),
                             .refused_links = responds.refused,
                             .needs_context = false,
                             .replaces = std::move(replaces.ids)});
  }
}

// ---- the requests ----

Json reply_schema(const std::vector<std::size_t>& batch) {
  const Json id_item{{"type", "string"}, {"pattern", kIdPattern}};
  Json act_values = Json::array();
  for (auto act : kSpeechActs) act_values.push_back(act);
  // nlohmann turns a braced list into an object only when each element is a pair starting with a
  // string, so the four names after "required" stay an array.
  const Json verdict{{"type", "object"},
                     {"additionalProperties", false},
                     {"required", {"starts", "act", "responds_to", "replaces"}},
                     {"properties",
                      {{"starts", {{"type", "string"}, {"maxLength", 80}}},
                       {"act", {{"type", "string"}, {"enum", act_values}}},
                       {"responds_to", {{"type", "array"}, {"maxItems", 3}, {"items", id_item}}},
                       {"replaces", {{"type", "array"}, {"maxItems", 1}, {"items", id_item}}}}}};
  Json required = Json::array();
  Json properties = Json::object();
  // Each sentence of the batch becomes a required property and no others are allowed, so the
  // schema asks for exactly one verdict per id.
  for (std::size_t index : batch) {
    const std::string id = fmt::format("S{}", index + 1);
    required.push_back(id);
    properties[id] = verdict;
  }
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", required},
              {"properties", properties}};
}

// Lists all sentences of the window in each request and names the batch only at the end. A verdict
// can therefore refer to sentences of earlier batches, and an S number means the same in each
// batch.
std::string user_message(std::span<const store::UtteranceRow> rows, std::size_t context_rows,
                         const std::vector<Sentence>& sentences, const std::vector<std::size_t>& batch,
                         int attempt) {
  std::string text = "Context turns:\n";
  if (context_rows == 0) text += "(none)\n";
  for (std::size_t i = 0; i < context_rows; ++i)
    text += fmt::format("T{} ({}): {}\n", i + 1, speaker_or_default(rows[i].speaker), rows[i].text);
  text += "\nSentences:\n";
  for (std::size_t i = 0; i < sentences.size(); ++i)
    text += fmt::format("S{} ({}): {}\n", i + 1, speaker_or_default(rows[sentences[i].row].speaker),
                        sentences[i].text);
  text += "\nClassify these S ids: ";
  for (std::size_t i = 0; i < batch.size(); ++i)
    text += fmt::format("{}S{}", i == 0 ? "" : ", ", batch[i] + 1);
  // Attempts count from 0, so only the second one carries the notice.
  if (attempt == 1) text += kRetryNotice;
  return text;
}

// How one attempt ended.
struct Attempt {
  // The two failures are kept apart because classify_window treats them differently: a reply
  // failure shows that the model did answer.
  enum class Kind : std::uint8_t { verdicts, model_failure, reply_failure };
  Kind kind = Kind::verdicts;
  std::vector<Verdict> verdicts = {};
  std::string failure = {};
};

// The facts stay fixed for the window, while attempts adds up the model calls over all its batches
// and goes into the window's record.
struct WindowState {
  WindowFacts facts;
  std::int64_t attempts = 0;
};

// Holds the state of one pass: the totals and the count of model failures carry over from window
// to window, so an object serves a single run.
class Classifier {
 public:
  Classifier(store::StoreHandle& store, language_model::Model& model, std::int64_t session_id)
      : store_(store), model_(model), session_id_(session_id) {}

  Result<PassResult> run() {
    TRY(check_finished());
    // The revision is read before the rows. If the transcript changes in between or later,
    // store_acts finds another revision and writes nothing; read the other way round, old rows
    // could be stored under the new revision.
    const std::int64_t revision = TRY(session_source_revision(store_, session_id_));
    const auto rows = TRY(store_.session_utterances_page(session_id_, kUtteranceLimit, 0));
    const std::string protocol_text = protocol();
    const auto recorded = TRY(memory::recorded_windows(store_, session_id_, kPassName));
    // Rounds up so that a partly filled last window counts. An empty transcript gives no windows,
    // and the pass ends without a model call.
    const std::size_t windows = (rows.size() + kPrimaryRows - 1) / kPrimaryRows;
    for (std::size_t w = 0; w < windows; ++w) {
      if (recorded.contains(static_cast<std::int64_t>(w))) {
        ++result_.windows_skipped;
        continue;
      }
      const std::size_t first = w * kPrimaryRows;
      const std::size_t last = std::min(first + kPrimaryRows, rows.size()) - 1;
      // The comparison keeps the unsigned subtraction from wrapping in the first windows. Taking
      // 10 primary and 4 context rows as an example, window 1 covers rows 10 to 19, context_start
      // is 6, and the span passed on has 14 rows, the first 4 of them context.
      const std::size_t context_start = first >= kContextRows ? first - kContextRows : 0;
      WindowState window{.facts = WindowFacts{.session_id = session_id_,
                                              .window_index = static_cast<std::int64_t>(w),
                                              .first_row = static_cast<std::int64_t>(first),
                                              .last_row = static_cast<std::int64_t>(last),
                                              .source_revision = revision,
                                              .protocol = protocol_text}};
      TRY(classify_window(window, std::span(rows).subspan(context_start, last + 1 - context_start),
                          first - context_start));
    }
    return result_;
  }

 private:
  Result<void> check_finished() {
    auto db = TRY(store_.connection());
    auto finished = TRY(db->prepare("SELECT ended_at IS NOT NULL FROM sessions WHERE id=?1"));
    TRY(finished.bind(1, session_id_));
    // A session that does not exist yields no row and is reported like one that has not ended.
    if (!TRY(finished.step()) || finished.column_int64(0) == 0) return fail(uncoded, std::string(kNotFinalized));
    return ok();
  }

  // Ends with one record for the window: oversize, failed or complete. An error returned from
  // asking the model or from storing leaves this function before any record is written.
  Result<void> classify_window(WindowState& window, std::span<const store::UtteranceRow> rows,
                               std::size_t context_rows) {
    // The budget: the window's rows as the model would read them.
    std::vector<store::TranscriptReplyRow> packet;
    for (const auto& row : rows) packet.push_back(store::TranscriptReplyRow::from_utterance(row));
    // Context rows count towards the budget too. An oversize window costs no model call, and the
    // pass goes on with the next one.
    if (store::passage_rows_json(packet).size() > kWindowJsonBytes) {
      TRY(record_acts_window(store_, window.facts, "oversize", 0, 0, kOversizeDetail));
      ++result_.windows_oversize;
      return ok();
    }

    // Only primary rows give sentences. When there are none, the batch loop does not run and the
    // window is recorded as complete with no acts.
    const auto sentences = window_sentences(rows, context_rows);
    std::vector<MemoryAct> acts;
    // The last batch takes what is left: at 8 sentences a batch, 18 sentences would give batches
    // of 8, 8 and 2.
    for (std::size_t start = 0, batch_index = 0; start < sentences.size();
         start += kBatchSentences, ++batch_index) {
      std::vector<std::size_t> batch;
      for (std::size_t i = start; i < std::min(start + kBatchSentences, sentences.size()); ++i)
        batch.push_back(i);
      Attempt outcome;
      bool reply_failure_seen = false;
      for (int attempt = 0; attempt < 2; ++attempt) {
        outcome = TRY(ask(window, rows, context_rows, sentences, batch, batch_index, attempt));
        if (outcome.kind == Attempt::Kind::verdicts) break;
        if (outcome.kind == Attempt::Kind::reply_failure) reply_failure_seen = true;
      }
      if (outcome.kind != Attempt::Kind::verdicts) {
        // Nothing of the window is kept, not even the acts of its earlier batches.
        TRY(record_acts_window(store_, window.facts, "failed", window.attempts, 0, outcome.failure));
        ++result_.windows_failed;
        // An earlier batch that succeeded, or a reply that could not be used, shows that the model
        // answers, so the count goes back to zero. Otherwise the first batch met nothing but model
        // failures; the window is counted, and a count of two ends the pass, after the failed
        // record has been written.
        if (batch_index > 0 || reply_failure_seen) {
          model_failure_windows_ = 0;
        } else if (++model_failure_windows_ >= 2) {
          return fail(uncoded, std::string(kPassErrorPrefix) + outcome.failure);
        }
        return ok();
      }
      add_acts(batch, outcome.verdicts, sentences, rows, context_rows, acts);
    }

    // All batches are stored in one call, after the last has succeeded. The result counts rows
    // actually inserted and can be lower than the number of acts.
    const std::int64_t stored = acts.empty()
                                    ? 0
                                    : TRY(store_acts(store_, session_id_, window.facts.source_revision,
                                                     window.facts.window_index, window.facts.protocol, acts));
    TRY(record_acts_window(store_, window.facts, "complete", window.attempts, stored, ""));
    result_.acts_stored += static_cast<std::uint64_t>(stored);
    ++result_.windows_completed;
    return ok();
  }

  // One model call; the pass ends (error) on a client failure without a message.
  Result<Attempt> ask(WindowState& window, std::span<const store::UtteranceRow> rows,
                      std::size_t context_rows, const std::vector<Sentence>& sentences,
                      const std::vector<std::size_t>& batch, std::size_t batch_index, int attempt) {
    const language_model::ModelPrompt request{
        .system = std::string(kSystemPrompt),
        .user = user_message(rows, context_rows, sentences, batch, attempt),
        .output_schema = reply_schema(batch),
        .max_tokens = std::max(kMinimumTokens, static_cast<std::uint32_t>(batch.size()) * kTokensPerSentence),
        .temperature = 0.1F,
        .stream = false,
        .interactive = false};
    // The batch and attempt numbers keep the labels of a pass distinct: memory-acts-12-0-1-1 is
    // session 12, first window, second batch, second attempt.
    const std::string label =
        fmt::format("memory-acts-{}-{}-{}-{}", session_id_, window.facts.window_index, batch_index, attempt);
    // Both counters rise before the call, so failed and cancelled calls are included.
    ++result_.model_calls;
    ++window.attempts;
    const auto outcome = model_.generate(label, request);
    switch (outcome.kind) {
      case language_model::ModelOutcome::Kind::completed:
        break;
      case language_model::ModelOutcome::Kind::failed:
      case language_model::ModelOutcome::Kind::unavailable:
        return Attempt{.kind = Attempt::Kind::model_failure, .failure = "model: " + outcome.text};
      case language_model::ModelOutcome::Kind::cancelled:
        // Cancelling is no failed attempt: the error passes through classify_window, so there is
        // no retry, no record for this window and no further window.
        return fail(uncoded, std::string(kPassErrorPrefix) + "cancelled");
    }
    auto verdicts = check_reply(outcome.text, batch, sentences);
    // An unusable reply is an ordinary value here, not an error, so that the caller can ask again.
    // If the second attempt ends this way too, this text becomes the detail of the failed window.
    if (!verdicts)
      return Attempt{.kind = Attempt::Kind::reply_failure, .failure = std::move(verdicts.error()).text()};
    return Attempt{.kind = Attempt::Kind::verdicts, .verdicts = std::move(*verdicts)};
  }

  store::StoreHandle& store_;
  language_model::Model& model_;
  std::int64_t session_id_;
  PassResult result_ = {};
  int model_failure_windows_ = 0;
};

std::string json_id_array(const std::vector<std::string>& ids) {
  return Json(ids).dump();
}

}  // namespace

Result<PassResult> classify_speech_acts(store::StoreHandle& store, language_model::Model& model,
                                        std::int64_t session_id) {
  return Classifier(store, model, session_id).run();
}

Result<std::int64_t> store_acts(store::StoreHandle& store, std::int64_t session_id,
                                std::int64_t expected_revision, std::int64_t window_index,
                                std::string_view protocol_text, const std::vector<MemoryAct>& acts) {
  auto db = TRY(store.connection());
  std::int64_t inserted = 0;
  // The revision check and the inserts share one transaction, so the acts are written for the
  // revision that was checked, and either all of them or none.
  TRY(store::in_immediate_transaction(*db, [&]() -> Result<void> {
    // A session without a version row counts as revision 0, and the query returns a row in either
    // case.
    auto revision = TRY(db->prepare(
        "SELECT COALESCE((SELECT source_revision FROM memory_session_versions WHERE session_id=?1),0)"));
    TRY(revision.bind(1, session_id));
    // The transcript changed since the pass began: nothing of it is written.
    if (!TRY(revision.step()) || revision.column_int64(0) != expected_revision) return ok();
    // The numbered placeholders follow the order of bind_all, not of the columns: refused_links is
    // the seventh column but is bound tenth. A new column needs its number and its place in
    // bind_all to match. OR IGNORE skips a row that breaks a uniqueness rule instead of failing
    // the batch.
    auto insert = TRY(db->prepare(
        "INSERT OR IGNORE INTO memory_acts(session_id,stable_id,kind,state,quote,responds_to,refused_links,"
        "window_index,source_revision,protocol,needs_context,replaces)\n"
        "           VALUES(?1,?2,?3,?4,?5,?6,?10,?7,?8,?9,?11,?12)"));
    for (const auto& act : acts) {
      // The statement is used again for each act, and SQLite takes new bindings only after a
      // reset.
      insert.reset();
      TRY(insert.bind_all(session_id, act.stable_id, act.kind, act.state, act.quote,
                          json_id_array(act.responds_to), window_index, expected_revision, protocol_text,
                          act.refused_links, static_cast<std::int64_t>(act.needs_context ? 1 : 0),
                          json_id_array(act.replaces)));
      inserted += TRY(insert.execute());
    }
    return ok();
  }));
  return inserted;
}

// Cuts the rows after the context into trimmed sentences. Each keeps its row index within the
// span, which add_acts and resolve use to find the utterance. "Done. Ship 3. March?" gives "Done."
// and "Ship 3. March?", because "3." is a short number.
std::vector<Sentence> window_sentences(std::span<const store::UtteranceRow> rows, std::size_t context_rows) {
  std::vector<Sentence> sentences;
  for (std::size_t row = context_rows; row < rows.size(); ++row) {
    // Working on whole characters instead of UTF-8 bytes lets marks such as the ideographic full
    // stop be compared as one unit.
    const std::u32string text = base::decode_utf8(rows[row].text);
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!ends_sentence(text, i)) continue;
      const std::string piece(
          base::trim(base::encode_utf8(std::u32string_view(text).substr(start, i + 1 - start))));
      // White space after the last mark forms a piece of its own, which is empty once trimmed and
      // would otherwise take up an S number.
      if (!piece.empty()) sentences.push_back(Sentence{piece, row});
      start = i + 1;
    }
  }
  return sentences;
}

// Records the window under kPassName, the name by which run looks up the windows to skip. `facts`
// is the number of acts stored.
Result<void> record_acts_window(store::StoreHandle& store, const WindowFacts& window,
                                std::string_view outcome, std::int64_t attempts, std::int64_t facts,
                                std::string_view detail) {
  return memory::record_window(
      store, memory::WindowRecord{.session_id = window.session_id,
                                             .pass = std::string(kPassName),
                                             .window_index = window.window_index,
                                             .first_row = window.first_row,
                                             .last_row = window.last_row,
                                             .source_revision = window.source_revision,
                                             .protocol = window.protocol,
                                             .outcome = std::string(outcome),
                                             .attempts = attempts,
                                             .facts = facts,
                                             .detail = std::string(detail)});
}

// Joins the first three words in lower case, without punctuation at their edges; marks inside a
// word stay, as in "let's".
std::string leading_words(std::string_view text) {
  const std::u32string scalars = base::decode_utf8(text);
  std::vector<std::u32string> pieces;
  std::size_t i = 0;
  while (pieces.size() < 3 && i < scalars.size()) {
    while (i < scalars.size() && base::is_white_space(scalars[i])) ++i;
    if (i == scalars.size()) break;
    const std::size_t start = i;
    while (i < scalars.size() && !base::is_white_space(scalars[i])) ++i;
    pieces.emplace_back(scalars.substr(start, i - start));
  }
  std::string joined;
  for (auto& piece : pieces) {
    std::size_t begin = 0;
    std::size_t end = piece.size();
    while (begin < end && !is_letter_or_digit(piece[begin])) ++begin;
    while (end > begin && !is_letter_or_digit(piece[end - 1])) --end;
    // A piece of punctuation alone is dropped but has used up one of the three places: "- We will
    // ship" gives "we will".
    if (begin == end) continue;
    if (!joined.empty()) joined += ' ';
    joined += base::lower_case(base::encode_utf8(std::u32string_view(piece).substr(begin, end - begin)));
  }
  return joined;
}

// Drops everything but letters and digits, spaces included: "Follow-up: 3 items" becomes
// "followup3items".
std::string alnum_fold(std::string_view text) {
  std::u32string kept;
  for (char32_t c : base::decode_utf8(text)) {
    if (is_letter_or_digit(c)) kept.push_back(c);
  }
  return base::lower_case(base::encode_utf8(kept));
}

// The digest makes the name change with the system prompt, so stored acts and window records show
// which wording they were made with. Changes to the schema or the act list show only if the prefix
// is changed by hand.
std::string protocol() {
  base::Sha256 digest;
  digest.update(kSystemPrompt);
  return std::string(kProtocolPrefix) + base::to_hex(digest.finish());
}

}  // namespace corvalune::memory::acts
