#include "discover/answer/line_support.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/text.h"
#include "discover/answer/answer_checks.h"
#include "discover/answer/answer_facts.h"
#include "discover/answer/answer_language.h"
#include "discover/answer/lexicon.h"
#include "discover/answer/line_alignment.h"
#include "discover/answer/line_values.h"
#include "discover/answer/line_wording.h"
#include "discover/answer/number_reading.h"
#include "discover/answer/rewrite_reading.h"
#include "discover/answer/word_stems.h"
#include "discover/planning/scope_phrase.h"
#include "discover/run/exhaustive_common.h"
#include "discover/run/render_passages.h"
#include "discover/run/run_context.h"
#include "discover/run/text_matching.h"
#include "discover/words/words.h"
#include "store/search_words.h"

namespace corvalune::discover {
namespace {

using namespace line_values;
using namespace line_wording;
using std::chrono::days;
using std::chrono::sys_days;

// The roles a reason names the words at fault by.
constexpr std::string_view kNegationRole = "a negation";
constexpr std::string_view kHedgeRole = "a hedge";
constexpr std::string_view kOfferRole = "an offer";
constexpr std::string_view kCountRole = "a count";
constexpr std::string_view kConditionRole = "a condition";
constexpr std::string_view kQuestionRole = "a question";
constexpr std::string_view kBoundRole = "a bound";
constexpr std::string_view kRelationRole = "a relation";
constexpr std::string_view kPastRole = "a past or habit";
constexpr std::string_view kReportRole = "a report or attitude";
constexpr std::string_view kBindingRole = "a word that binds its clause";
constexpr std::string_view kWordsRole = "words";

// The role a word of `roles` is named by in a reason, the one that binds most first.
std::string_view role_name(lexicon::Roles roles) {
  namespace lx = lexicon;
  if ((roles & lx::kCondition) != 0) return kConditionRole;
  if ((roles & lx::kQuestion) != 0) return kQuestionRole;
  if ((roles & lx::kNegates) != 0) return kNegationRole;
  if ((roles & lx::kReport) != 0) return kReportRole;
  if ((roles & lx::kPast) != 0) return kPastRole;
  if ((roles & lx::kHedges) != 0) return kHedgeRole;
  if ((roles & lx::kQuantity) != 0) return kBoundRole;
  if ((roles & (lx::kEvery | lx::kNone | lx::kSome)) != 0) return kCountRole;
  if ((roles & lx::kRelation) != 0) return kRelationRole;
  return kBindingRole;
}

// The role of one mark of line_wording::modality_marks.
std::string_view mark_role(unsigned mark) {
  if (mark == 1u) return kHedgeRole;
  if (mark == 2u) return kOfferRole;
  return kCountRole;
}

// Words as a reason quotes them: each once, in the order found.
std::vector<std::string> unique_words(std::vector<std::string> words) {
  std::vector<std::string> out;
  for (auto& word : words) {
    const std::string lower = base::lower_case(word);
    if (word.empty() || std::any_of(out.begin(), out.end(), [&](const std::string& w) {
          return base::lower_case(w) == lower;
        }))
      continue;
    out.push_back(std::move(word));
  }
  return out;
}

// Texts between typographic or straight double quotes, trimmed, that hold at least one word.
std::vector<std::string> quoted_parts(std::string_view text) {
  std::vector<std::string> out;
  auto take = [&](std::string_view open, std::string_view close) {
    std::size_t at = 0;
    while (true) {
      const std::size_t start = text.find(open, at);
      if (start == std::string_view::npos) return;
      const std::size_t end = text.find(close, start + open.size());
      if (end == std::string_view::npos) return;
      const std::string_view inner = text.substr(start + open.size(), end - start - open.size());
      if (!word_tokens(inner).empty()) out.emplace_back(base::trim(inner));
      at = end + close.size();
    }
  };
  take("\u201C", "\u201D");
  take("\"", "\"");
  return out;
}

// A row's leading line label such as "Scripted demo line 5" or "Item 3 (revised)" (a few words holding a
// digit, before a colon and a space), or empty. A label numbers the line; its number is not something
// anybody said.
std::string_view row_label(std::string_view text) {
  const std::size_t colon = text.find(": ");
  if (colon == std::string_view::npos || colon > 60) return {};
  const std::string_view label = text.substr(0, colon);
  if (label.find_first_of("0123456789") == std::string_view::npos) return {};
  if (label.find_first_of(".!?;,\"") != std::string_view::npos ||
      label.find("\u201C") != std::string_view::npos)
    return {};
  if (store::split_white_space(label).size() > 6) return {};
  return label;
}

// The words said in a row: its text without its line label.
std::string_view said_words(std::string_view text) {
  const std::string_view label = row_label(text);
  return label.empty() ? text : text.substr(label.size() + 2);
}

std::vector<std::string> content_tokens(std::string_view text);

// What the checks read of a row's words, made once for each text: its words and clauses, the values it
// asserts and states, the words a line resting on it may share with it. The rows of a passage are read
// for every line of an answer and by several checks of each; a small cache for each thread reads each
// text once while the lexicon stays as it is.
struct RowReading {
  std::string said;
  lexicon::Text read;        // views into `said`
  StatedQuantities asserted;  // what it says, values it says "not" to left out
  StatedQuantities every;     // every value it states
  std::vector<std::string> tokens;
  std::vector<std::set<std::string>> clause_words;  // content words of each clause
  std::vector<bool> clause_denies;                  // whether each clause denies what it says
  std::vector<std::set<std::string>> part_words;    // content words of each part
  std::vector<unsigned> part_marks;                 // how sure each part is, and of how many
};

std::shared_ptr<const RowReading> reading_of(std::string_view said) {
  thread_local std::unordered_map<std::string, std::shared_ptr<const RowReading>> cache;
  thread_local std::uint64_t generation = 0;
  if (generation != lexicon::generation() || cache.size() > 4096) {
    cache.clear();
    generation = lexicon::generation();
  }
  const std::string key(said);
  if (const auto found = cache.find(key); found != cache.end()) return found->second;
  auto reading = std::make_shared<RowReading>();
  reading->said = key;
  reading->read = lexicon::read_text(reading->said);
  reading->asserted = stated_quantities(split_negated_values(reading->said).asserted);
  reading->every = stated_quantities(reading->said);
  reading->tokens = content_tokens(reading->said);
  const lexicon::Text& read = reading->read;
  for (std::size_t c = 0; c < read.clause_count; ++c) {
    reading->clause_words.push_back(line_wording::content_words(read, c));
    reading->clause_denies.push_back(line_wording::negates(split_negated_values(read.clause(c)).asserted));
  }
  const std::size_t parts = read.words.empty() ? 0 : read.words.back().part + 1;
  for (std::size_t part = 0; part < parts; ++part) {
    reading->part_words.push_back(line_wording::content_words(read, part, true));
    reading->part_marks.push_back(line_wording::modality_marks(read, part));
  }
  cache.emplace(key, reading);
  return reading;
}

// One row of a cited passage.
struct CitedRow {
  const PassageRow* row = nullptr;
  std::string speaker;
  std::string label;
  std::string said;
  std::vector<std::string> tokens;  // what a line resting on it may share with it
  std::shared_ptr<const struct RowReading> reading;  // its words, clauses and values, read once
  StatedQuantities asserted;        // what it says, values it says "not" to left out
  StatedQuantities every;           // every value it states
  sys_days said_on{};
  std::string title;       // its recording's title
  std::int64_t at_ms = 0;  // when it was said, in milliseconds since the epoch
  std::vector<std::string> speaker_words;  // how a line may name who said it
  std::vector<std::string> addressed;      // how a line may name its "you": the passage's one other speaker
  bool affirmed = false;                   // a question the next speaker answers yes to
  std::int64_t recording = 0;
};

// Whether a row opens by saying yes ("yes, that is right", "ja", "对").
bool affirms(std::string_view said) {
  static constexpr std::array<std::string_view, 14> kYes{"yes",   "yeah",  "yep",   "right", "correct", "exactly", "sure",
                                                         "indeed", "ja",   "genau", "richtig", "对",    "是的",    "没错"};
  const auto words = word_tokens(said);
  return !words.empty() && std::find(kYes.begin(), kYes.end(), words.front()) != kYes.end();
}

bool ends_in_question(std::string_view said) {
  const std::string_view trimmed = base::trim(said);
  return trimmed.ends_with('?') || trimmed.ends_with("\uFF1F");
}

// What the numbers, dates, weekdays, months and names of a cited line may come from.
struct LineMaterial {
  std::vector<CitedRow> rows;
  StatedQuantities context;                    // computed and verified values, recording fields, the question
  std::set<std::string> context_names;         // titles, computed and verified values, recording fields
  std::vector<std::string> numbered_speakers;  // speaker labels holding a digit ("Speaker 2")
  std::string spoken;                          // what a quotation may quote
  std::set<std::string> scripts;               // the scripts its passages are written in
  std::set<std::string> person_names;          // its passages' speakers and the names their words capitalise
  std::set<std::string> heard;                 // the recordings' people and their other fields' words
  // The fields of a whole recording the line cites (its title, date and people, in one line): what a line
  // about that recording rests on.
  std::vector<std::pair<std::string, sys_days>> recording_rows;
};

// The values of `rows` (what they assert, or every value they state) and of the line's context.
Values values_of(const LineMaterial& held, std::span<const CitedRow* const> rows, bool asserted_only) {
  Values values;
  for (const auto* row : rows) {
    const StatedQuantities& stated = asserted_only ? row->asserted : row->every;
    hold_stated(values, stated);
    hold_said(values, stated, row->said_on);
  }
  hold_stated(values, held.context);
  return values;
}

void hold_names(std::set<std::string>& names, std::string_view text) {
  for (auto& word : word_tokens(text)) names.insert(std::move(word));
}

// The recording fields a branch answered from the recording asks for (recording_time and the like) when it
// holds `key`: then the recording's date, title or people are what the question asked, not metadata.
std::set<ClaimAct> asked_recording_fields(const RunContext& run, std::string_view key) {
  std::set<ClaimAct> acts;
  for (std::size_t b = 0; b < run.branches.size(); ++b) {
    const auto& branch = run.branches[b];
    if (!branch.answer_from_recording || std::find(branch.evidence_keys.begin(), branch.evidence_keys.end(),
                                                   key) == branch.evidence_keys.end())
      continue;
    const auto act = run.branch_claim_acts.find(b);
    if (act != run.branch_claim_acts.end() && is_recording(act->second)) acts.insert(act->second);
  }
  return acts;
}

// A word's stem, so that "takes" and "take", "raised" and "raise" are one word.
// Every token the checks compare is a stem already, so two tokens share a word exactly when they are equal.
std::string stem(const std::string& word) { return word_stem(word); }


// The words a line and a row may share to show that the line rests on the row: neither stop words nor
// values (a line resting on the row that names its Friday is checked against that row's Friday).
// A run of Chinese is read by its own words, as the lexicon cuts it: a line shares 截图 with a row whatever
// else either says around it.
std::vector<std::string> content_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (auto& token : word_tokens(text)) {
    if (lexicon::table_language(token, lexicon::Language::english) == lexicon::Language::chinese) {
      for (const auto& word : lexicon::read_text(token).words) {
        if (auto content = content_word(word)) out.push_back(std::move(*content));
      }
      continue;
    }
    if (is_stop_word(token) || store::is_language_stop_word("en", token) || names_value(token)) continue;
    out.push_back(stem(token));
  }
  return out;
}

bool starts_upper(std::string_view word);

// The words naming a person as a line's alignment reads them: each word of the name, and a name of
// several words joined by "_" ("speaker_2"), as a line's numbered speaker label is written for it.
std::vector<std::string> person_words(std::string_view name) {
  std::vector<std::string> words = word_tokens(name);
  if (words.size() > 1) {
    std::string joined;
    for (const auto& word : words) joined += (joined.empty() ? "" : "_") + word;
    words.push_back(std::move(joined));
  }
  return words;
}

// A question the next row of its recording answers yes to, said by another speaker, is what both of them
// say: "did we order twelve laptops?" "yes, that is right."
void affirm_questions(std::vector<CitedRow>& rows) {
  for (auto& question : rows) {
    if (!ends_in_question(question.said)) continue;
    const CitedRow* next = nullptr;
    for (const auto& row : rows) {
      if (row.recording != question.recording || row.at_ms <= question.at_ms) continue;
      if (next == nullptr || row.at_ms < next->at_ms) next = &row;
    }
    question.affirmed = next != nullptr && next->speaker != question.speaker && affirms(next->said);
  }
}

LineMaterial line_material(const RunContext& run, const AnswerLine& line,
                           std::span<const std::string> recording_keys) {
  LineMaterial held;
  std::string values, facts;
  for (const auto& key : line.evidence_keys) {
    const auto asked = asked_recording_fields(run, key);
    if (const auto* passage = passage_of(run, key); passage && asked.contains(ClaimAct::recording_time))
      values += local_date(passage->started_at, run.utc_offset_seconds) + "\n";
    if (asked.contains(ClaimAct::recording_people)) {
      for (const auto& fact : recording_facts(run, key)) hold_names(held.heard, fact);
    }
    if (const auto* passage = passage_of(run, key)) {
      const auto said_on = std::chrono::floor<days>(
          std::chrono::sys_seconds(std::chrono::seconds(passage->started_at + run.utc_offset_seconds)));
      for (const auto& row : passage->rows) {
        CitedRow cited;
        cited.row = &row;
        cited.speaker = row.speaker ? *row.speaker : row.source == "microphone" ? "Me" : "";
        cited.label = std::string(row_label(row.text));
        cited.said = std::string(said_words(row.text));
        cited.reading = reading_of(cited.said);
        cited.asserted = cited.reading->asserted;
        cited.every = cited.reading->every;
        cited.said_on = said_on;
        cited.title = passage->title.value_or("");
        cited.at_ms = passage->started_at * 1000 + row.start_ms;
        cited.recording = passage->recording_id;
        held.spoken += row.text + "\n";
        if (cited.speaker.find_first_of("0123456789") != std::string::npos)
          held.numbered_speakers.push_back(cited.speaker);
        for (const auto& word : store::split_white_space(row.text)) {
          if (auto script = word_script(word)) held.scripts.insert(std::move(*script));
        }
        cited.tokens = cited.reading->tokens;
        hold_names(held.person_names, cited.speaker);
        const auto said_words_of = store::split_white_space(cited.said);
        for (std::size_t w = 1; w < said_words_of.size(); ++w) {
          const bool after_stop = ends_clause(said_words_of[w - 1]) && !said_words_of[w - 1].ends_with(',');
          if (starts_upper(said_words_of[w]) && !after_stop && !names_value(said_words_of[w]))
            hold_names(held.person_names, said_words_of[w]);
        }
        cited.speaker_words = person_words(cited.speaker);
        if (row.source == "microphone" || cited.speaker == "Me") {
          cited.speaker_words.push_back("me");
          if (run.asker_name) {
            for (auto& word : person_words(*run.asker_name)) cited.speaker_words.push_back(std::move(word));
          }
        }
        held.rows.push_back(std::move(cited));
      }
      // In a passage of two speakers, each one's "you" is the other.
      const std::size_t first = held.rows.size() - passage->rows.size();

      std::set<std::string> speakers;
      for (std::size_t r = first; r < held.rows.size(); ++r) speakers.insert(held.rows[r].speaker);
      if (speakers.size() == 2) {
        for (std::size_t r = first; r < held.rows.size(); ++r) {
          for (std::size_t o = first; o < held.rows.size(); ++o) {
            if (held.rows[o].speaker == held.rows[r].speaker) continue;
            held.rows[r].addressed = held.rows[o].speaker_words;
            break;
          }
        }
      }
      held.spoken += passage->title.value_or("") + "\n";  // a meeting's title may be quoted too
      hold_names(held.context_names, passage->title.value_or(""));
    }
    for (const auto& [branch, results] : run.answer.deterministic_results) {
      for (const auto& result : results) {
        if (result.evidence_key == key) values += result.result + "\n";
      }
    }
    for (const auto& [branch, found] : run.verification.per_recording_values) {
      for (const auto& value : found) {
        if (std::find(value.keys.begin(), value.keys.end(), key) != value.keys.end())
          values += value.value + "\n";
      }
    }
    const bool whole = std::find(recording_keys.begin(), recording_keys.end(), key) != recording_keys.end();
    if (const auto* passage = passage_of(run, key); whole || (passage && !asked.empty())) {
      // A whole recording's fields as its branches request them; for a passage of a branch answered from
      // its recording, just the fields that branch asks for, and the title with its date (which meeting
      // it dates), never with its people alone.
      std::string fields;
      const std::string title = passage ? passage->title.value_or("") : "";
      const std::string date = passage ? local_date(passage->started_at, 0) : "";
      for (const auto& fact : recording_facts(run, key)) {
        if (whole) facts += fact + "\n";
        const bool wanted = whole || (fact == title ? asked.contains(ClaimAct::recording_identity) ||
                                                          asked.contains(ClaimAct::recording_time)
                                      : fact == date ? asked.contains(ClaimAct::recording_time)
                                                     : asked.contains(ClaimAct::recording_people));
        if (wanted) fields += (fields.empty() ? "" : ", ") + fact;
      }
      if (passage && !fields.empty())
        held.recording_rows.emplace_back(
            std::move(fields), std::chrono::floor<days>(std::chrono::sys_seconds(
                                   std::chrono::seconds(passage->started_at + run.utc_offset_seconds))));
    }
  }
  affirm_questions(held.rows);
  hold_names(held.context_names, values);
  // The recording's people (its voices, those invited) are who was there, not who said what: a line
  // naming one of them rests on a row that person said or that names them.
  hold_names(held.heard, facts);
  values += facts;
  // The question's own numbers and dates may be repeated.
  values += "\n" + run.question;
  held.context = stated_quantities(values);
  return held;
}

bool is_upper_letter(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

bool starts_upper(std::string_view word) {
  const std::u32string scalars = base::decode_utf8(word);
  const auto first = std::find_if(scalars.begin(), scalars.end(),
                                  [](char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; });
  return first != scalars.end() && is_upper_letter(*first);
}

// English stop words that are also given names: capitalised at a sentence's start they name someone.
constexpr std::array<std::string_view, 8> kNameStopWords{"bill", "mo", "ed", "will",
                                                         "don",  "al", "jo", "may"};
// Words for people that are no name: whoever a line calls so must be called so where it rests.
constexpr std::array<std::string_view, 34> kPersonWords{
    "manager",   "managers",   "team",        "teams",        "lead",       "owner",     "boss",
    "client",    "clients",    "customer",    "customers",    "designer",   "engineer",  "engineers",
    "developer", "developers", "intern",      "staff",        "everyone",   "everybody", "someone",
    "somebody",  "anyone",     "anybody",     "colleague",    "colleagues", "people",    "director",
    "organiser", "organizer",  "participant", "participants", "attendee",   "attendees"};

// The words of a line that name someone or something. Capitalised words that are not English stop words,
// weekdays or months, written in a script its passages use (the opening word only when no comma follows
// it); a capitalised stop word inside a sentence, or a given name at its start ("Will takes …"); "Me", the
// recording user's speaker label; words for people ("the manager"); and a line's opening word written in
// lower case ("priya takes …"). German capitalises every noun, so a German line names by capitals only
// "Me" and stop words.
std::vector<std::string> named_words(std::string_view text, const std::set<std::string>& scripts,
                                     bool lower_opening) {
  std::vector<std::string> out;
  const bool german = stop_word_language(text, false) == std::optional<std::string>("German");
  // In a line written in its passages' script, a word in another script is a name ("Мария", "王伟").
  const auto line_script = dominant_script(text);
  const bool passage_script = line_script && scripts.contains(*line_script);
  bool sentence_start = true, first_word = true;
  for (const auto& word : store::split_white_space(text)) {
    const bool opening = std::exchange(first_word, false);
    const bool initial =
        std::exchange(sentence_start, false) || word.starts_with("\u201C") || word.starts_with("\"");
    sentence_start = word.ends_with('.') || word.ends_with(':') || word.ends_with('!') || word.ends_with('?');
    // A line's opening word set off by a comma ("Finally, …") is an adverb far more often than a name.
    if (opening && word.ends_with(',')) continue;
    const auto tokens = word_tokens(word);
    if (tokens.empty()) continue;
    const std::string& token = tokens.front();
    // "According to Dana, …": a line's opening word about the telling names nobody.
    if (opening && lexicon::has_role(lexicon::Language::english, token, lexicon::kFraming)) continue;
    if (std::find(kPersonWords.begin(), kPersonWords.end(), token) != kPersonWords.end()) {
      out.push_back(token);
      continue;
    }
    if (const auto script = word_script(token);
        passage_script && script && !scripts.contains(*script) && !names_value(word)) {
      out.push_back(token);
      continue;
    }
    const bool upper = starts_upper(word);
    if (!upper) {
      if (opening && lower_opening && !store::is_language_stop_word("en", token) && !names_value(word))
        out.push_back(token);
      continue;
    }
    if (token == "me") {
      out.push_back(token);
      continue;
    }
    if (names_value(word)) continue;
    const auto script = word_script(token);
    if (!script || !scripts.contains(*script)) continue;
    if (store::is_language_stop_word("en", token)) {
      const bool given =
          std::find(kNameStopWords.begin(), kNameStopWords.end(), token) != kNameStopWords.end();
      if (token != "i" && (!initial || given)) out.push_back(token);
      continue;
    }
    if (!german) out.push_back(token);
  }
  return out;
}

// The rows a line rests on: the fewest rows that share most of its words with it, chosen greedily (a
// row that shares the most, then whatever another adds); none when it shares no word with any.
std::vector<const CitedRow*> rows_rested_on(const LineMaterial& held, std::string_view text,
                                            const std::vector<std::string>& names) {
  std::vector<std::string> open;
  for (auto& token : content_tokens(text)) {
    const bool named =
        std::any_of(names.begin(), names.end(), [&](const std::string& n) { return stem(n) == token; });
    if (!named && std::find(open.begin(), open.end(), token) == open.end()) open.push_back(std::move(token));
  }
  std::vector<const CitedRow*> out;
  while (!open.empty()) {
    std::size_t best = 0;
    std::vector<const CitedRow*> chosen;
    for (const auto& row : held.rows) {
      const auto shared =
          static_cast<std::size_t>(std::count_if(open.begin(), open.end(), [&](const std::string& t) {
            return std::find(row.tokens.begin(), row.tokens.end(), t) != row.tokens.end();
          }));
      if (shared == 0 || shared < best) continue;
      if (shared > best) chosen.clear();
      best = shared;
      chosen.push_back(&row);
    }
    if (chosen.empty()) break;
    for (const auto* row : chosen) {
      if (std::find(out.begin(), out.end(), row) == out.end()) out.push_back(row);
      std::erase_if(open, [&](const std::string& t) {
        return std::find(row->tokens.begin(), row->tokens.end(), t) != row->tokens.end();
      });
    }
  }
  return out;
}

bool speaks_as_user(const CitedRow& row) {
  return row.row->source == "microphone" || row.speaker == "Me";
}

const HostVerdict kNobody{HostJudgement::refuted, LineFault::person};

// A line's text with the speaker labels and line labels of the rows it rests on taken out: "Speaker 2"
// and "line 5" state no number.
std::string without_labels(std::string text, std::span<const std::string> labels) {
  for (const auto& label : labels) {
    // An empty label names nothing, and searching for it would find the space just written for ever.
    if (label.empty()) continue;
    for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1))
      text.replace(at, label.size(), 1, ' ');
  }
  return text;
}

// "line 5" (any case) where a rested-on row's label ends in it.
std::vector<std::string> line_references(std::string_view text, std::span<const CitedRow* const> rows) {
  std::vector<std::string> out;
  for (const auto* row : rows) {
    const auto words = store::split_white_space(row->label);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (base::ascii_lower(words[i]) != "line") continue;
      for (std::string_view form : {"line ", "Line "}) {
        const std::string reference = std::string(form) + std::string(words[i + 1]);
        if (text.find(reference) != std::string_view::npos) out.push_back(reference);
      }
    }
  }
  return out;
}

// Who and what a set of rows names: the words they say, their speakers (and, for the recording user's
// rows, "Me" and the asker's name), the words they capitalise, and their lines as "speaker: words".
struct RowNames {
  std::set<std::string> words, speakers, capitalised;
  std::string lines;
};

RowNames names_of(const RunContext& run, std::span<const CitedRow* const> rows) {
  RowNames out;
  for (const auto* row : rows) {
    hold_names(out.words, row->said);
    hold_names(out.speakers, row->speaker);
    out.lines += row->speaker + ": " + row->said + "\n";
    if (speaks_as_user(*row)) {
      out.speakers.insert("me");
      if (run.asker_name) hold_names(out.speakers, *run.asker_name);
    }
    for (const auto& word : store::split_white_space(row->said)) {
      if (starts_upper(word)) hold_names(out.capitalised, word);
    }
  }
  out.words.erase("me");  // "Me" is the recording user's label, never a word they said
  return out;
}

// Where a name is found: a speaker, or a word of the rows (a name that is also an English word, "Will" or
// "May", only where it is capitalised, not in "I will take …").
bool names_one(const RowNames& names, const std::string& name) {
  if (names.speakers.contains(name)) return true;
  // A name in another script ("Женя") is the one its Latin letters spell ("Zhenya").
  const std::vector<std::string> one{name};
  if (transliterate_tokens(one) != one && contains_token_sequence(names.lines, name)) return true;
  return (store::is_language_stop_word("en", name) ? names.capitalised : names.words).contains(name);
}

// Everyone and everything the line names is named where it rests, or speaks there. Someone only other
// rows of its passages name or hear leaves the line to a check that reads them, as does a word for people
// the cited words do not use ("the team" for their "we"); a name nobody there has refutes it.
HostVerdict judge_people(const RunContext& run, const LineMaterial& held,
                         std::span<const CitedRow* const> rested, std::span<const std::string> speakers_named,
                         std::span<const std::string> names, bool states_facts) {
  std::vector<const CitedRow*> all;
  for (const auto& row : held.rows) all.push_back(&row);
  const RowNames there = names_of(run, rested), anywhere = names_of(run, all);
  bool elsewhere = false, unnamed = false;
  for (const auto& speaker : speakers_named) {
    if (normalized_contains(speaker, there.lines)) continue;
    if (!normalized_contains(speaker, anywhere.lines)) return kNobody;
    elsewhere = true;
  }
  for (const auto& name : names) {
    if (names_one(there, name) || held.context_names.contains(name)) continue;
    // The host's own line of the recording's fields states who was there, which is what they say.
    if (states_facts && held.heard.contains(name)) continue;
    const bool person_word = std::find(kPersonWords.begin(), kPersonWords.end(), name) != kPersonWords.end();
    if (names_one(anywhere, name)) {
      elsewhere = true;
    } else if (person_word || held.heard.contains(name)) {
      unnamed = true;
    } else {
      return kNobody;
    }
  }
  if (unnamed) return {HostJudgement::unjudged, LineFault::crowd};
  if (elsewhere) return {HostJudgement::unjudged, LineFault::rest};
  return kBacked;
}

// Every value the line asserts is one the rows it rests on assert; one it says "not" to is one they
// state. A value only other rows of its passages give leaves the line to a check that reads them.
HostVerdict judge_line_values(const LineMaterial& held, std::span<const CitedRow* const> rested,
                              bool rests_somewhere, const Polar& polar) {
  const StatedQuantities asserted = stated_quantities(polar.asserted),
                         negated = stated_quantities(polar.negated);
  const auto judge_rows = [&](std::span<const CitedRow* const> rows) {
    std::vector<sys_days> said_on;
    for (const auto* row : rows) said_on.push_back(row->said_on);
    const HostVerdict first = judge_values(said_on, values_of(held, rows, true), asserted);
    if (first.judgement == HostJudgement::refuted) return first;
    const HostVerdict second = judge_values(said_on, values_of(held, rows, false), negated);
    // "by Friday, not Monday": a value set against one the rows give is the contrast that value makes,
    // whether or not the rows name the other.
    if (second.judgement != HostJudgement::backed && contrasts(asserted, negated)) return first;
    return second.judgement == HostJudgement::backed ? first : second;
  };
  const HostVerdict verdict = judge_rows(rested);
  if (verdict.judgement != HostJudgement::refuted || !rests_somewhere) return verdict;
  std::vector<const CitedRow*> all;
  for (const auto& row : held.rows) all.push_back(&row);
  const HostVerdict anywhere = judge_rows(all);
  return anywhere.judgement == HostJudgement::refuted ? anywhere
                                                      : HostVerdict{HostJudgement::unjudged, LineFault::rest};
}

// What a line speaks of, to find the row clauses that speak of it too: its content words without those
// that deny, hedge, offer or count, which are what the negation and hedge checks compare (a line's 没有
// says nothing of which clause it is about), nor the unit of a value ("euros" are said of every sum: the
// budget's say nothing of the grant's). The verb of a change names its topic only when nothing else does:
// "pushed" is said of every date moved, and the launch pushed to June says nothing of the demo.
std::set<std::string> topic_words(const lexicon::Text& line) {
  constexpr lexicon::Roles kNoTopic = lexicon::kNegates | lexicon::kHedges | lexicon::kOffer | lexicon::kEvery |
                                      lexicon::kNone | lexicon::kSome | lexicon::kValueGlue;
  std::set<std::string> out, changes;
  for (const auto& word : line.words) {
    const lexicon::Roles roles = lexicon::roles_of(word);
    if ((roles & kNoTopic) != 0) continue;
    if (auto content = content_word(word)) ((roles & lexicon::kChange) != 0 ? changes : out).insert(std::move(*content));
  }
  return out.empty() ? changes : out;
}

// The value phrases of a text as written: runs of words that name a value ("19 December"), with the unit
// after a number ("55,000 euros").
std::vector<std::string> value_phrases(std::string_view text) {
  const auto words = store::split_white_space(text);
  std::vector<std::string> out;
  const auto trimmed = [](std::string phrase) {
    while (!phrase.empty() && std::string_view(",.;:!?)").find(phrase.back()) != std::string_view::npos)
      phrase.pop_back();
    return phrase;
  };
  for (std::size_t w = 0; w < words.size();) {
    if (!names_value(words[w])) {
      ++w;
      continue;
    }
    std::string phrase(words[w]);
    for (++w; w < words.size() && !ends_clause(words[w - 1]); ++w) {
      const std::string longer = phrase + " " + std::string(words[w]);
      const auto before = stated_quantities(phrase), after = stated_quantities(longer);
      const bool unit = std::any_of(after.numbers.begin(), after.numbers.end(), [](const StatedNumber& n) {
        return !n.unit.empty();
      }) && std::none_of(before.numbers.begin(), before.numbers.end(), [](const StatedNumber& n) {
        return !n.unit.empty();
      });
      if (!names_value(words[w]) && !unit) break;
      phrase = longer;
    }
    out.push_back(trimmed(std::move(phrase)));
  }
  return out;
}

// The kinds of value a text states, a bit each: a number, an amount, a day (a date, weekday or relative
// day), a month, a time of day.
unsigned value_kinds(const StatedQuantities& stated) {
  unsigned kinds = 0;
  for (const auto& number : stated.numbers) kinds |= number.unit.size() == 3 ? 2u : 1u;
  if (!stated.dates.empty() || !stated.weekdays.empty() || !stated.relative_days.empty() || !stated.periods.empty())
    kinds |= 4u;
  if (!stated.months.empty()) kinds |= 8u;
  if (!stated.times.empty()) kinds |= 16u;
  return kinds;
}

std::string_view value_role(const StatedQuantities& stated) {
  if (!stated.weekdays.empty()) return "a weekday";
  if (!stated.dates.empty()) return "a date";
  const unsigned kinds = value_kinds(stated);
  if ((kinds & 2u) != 0) return "an amount";
  if ((kinds & 1u) != 0) return "a number";
  return "a day or time";
}

// A refuted value quoted: the line's value phrases its rows do not give, and theirs of the same kind that
// the line does not give ("Tuesday" where the row says "Friday").
HostVerdict with_value_words(const LineMaterial& held, std::span<const CitedRow* const> rested, const Polar& polar,
                             HostVerdict verdict) {
  std::vector<sys_days> said_on;
  for (const auto* row : rested) said_on.push_back(row->said_on);
  const Values given = values_of(held, rested, true);
  unsigned kinds = 0;
  for (auto& phrase : value_phrases(polar.asserted)) {
    const StatedQuantities stated = stated_quantities(phrase);
    if (judge_values(said_on, given, stated).judgement != HostJudgement::refuted) continue;
    if (verdict.added.empty()) verdict.role = value_role(stated);
    kinds |= value_kinds(stated);
    verdict.added.push_back(std::move(phrase));
  }
  if (verdict.added.empty()) return verdict;
  const StatedQuantities line = stated_quantities(polar.asserted);
  for (const auto* row : rested) {
    Values from_line;
    hold_stated(from_line, line);
    hold_said(from_line, line, row->said_on);
    const std::array<sys_days, 1> day{row->said_on};
    for (auto& phrase : value_phrases(row->said)) {
      const StatedQuantities stated = stated_quantities(phrase);
      if ((value_kinds(stated) & kinds) == 0 || judge_values(day, from_line, stated).judgement != HostJudgement::refuted)
        continue;
      verdict.left_out.push_back(std::move(phrase));
    }
  }
  verdict.added = unique_words(std::move(verdict.added));
  verdict.left_out = unique_words(std::move(verdict.left_out));
  return verdict;
}

// A line that denies what the rows it rests on say, or says what they deny, needs a check that reads
// both: the host cannot tell a reversal from a paraphrase. Only the clauses of a row that speak of what the
// line does count ("the printer hardly works. 20 guests come" denies nothing of the guests).
HostVerdict judge_polarity(std::span<const CitedRow* const> rested, const Polar& polar) {
  const lexicon::Text line = lexicon::read_text(polar.asserted);
  const std::set<std::string> line_words = topic_words(line);
  bool rows_deny = false;
  std::vector<std::string> denials;
  for (const auto* row : rested) {
    const RowReading& reading = *row->reading;
    for (std::size_t c = 0; c < reading.clause_words.size(); ++c) {
      if (!reading.clause_denies[c] || !shares_any(line_words, reading.clause_words[c])) continue;
      rows_deny = true;
      for (auto& word : lexicon::words_with(reading.read, lexicon::kNegates, c)) denials.push_back(std::move(word));
    }
  }
  std::vector<std::string> line_denials = lexicon::words_with(line, lexicon::kNegates);
  if (line_denials.empty() != rows_deny) return kBacked;
  HostVerdict verdict{HostJudgement::unjudged, LineFault::negation, kNegationRole};
  (rows_deny ? verdict.left_out : verdict.added) = unique_words(rows_deny ? std::move(denials) : std::move(line_denials));
  return verdict;
}

// The words of `text` a line carries, as the alignment may match them: each word, its listed form and
// content stem, and each phrase.
std::set<std::string> carried_forms(const lexicon::Text& text) {
  std::set<std::string> carried;
  for (std::size_t w = 0; w < text.words.size(); ++w) {
    const auto& word = text.words[w];
    carried.insert(word.lower);
    carried.insert(std::string(lexicon::listed_form(word.language, word.lower)));
    if (auto content = content_word(word)) carried.insert(std::move(*content));
    if (auto phrase = lexicon::phrase_at(text.words, w)) carried.insert(phrase->form);
  }
  return carried;
}

bool opens_that_clause(std::string_view lower) { return lower == "that" || lower == "dass" || lower == "da\u00DF"; }

// What a line that would line up, but for what binds its clause, leaves out: the binding words of the
// cited clause that speaks most of what the line does, which the line does not carry. A bound keeps the
// value it bounds ("over 20"); a question the line states is quoted whole. The clause is the one the
// alignment lined the line up with, when it says (`at`); where no word of a binding role is left out
// there, the words no table lists that the alignment found left out are quoted.
HostVerdict unbound_words(const LineMaterial& held, std::string_view text, std::optional<UnboundAt> at) {
  namespace lx = lexicon;
  HostVerdict verdict{HostJudgement::unjudged, LineFault::unbound};
  const lx::Text line = lx::read_text(text);
  const std::set<std::string> line_words = content_words(line);
  const std::set<std::string> carried = carried_forms(line);
  const bool line_asks = (lx::roles_in(line) & lx::kQuestion) != 0 ||
                         std::any_of(line.words.begin(), line.words.end(), [](const lx::Word& w) { return w.question; });
  const RowReading* best = nullptr;
  std::size_t clause = 0, most = 0;
  for (const auto& row : held.rows) {
    for (std::size_t c = 0; c < row.reading->clause_words.size(); ++c) {
      const auto& words = row.reading->clause_words[c];
      const auto shared = static_cast<std::size_t>(
          std::count_if(words.begin(), words.end(), [&](const std::string& w) { return line_words.contains(w); }));
      if (shared > most) std::tie(best, clause, most) = std::tuple{row.reading.get(), c, shared};
    }
  }
  if (at && at->row < held.rows.size() && at->clause < held.rows[at->row].reading->clause_words.size()) {
    best = held.rows[at->row].reading.get();
    clause = at->clause;
  }
  if (best == nullptr) return verdict;
  const lx::Text& read = best->read;
  const auto in_clause = [&](std::size_t w) { return w < read.words.size() && read.words[w].clause == clause; };
  const auto written = [&](std::size_t from, std::size_t to) {
    const auto& first = read.words[from];
    const auto& last = read.words[to - 1];
    return std::string(first.text.data(),
                       static_cast<std::size_t>(last.text.data() + last.text.size() - first.text.data()));
  };
  std::size_t first = read.words.size(), last = 0;
  bool asks = false;
  std::vector<std::string> words;
  lx::Roles roles = 0;
  for (std::size_t w = 0; w < read.words.size();) {
    if (!in_clause(w)) {
      ++w;
      continue;
    }
    first = std::min(first, w);
    last = w + 1;
    asks |= read.words[w].question;
    const auto phrase = lx::phrase_at(read.words, w);
    const std::size_t length = phrase ? phrase->length : 1;
    const lx::Roles own = phrase ? phrase->roles : lx::roles_of(read.words[w]);
    const std::string form = phrase ? phrase->form : read.words[w].lower;
    std::size_t end = w + length;
    // A word no table lists that opens a "that" clause reports or holds an attitude ("grumbled that").
    const bool reports = own == 0 && in_clause(end) && opens_that_clause(read.words[end].lower);
    const bool binds = (own & (lx::kBinds | lx::kStretchBinding)) != 0 || reports;
    const auto content = length == 1 ? content_word(read.words[w]) : std::nullopt;
    if (!binds || carried.contains(form) || carried.contains(std::string(lx::listed_form(read.words[w].language, form))) ||
        (content && carried.contains(*content))) {
      w = end;
      continue;
    }
    if ((own & lx::kQuantity) != 0 && in_clause(end) && names_value(read.words[end].text)) ++end;
    words.push_back(written(w, end));
    roles |= reports ? lx::kReport : own;
    w = end;
  }
  if (asks && !line_asks && first < last) {
    verdict.role = kQuestionRole;
    verdict.left_out = {written(first, last) + "?"};
  } else if (!words.empty()) {
    verdict.role = role_name(roles);
    verdict.left_out = unique_words(std::move(words));
  } else if (at && !at->left_out.empty()) {
    // No word of a binding role: the words no table lists that the alignment found left out.
    verdict.role = kBindingRole;
    verdict.left_out = unique_words(std::move(at->left_out));
  }
  return verdict;
}

// The words of a line that none of its cited rows use.
HostVerdict unmatched_words(const LineMaterial& held, std::string_view text) {
  HostVerdict verdict{HostJudgement::unjudged, LineFault::content, kWordsRole};
  std::set<std::string> said;
  for (const auto& row : held.rows) {
    for (const auto& words : row.reading->clause_words) said.insert(words.begin(), words.end());
    said.insert(row.speaker_words.begin(), row.speaker_words.end());
    said.insert(row.addressed.begin(), row.addressed.end());
  }
  for (const auto& [fields, day] : held.recording_rows) {
    const auto words = content_words(lexicon::read_text(fields));
    said.insert(words.begin(), words.end());
  }
  const lexicon::Text line = lexicon::read_text(text);
  for (const auto& word : line.words) {
    const auto content = content_word(word);
    if (!content || said.contains(*content) || said.contains(word.lower) ||
        said.contains(std::string(lexicon::listed_form(word.language, word.lower))))
      continue;
    verdict.added.emplace_back(word.text);
  }
  verdict.added = unique_words(std::move(verdict.added));
  return verdict;
}

// The line lines up with one clause of one row it cites, word for word and in order (line_alignment.h);
// its values are compared as values, from the day each row was said. A line that does not is shown
// unverified with the reason, never as supported: the host cannot tell an honest paraphrase from a
// changed claim. A rewrite into another language than its rows is held to its other checks only: the
// line it rewrites lined up before it was rewritten, and no word table joins the two languages.
HostVerdict judge_alignment(const LineMaterial& held, std::string_view text, LineReading reading) {
  if (held.rows.empty() && held.recording_rows.empty()) return kBacked;
  std::vector<AlignableRow> rows;
  rows.reserve(held.rows.size() + held.recording_rows.size());
  // An affirmed question is read as the statement its answer makes it.
  std::vector<std::string> statements(held.rows.size());
  for (std::size_t r = 0; r < held.rows.size(); ++r) {
    const auto& row = held.rows[r];
    if (row.affirmed) {
      statements[r] = std::string(base::trim(row.said));
      statements[r].resize(statements[r].size() -
                           (statements[r].ends_with('?') ? 1 : std::string_view("\uFF1F").size()));
      statements[r] += ".";
    }
    rows.push_back({row.affirmed ? std::string_view(statements[r]) : std::string_view(row.said), row.speaker_words,
                    row.addressed, row.affirmed ? nullptr : &row.reading->read});
  }
  for (const auto& [fields, day] : held.recording_rows) rows.push_back({fields, {}, {}, nullptr, true});
  const SameValue same_value = [&](std::string_view line_value, std::size_t r, std::string_view row_value) {
    const sys_days day =
        r < held.rows.size() ? held.rows[r].said_on : held.recording_rows[r - held.rows.size()].second;
    const StatedQuantities stated = stated_quantities(row_value);
    Values values;
    hold_stated(values, stated);
    hold_said(values, stated, day);
    const std::array<sys_days, 1> said_on{day};
    const StatedQuantities line_stated = stated_quantities(line_value);
    if (judge_values(said_on, values, line_stated).judgement != HostJudgement::backed) return false;
    // A value phrase is matched whole: "five" is not "two of the five".
    return line_stated.numbers.empty() ||
           std::all_of(stated.numbers.begin(), stated.numbers.end(),
                       [&](const StatedNumber& number) { return holds_number(line_stated.numbers, number.value); });
  };
  std::optional<UnboundAt> unbound;
  switch (align_line(text, rows, same_value, &unbound)) {
    case Alignment::aligned:
      return kBacked;
    case Alignment::unmatched_word:
      return unmatched_words(held, text);
    case Alignment::out_of_order:
      return {HostJudgement::unjudged, LineFault::order};
    case Alignment::unbound:
      return unbound_words(held, text, std::move(unbound));
    case Alignment::other_language:
      if (reading == LineReading::rewritten) return kBacked;
      return {HostJudgement::unjudged, LineFault::language};
  }
  return {HostJudgement::unjudged, LineFault::order};
}

// A line that hedges, offers or counts where the rows it rests on do not (or the other way round) says
// something else: "may take", "volunteered to take" and "takes every screenshot" are not "I will take the
// screenshots". The host cannot weigh the difference, so the line is left to a check that reads both.
// Only the clauses of a row that speak of what the line does count ("with some room left" says nothing
// of "the budget of 52k held").
HostVerdict judge_modality(std::span<const CitedRow* const> rested, std::string_view text) {
  const lexicon::Text line = lexicon::read_text(text);
  const std::set<std::string> line_words = topic_words(line);
  unsigned rows = 0;
  std::vector<const CitedRow*> speaking;
  std::vector<std::size_t> parts;
  for (const auto* row : rested) {
    const RowReading& reading = *row->reading;
    for (std::size_t part = 0; part < reading.part_words.size(); ++part) {
      if (!shares_any(line_words, reading.part_words[part])) continue;
      rows |= reading.part_marks[part];
      speaking.push_back(row);
      parts.push_back(part);
    }
  }
  const unsigned marks = modality_marks(line);
  if (marks == rows) return kBacked;
  // The reason names the first mark on one side only, with the words of each side that make it.
  const unsigned differ = marks ^ rows;
  const unsigned mark = differ & (~differ + 1);
  HostVerdict verdict{HostJudgement::unjudged, LineFault::modality, mark_role(mark)};
  // Counts are one role: "some" for "every" is a count given otherwise.
  const unsigned kind = (mark & 28u) != 0 ? 28u : mark;
  for (const auto& word : marked_words(line)) {
    if ((word.mark & kind) != 0 && (rows & word.mark) == 0) verdict.added.push_back(word.text);
  }
  for (std::size_t p = 0; p < speaking.size(); ++p) {
    for (const auto& word : marked_words(speaking[p]->reading->read, parts[p])) {
      if ((word.mark & kind) != 0 && (marks & word.mark) == 0) verdict.left_out.push_back(word.text);
    }
  }
  verdict.added = unique_words(std::move(verdict.added));
  verdict.left_out = unique_words(std::move(verdict.left_out));
  return verdict;
}

// A row of the run's evidence as the changed-value check reads it: every line of an answer is held against
// every such row, so each is read once for the run (as long as its evidence and the lexicon stay the same).
struct LaterRow {
  std::int64_t at_ms = 0;
  std::shared_ptr<const RowReading> reading;  // its words and what it asserts
  StatedQuantities negated;                   // the values it says "not" to
  std::set<std::string> title_words;          // its recording's title
};

// The rows of every passage of the run's evidence, read once for each evidence: a small cache for each
// thread keyed by what the rows hold, so an answer's lines (and the rewrite's check after them) share it.
std::shared_ptr<const std::vector<LaterRow>> evidence_rows(const RunContext& run) {
  std::string key = std::to_string(run.utc_offset_seconds);
  for (const auto& entry : run.evidence.entries()) {
    const auto* passage = passage_of(run, entry.key);
    if (passage == nullptr) continue;
    key += fmt::format("\x1f{}\x1f{}\x1f{}\x1f{}", entry.key, passage->recording_id, passage->started_at,
                       passage->title.value_or(""));
    for (const auto& row : passage->rows) key += fmt::format("\x1e{}\x1e{}", row.start_ms, row.text);
  }
  thread_local std::unordered_map<std::string, std::shared_ptr<const std::vector<LaterRow>>> cache;
  thread_local std::uint64_t generation = 0;
  if (generation != lexicon::generation() || cache.size() > 64) {
    cache.clear();
    generation = lexicon::generation();
  }
  if (const auto found = cache.find(key); found != cache.end()) return found->second;
  auto rows = std::make_shared<std::vector<LaterRow>>();
  for (const auto& entry : run.evidence.entries()) {
    const auto* passage = passage_of(run, entry.key);
    if (passage == nullptr) continue;
    std::set<std::string> title_words;
    hold_names(title_words, passage->title.value_or(""));
    for (const auto& row : passage->rows) {
      LaterRow later;
      later.at_ms = passage->started_at * 1000 + row.start_ms;
      later.reading = reading_of(said_words(row.text));
      later.negated = stated_quantities(split_negated_values(later.reading->said).negated);
      later.title_words = title_words;
      rows->push_back(std::move(later));
    }
  }
  cache.emplace(std::move(key), rows);
  return rows;
}

// A value of `from` that `later` replaces: it states another value of the same kind (a number in the
// same unit, a weekday, a date) and not this one, or says "not" to this one.
bool replaces(const StatedQuantities& from, const LaterRow& later) {
  const StatedQuantities& negated = later.negated;
  const StatedQuantities& now = later.reading->asserted;
  for (const auto& number : from.numbers) {
    const auto same_unit = [&](const StatedNumber& n) { return n.unit == number.unit; };
    const bool kept = std::any_of(now.numbers.begin(), now.numbers.end(), [&](const StatedNumber& n) {
      return same_unit(n) && same_number(n.value, number.value);
    });
    const bool other = std::any_of(now.numbers.begin(), now.numbers.end(), [&](const StatedNumber& n) {
      return same_unit(n) && !same_number(n.value, number.value);
    });
    if (!number.unit.empty() && !kept && other) return true;
    if (holds_number(negated.numbers, number.value)) return true;
  }
  for (const auto& weekday : from.weekdays) {
    const auto is_it = [&](const StatedWeekday& w) { return w.weekday == weekday.weekday; };
    if (std::any_of(negated.weekdays.begin(), negated.weekdays.end(), is_it)) return true;
    if (!now.weekdays.empty() && std::none_of(now.weekdays.begin(), now.weekdays.end(), is_it)) return true;
  }
  for (const auto& date : from.dates) {
    const auto is_it = [&](const StatedDate& d) { return d.month == date.month && d.day == date.day; };
    if (std::any_of(negated.dates.begin(), negated.dates.end(), is_it)) return true;
    if (!now.dates.empty() && std::none_of(now.dates.begin(), now.dates.end(), is_it)) return true;
  }
  return false;
}

// Whether `line` states one of the numbers (in its unit), weekdays or dates of `row`.
bool gives_any(const StatedQuantities& line, const StatedQuantities& row) {
  const bool number = std::any_of(line.numbers.begin(), line.numbers.end(), [&](const StatedNumber& n) {
    return std::any_of(row.numbers.begin(), row.numbers.end(), [&](const StatedNumber& r) {
      return r.unit == n.unit && same_number(r.value, n.value);
    });
  });
  const bool weekday = std::any_of(line.weekdays.begin(), line.weekdays.end(), [&](const StatedWeekday& w) {
    return std::any_of(row.weekdays.begin(), row.weekdays.end(),
                       [&](const StatedWeekday& r) { return r.weekday == w.weekday; });
  });
  const bool date = std::any_of(line.dates.begin(), line.dates.end(), [&](const StatedDate& d) {
    return std::any_of(row.dates.begin(), row.dates.end(),
                       [&](const StatedDate& r) { return r.month == d.month && r.day == d.day; });
  });
  return number || weekday || date;
}

// The content words a line shares with a row (as stems), values and function words left out.
std::size_t shared_words(const std::vector<std::string>& line_words, const LaterRow& row) {
  const auto& words = row.reading->tokens;
  return static_cast<std::size_t>(
      std::count_if(line_words.begin(), line_words.end(), [&](const std::string& w) {
        return std::find(words.begin(), words.end(), w) != words.end();
      }));
}

// A value a later row of the run's evidence replaced is not what holds now: a line that gives it (or
// says that nothing changed) as current, about what that later row speaks of, is left unverified. A line
// that also gives the new value, places the old one in the past, or names the earlier meeting by its
// title tells the story, not the current state.
HostVerdict judge_superseded(const RunContext& run, std::span<const CitedRow* const> rested,
                             std::string_view text, const Polar& polar, std::span<const std::string> names) {
  if (rested.empty()) return kBacked;
  const auto tokens = word_tokens(text);
  // A line that places its value in the past tells the story; one that says nothing changed holds it now.
  const lexicon::Roles roles = lexicon::roles_in(lexicon::read_text(text));
  if ((roles & (lexicon::kEarlier | lexicon::kPast)) != 0) return kBacked;
  const bool same_claimed = (roles & lexicon::kUnchanged) != 0;
  // What the line holds as current, and since when: its own values, from the latest row it rests on that
  // gives one of them; or, for a line saying that nothing changed, each value of each row it rests on.
  const StatedQuantities stated = stated_quantities(polar.asserted);
  std::vector<std::pair<StatedQuantities, std::int64_t>> held_since;
  if (same_claimed) {
    for (const auto* row : rested) held_since.emplace_back(row->asserted, row->at_ms);
  } else {
    std::int64_t since = 0, any = 0;
    for (const auto* row : rested) {
      any = std::max(any, row->at_ms);
      if (gives_any(stated, row->asserted)) since = std::max(since, row->at_ms);
    }
    held_since.emplace_back(stated, since == 0 ? any : since);
  }
  std::set<std::string> earlier_titles;
  for (const auto* row : rested) hold_names(earlier_titles, row->title);
  const auto all = evidence_rows(run);
  // What a later row speaks of is told by the line's other words: a name or a value's unit shared says
  // nothing of the thing ("euros" of the fee are not the budget's).
  std::vector<std::string> line_words = content_tokens(text);
  std::erase_if(line_words, [&](const std::string& word) {
    return lexicon::has_role(lexicon::Language::english, word, lexicon::kValueGlue) ||
           std::any_of(names.begin(), names.end(), [&](const std::string& name) { return stem(name) == word; });
  });
  for (const auto& [claimed, since] : held_since) {
    if (claimed.numbers.empty() && claimed.weekdays.empty() && claimed.dates.empty()) continue;
    for (const auto& later : *all) {
      if (later.at_ms <= since || shared_words(line_words, later) < 2 || !replaces(claimed, later)) continue;
      // The line gives the new value too, or names the meeting the old one was said in.
      if (gives_any(stated, later.reading->asserted)) continue;
      const std::set<std::string>& later_title = later.title_words;
      // "since the planning meeting" names it too, but says that nothing changed after it.
      const bool names_earlier =
          !same_claimed && std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
            return earlier_titles.contains(t) && !later_title.contains(t);
          });
      if (names_earlier) continue;
      return {HostJudgement::unjudged, LineFault::changed};
    }
  }
  return kBacked;
}

}  // namespace

bool in_cited_language(const RunContext& run, const AnswerLine& line) {
  // Only the words of the rows it cites count here: what they say, their line labels left out.
  std::vector<AlignableRow> rows;
  for (const auto& key : line.evidence_keys) {
    if (const auto* passage = passage_of(run, key)) {
      for (const auto& row : passage->rows) rows.push_back({said_words(row.text), {}, {}});
    }
  }
  if (rows.empty()) return true;
  return in_rows_language(line.text, rows);
}

std::string_view fault_note(LineFault fault) {
  switch (fault) {
    case LineFault::none:
      break;
    case LineFault::value:
      return kCheckValueNote;
    case LineFault::person:
      return kCheckNobodyNote;
    case LineFault::quotation:
      return kCheckQuotationNote;
    case LineFault::unit:
      return kCheckUnitNote;
    case LineFault::negation:
      return kCheckNegationNote;
    case LineFault::rest:
      return kCheckRestNote;
    case LineFault::crowd:
      return kCheckPersonNote;
    case LineFault::modality:
      return kCheckModalityNote;
    case LineFault::changed:
      return kCheckChangedNote;
    case LineFault::content:
      return kCheckContentNote;
    case LineFault::unbound:
      return kCheckUnboundNote;
    case LineFault::order:
      return kCheckOrderNote;
    case LineFault::language:
      return kCheckLanguageNote;
  }
  return {};
}

base::Sentence fault_reason(const HostVerdict& verdict) {
  if (verdict.role.empty() || (verdict.added.empty() && verdict.left_out.empty()))
    return {std::string(fault_note(verdict.fault)), {}};
  const std::string role(verdict.role);
  if (verdict.fault == LineFault::content)
    return base::sentence(
        "Underlined lines could not be checked against the transcripts: a line says something in words that "
        "the words it cites do not use: {0}.",
        quoted_words(verdict.added));
  if (!verdict.added.empty() && !verdict.left_out.empty())
    return base::sentence(
        "Underlined lines could not be checked against the transcripts: a line gives {0} otherwise than the "
        "words it cites: {1} for {2}.",
        role, quoted_words(verdict.added), quoted_words(verdict.left_out));
  if (!verdict.added.empty())
    return base::sentence(
        "Underlined lines could not be checked against the transcripts: a line adds {0} that the words it "
        "cites do not give: {1}.",
        role, quoted_words(verdict.added));
  return base::sentence(
      "Underlined lines could not be checked against the transcripts: a line leaves out {0} that the words it "
      "cites give: {1}.",
      role, quoted_words(verdict.left_out));
}

HostVerdict judge_cited_line(const RunContext& run, const AnswerLine& line,
                             std::span<const std::string> recording_keys, LineReading reading) {
  if (line.evidence_keys.empty()) {
    // A line that lost its citation, or cited a key the writer was never given, is held against all the
    // run's evidence: shown without a source unless that evidence refutes it, or it gives as current a
    // value a later passage replaced (a passage does back it: the one whose value was replaced).
    AnswerLine against = line;
    for (const auto& entry : run.evidence.entries()) against.evidence_keys.push_back(entry.key);
    if (against.evidence_keys.empty()) return kBacked;
    const HostVerdict verdict = judge_cited_line(run, against, recording_keys, reading);
    return verdict.judgement == HostJudgement::refuted || verdict.fault == LineFault::changed ? kRefuted
                                                                                             : kBacked;
  }
  const LineMaterial held = line_material(run, line, recording_keys);
  // The numbered speakers the line names ("Speaker 2"), which state no number.
  std::vector<std::string> speakers_named;
  for (const auto& speaker : held.numbered_speakers) {
    if (line.text.find(speaker) != std::string::npos &&
        std::find(speakers_named.begin(), speakers_named.end(), speaker) == speakers_named.end())
      speakers_named.push_back(speaker);
  }
  const std::string unlabelled = without_labels(line.text, speakers_named);
  const bool lower_opening = !line.text.empty() && line.text.front() >= 'a' && line.text.front() <= 'z';
  auto names = named_words(unlabelled, held.scripts, lower_opening);
  // A name written in lower case inside a line ("… to nadia") is still that person.
  for (auto& token : word_tokens(unlabelled)) {
    if (store::is_language_stop_word("en", token) ||
        std::find(names.begin(), names.end(), token) != names.end() || !held.person_names.contains(token))
      continue;
    names.push_back(std::move(token));
  }
  // The rows it rests on; a line that shares no word with any row (written in another language, say) is
  // held against them all.
  auto rested = rows_rested_on(held, unlabelled, names);
  const bool rests_somewhere = !rested.empty();
  if (!rests_somewhere) {
    for (const auto& row : held.rows) rested.push_back(&row);
  }
  const HostVerdict people = judge_people(run, held, rested, speakers_named, names, line.accepted_fact);
  if (people.judgement == HostJudgement::refuted) return people;
  // A quotation is someone's words (or a meeting's title): it must be in what the line cites.
  for (const auto& quote : quoted_parts(line.text)) {
    if (!normalized_contains(quote, held.spoken)) return {HostJudgement::refuted, LineFault::quotation};
  }
  // "line 5" names the row it rests on, not a number anybody said.
  const Polar polar = split_negated_values(
      rests_somewhere ? without_labels(unlabelled, line_references(unlabelled, rested)) : unlabelled);
  const HostVerdict values = judge_line_values(held, rested, rests_somewhere, polar);
  if (values.judgement == HostJudgement::refuted) {
    return values.fault == LineFault::value && rests_somewhere ? with_value_words(held, rested, polar, values) : values;
  }
  // What is left unjudged, the first reason found: a reversal, a hedge or count, a value a later passage
  // changed, a person, words the cited ones do not use, a value said elsewhere, a unit.
  if (rests_somewhere) {
    for (const HostVerdict& verdict : {judge_polarity(rested, polar), judge_modality(rested, polar.asserted),
                                      judge_superseded(run, rested, unlabelled, polar, names)}) {
      if (verdict.judgement != HostJudgement::backed) return verdict;
    }
  }
  if (people.judgement != HostJudgement::backed) return people;
  if (values.judgement != HostJudgement::backed) return values;
  // The host's own lines (a recording's fields, accepted facts) are written from what they state.
  if (!line.accepted_fact) {
    // A numbered speaker the line names is one word to the alignment, as that row's speaker is.
    std::string aligned = line.text;
    for (const auto& speaker : speakers_named) {
      std::string joined;
      for (const auto& word : store::split_white_space(speaker)) {
        if (!joined.empty()) joined += '_';
        joined += word;
      }
      for (std::size_t at = aligned.find(speaker); at != std::string::npos; at = aligned.find(speaker, at + joined.size()))
        aligned.replace(at, speaker.size(), joined);
    }
    aligned = without_labels(aligned, line_references(aligned, rested));
    // A contrast ("…, not Monday") was judged as values: the words left to line up are what it asserts.
    if (const Polar split = split_negated_values(aligned);
        !split.negated.empty() && contrasts(stated_quantities(split.asserted), stated_quantities(split.negated)))
      aligned = split.asserted;
    if (const HostVerdict alignment = judge_alignment(held, aligned, reading);
        alignment.judgement != HostJudgement::backed)
      return alignment;
  }
  return values;
}

}  // namespace corvalune::discover
