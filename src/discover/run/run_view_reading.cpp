// Reading one run's view from its stored rows: seven queries in a fixed order, then the evidence
// verdicts of each branch, the scope description and the selected-context summary.

#include <algorithm>
#include <set>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"
#include "base/with_context.h"
#include "discover/run/row_reading.h"
#include "discover/run/run_texts.h"
#include "discover/run/run_view.h"
#include "discover/run/saved_readers.h"
#include "discover/run/text_matching.h"
#include "discover/words/words.h"
#include "source_validation/literal_span.h"
#include "store/sqlite.h"

namespace corvalune::discover {
namespace {

using Json = nlohmann::json;

// The three error prefixes of one query.
using Prefixes = RowPrefixes;
constexpr Prefixes kCitationPrefixes{"prepare citation lookup", "read citations", "collect citations"};
constexpr Prefixes kBranchPrefixes{"prepare branch lookup", "read Discover branches",
                                   "collect Discover branches"};
constexpr Prefixes kBranchEvidencePrefixes{"prepare branch evidence lookup", "read branch evidence",
                                           "collect branch evidence"};
constexpr Prefixes kSentencePrefixes{"prepare answer lookup", "read answer sentences",
                                     "collect answer sentences"};
constexpr Prefixes kStepPrefixes{"prepare controller ledger lookup", "read controller ledger",
                                 "collect controller ledger"};

// The stored text is trimmed and lower-cased before comparing, but the word is taken as given, so
// callers must pass it in lower case: " Recording " matches "recording". Text that doesn't match
// is no error; it reads as false, which the view shows as "passage" or "one".
bool recording_word(std::string_view text, std::string_view word) {
  return base::ascii_lower(base::trim(text)) == word;
}

// The relation check of a stored assessment: a coherent view whose quotation occurs in the cited text
// of the keys it names.
bool relation_passes(const ClaimEvidenceRelationView& view,
                     const std::unordered_map<std::string, std::string>& evidence_text) {
  // A relation that names no keys has nothing to check its quotation against, so it fails here and
  // never reaches the loop.
  if (!is_coherent(view) || view.evidence.empty()) return false;
  const std::string quote = normalize_text(view.quote);
  // An empty string is found at position 0 of every text, so without this test a quotation that
  // normalizes to nothing would pass against any passage.
  if (quote.empty()) return false;
  bool found = false;
  for (const auto& key : view.evidence) {
    auto text = evidence_text.find(key);
    // One named key without cited text fails the whole relation, even when the quotation was
    // already found. With keys E1 and E2, a quotation that stands in E1 still gives false if E2
    // has no entry. That is why the loop runs on after a hit instead of returning true at once.
    if (text == evidence_text.end()) return false;
    if (normalize_text(text->second).find(quote) != std::string::npos) found = true;
  }
  return found;
}

// The verdict pair a branch gets from its status alone. Supported, partial and conflicting count
// as decisive only with at least one accepted key; without one all three fall back to unresolved
// and undetermined, so the view never shows a decisive default that has no evidence behind it.
// Pending and missing ignore the keys.
std::pair<EvidenceAvailability, EvidenceSufficiency> status_default(BranchStatus status, bool has_keys) {
  using Avail = EvidenceAvailability;
  using Suff = EvidenceSufficiency;
  switch (status) {
    case BranchStatus::pending:
      return {Avail::unsearched, Suff::pending};
    case BranchStatus::missing:
      return {Avail::absent, Suff::insufficient};
    case BranchStatus::supported:
      return has_keys ? std::pair{Avail::decisive, Suff::sufficient} : std::pair{Avail::unresolved, Suff::undetermined};
    case BranchStatus::partial:
      return has_keys ? std::pair{Avail::decisive, Suff::partial} : std::pair{Avail::unresolved, Suff::undetermined};
    case BranchStatus::conflicting:
      return has_keys ? std::pair{Avail::decisive, Suff::conflicting} : std::pair{Avail::unresolved, Suff::undetermined};
  }
  // Reached when the status matches none of the cases above; it then reads like a pending branch.
  return {Avail::unsearched, Suff::pending};
}

// Having no row is a normal result and gives an empty optional. A database error, or a ledger that
// cannot be summarised, is passed up instead and makes the whole view fail.
Result<std::optional<SelectedContextView>> read_selected_context(store::Connection& db, std::int64_t run_id) {
  auto statement = TRY(db.prepare("SELECT chat_key,ledger FROM discover_selected_context WHERE run_id=?1"));
  TRY(statement.bind(1, run_id));
  if (!TRY(statement.step())) return std::optional<SelectedContextView>();
  const std::string chat_key = TRY(statement.column_strict_text(0));
  const std::string ledger = TRY(statement.column_strict_text(1));
  return std::optional(TRY(summarise_ledger(chat_key, ledger)));
}

// The words a cited line and the answer lines citing it may share: the text's word segments (so a
// Chinese line is cut into its words, not read as one run of letters up to its punctuation), lower-case,
// each once, without stop words or words of one letter.
std::vector<std::string> shared_words_of(std::string_view text) {
  std::vector<std::string> words;
  for (const auto& [start, end] : source_validation::word_ranges(text)) {
    std::string word = base::lower_case(text.substr(start, end - start));
    // The length is measured on the decoded text, not in bytes: a single Chinese character takes
    // three bytes in UTF-8 but is still dropped as a word of one letter.
    if (base::decode_utf8(word).size() <= 1) continue;
    // Each word is kept once because the caller counts matches: a line that repeats one shared
    // word five times must not beat a line that shares two different words.
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(std::move(word));
  }
  return drop_stop_words(words);
}

// The lines of one cited passage that hold (or lie inside) one of its accepted quotations; all of them
// when none does.
void narrow_citations(RunView& view,
                      const std::unordered_map<std::uint64_t, std::vector<ClaimEvidenceRelationView>>& relations) {
  // The keys the answer cites, gathered from all its sentences. With no sentences the set is
  // empty, so every citation is removed below and the loop has nothing to do.
  std::set<std::string> cited;
  for (const auto& sentence : view.sentences) cited.insert(sentence.evidence.begin(), sentence.evidence.end());
  // Removes whole passages that no sentence cites. The texts the branch verdicts were checked
  // against are held in a separate map, so shrinking this list does not touch them.
  std::erase_if(view.citations, [&](const Citation& c) { return !cited.contains(c.key); });
  for (const auto& key : cited) {
    std::vector<std::string> quotes;
    // The lists of all branches are searched, since a key may be named in the relations of more
    // than one. The map has no fixed order, which does no harm: the quotations are only asked
    // whether any of them matches.
    for (const auto& [branch, list] : relations) {
      for (const auto& relation : list) {
        // Only quotations from supporting relations select lines. A blank one is skipped because
        // it points at no particular line.
        if (relation.relation != ClaimRelation::support || base::is_blank(relation.quote)) continue;
        if (std::find(relation.evidence.begin(), relation.evidence.end(), key) != relation.evidence.end())
          quotes.push_back(relation.quote);
      }
    }
    // Containment is tried both ways. A short quotation lies inside one line, while a long one may
    // run over several lines, each of which then lies inside the quotation; testing one direction
    // alone would lose one of these cases.
    const auto holds_quote = [&](const Citation& c) {
      return c.key == key && std::any_of(quotes.begin(), quotes.end(), [&](const std::string& quote) {
               return normalized_contains(quote, c.text) || normalized_contains(c.text, quote);
             });
    };
    // Counted afresh for each key. A passage with a single line has nothing to narrow and is left
    // as it is.
    const auto lines = std::count_if(view.citations.begin(), view.citations.end(),
                                     [&](const Citation& c) { return c.key == key; });
    if (lines < 2) continue;
    const auto holding = std::count_if(view.citations.begin(), view.citations.end(), holds_quote);
    if (holding > 0) {
      // If two of five lines hold a quotation, the other three are removed; if all five do, there
      // is nothing to remove. Either way the key is settled, and the word comparison below is
      // skipped.
      if (holding < lines)
        std::erase_if(view.citations, [&](const Citation& c) { return c.key == key && !holds_quote(c); });
      continue;
    }
    // No accepted quotation to go by: the one line sharing the most content words with the lines that
    // cite the passage, when a single line does.
    std::string citing;
    // Every sentence that cites the key adds its text, so a line can match any of them. The line
    // break keeps the last word of one sentence from running into the first word of the next.
    for (const auto& sentence : view.sentences) {
      if (std::find(sentence.evidence.begin(), sentence.evidence.end(), key) != sentence.evidence.end())
        citing += sentence.text + "\n";
    }
    const auto wanted = shared_words_of(citing);
    // The score of a line is the number of its distinct content words that also occur in the
    // citing sentences. Both word lists are free of duplicates, so each shared word counts once.
    const auto shared = [&](const Citation& c) {
      const auto words = shared_words_of(c.text);
      return std::count_if(words.begin(), words.end(), [&](const std::string& w) {
        return std::find(wanted.begin(), wanted.end(), w) != wanted.end();
      });
    };
    // Tracks the highest score and how many lines reach it. Scores of 2, 3, 3 give best 2 with
    // count 1, then best 3 with count 1, then count 2, which is a tie. Scores of 1, 3, 2 end at
    // best 3 with count 1. Lines scoring zero never enter the count.
    std::ptrdiff_t best = 0;
    std::size_t best_count = 0;
    for (const auto& c : view.citations) {
      if (c.key != key) continue;
      const auto n = shared(c);
      if (n > best) {
        best = n;
        best_count = 1;
      } else if (n == best && n > 0) {
        ++best_count;
      }
    }
    // With no shared word, or with a tie, no line stands out, so the passage keeps all its lines
    // rather than losing one by an arbitrary choice.
    if (best == 0 || best_count != 1) continue;
    // The scores are computed again here and come out the same, because the wanted words don't
    // change. Exactly one line has the best score, so exactly one line of this key remains.
    std::erase_if(view.citations, [&](const Citation& c) { return c.key == key && shared(c) != best; });
  }
}

}  // namespace

namespace {

// The run row's own columns that the view reads only after the rest.
struct RunRowFields {
  // Kept as text until the other rows are read; a word that is no known state becomes failed.
  std::string state_text;
  std::string scope_sessions;
  // Used only when there is a prompt; without one the stored choices are ignored.
  std::string choices_text;
  std::optional<std::string> action_text;
  std::optional<std::string> prompt;
  // Consulted only when the state turns out to be failed.
  std::optional<std::string> failure_text;
};

// The run row: the view's own fields, and the columns read last.
Result<RunRowFields> read_run_row(store::Connection& db, std::int64_t run_id, RunView& view) {
  RunRowFields row_fields;
  auto statement = db.prepare(
      "SELECT question, state, detail, model_passes, parent_run_id,\n"
      "                        resolved_question, scope_kind, scope_sessions, answered,\n"
      "                        controller_action, clarification_prompt, clarification_choices, failure\n"
      "                 FROM research_runs WHERE id = ?1");
  if (!statement) return base::fail_context(kReadRunContext, statement.error());
  if (auto bound = statement->bind(1, run_id); !bound)
    return base::fail_context(kReadRunContext, bound.error());
  auto row = statement->step();
  if (!row) return base::fail_context(kReadRunContext, row.error());
  // A step that succeeds without a row means the run does not exist. This error carries no context
  // prefix, unlike the database errors around it, so its text reaches the caller as a complete
  // sentence.
  if (!*row) return fail(uncoded, std::string(kRunGoneText));
  // The column reads sit in a lambda so that an early return from TRY leaves only the lambda. The
  // error can then be given the run's context in one place below.
  auto read = [&]() -> Result<void> {
    view.question = TRY(statement->column_strict_text(0));
    row_fields.state_text = TRY(statement->column_strict_text(1));
    view.detail = TRY(statement->column_strict_optional_text(2));
    // Clamped before the cast, which would otherwise wrap: -3 becomes 0, and 5000000000 becomes
    // 4294967295 instead of 705032704.
    view.model_passes = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
        TRY(statement->column_strict_int64(3)), 0, std::numeric_limits<std::uint32_t>::max()));
    // NULL leaves the parent absent. It has to be tested first, because the read that follows
    // expects an integer.
    if (!statement->column_is_null(4)) view.parent_run_id = TRY(statement->column_strict_int64(4));
    view.resolved_question = TRY(statement->column_strict_optional_text(5));
    view.scope_kind = TRY(statement->column_strict_text(6));
    row_fields.scope_sessions = TRY(statement->column_strict_text(7));
    view.answered = TRY(statement->column_strict_optional_text(8));
    row_fields.action_text = TRY(statement->column_strict_optional_text(9));
    row_fields.prompt = TRY(statement->column_strict_optional_text(10));
    row_fields.choices_text = TRY(statement->column_strict_text(11));
    row_fields.failure_text = TRY(statement->column_strict_optional_text(12));
    return {};
  };
  if (auto read_row = read(); !read_row) return base::fail_context(kReadRunContext, read_row.error());
  return row_fields;
}

// Citations, which also give each key's cited text.
using CitedTexts = std::unordered_map<std::string, std::string>;
// Fills the view with one citation per saved utterance and returns, for each key, the text of all
// its utterances together. The returned map is what later steps use to decide whether a key is
// still cited and whether a quotation really occurs in it.
Result<CitedTexts> read_citations(store::Connection& db, std::int64_t run_id, RunView& view) {
  CitedTexts evidence_text;
  std::vector<SavedEvidenceRow> cited = TRY(read_saved_evidence(db, run_id, kCitationPrefixes));
  for (SavedEvidenceRow& row : cited) {
    Citation c;
    c.key = std::move(row.evidence_key);
    c.session_id = row.recording_id;
    c.session_title = std::move(row.recording_title);
    c.started_at = row.recording_start;
    c.stable_id = std::move(row.utterance.stable_id);
    c.source = std::move(row.utterance.source);
    c.speaker = std::move(row.utterance.speaker);
    c.start_ms = row.utterance.start_ms;
    c.end_ms = row.utterance.end_ms;
    c.ts = row.utterance.ts;
    c.text = std::move(row.utterance.text);
    // Indexing creates the entry even when the utterance text is empty, so the key still counts as
    // cited. It must happen before the citation is moved into the view, since the move takes the
    // key and the text with it.
    auto& gathered = evidence_text[c.key];
    // The separator goes in only once there is text: "a" then "b" gives "a\nb", with no leading
    // line break.
    if (!gathered.empty()) gathered += '\n';
    gathered += c.text;
    view.citations.push_back(std::move(c));
  }

  return evidence_text;
}

// What the branch rows store beside each branch: its assessment and its claim relations.
struct BranchJudgements {
  // Both maps are keyed by branch index and hold an entry only where the stored text could be
  // read, so a lookup that finds nothing is an ordinary case.
  std::unordered_map<std::uint64_t, EvidenceAssessment> assessments;
  std::unordered_map<std::uint64_t, std::vector<ClaimEvidenceRelationView>> relations;
};

// Branches, with their stored assessments and claim relations.
Result<BranchJudgements> read_branches(store::Connection& db, std::int64_t run_id, RunView& view) {
  BranchJudgements judged;
  auto& assessments = judged.assessments;
  auto& relations = judged.relations;
  TRY(each_run_row(db,
               "SELECT branch_index, label, queries, status, status_reason,\n"
               "                        requirement, answer_from, coverage, claim_act,\n"
               "                        claim_template, answer_kind, subject_binding_mode, subject_anchor,\n"
               "                        speaker_binding, speaker_anchor, claim_relations,\n"
               "                        evidence_assessment\n"
               "                 FROM research_branches WHERE run_id = ?1 ORDER BY branch_index",
               run_id, kBranchPrefixes, [&](store::Statement& s) -> Result<void> {
                 BranchView b;
                 // A negative stored index is read as 0; a plain cast would turn -1 into a huge
                 // unsigned number.
                 b.index =
                     static_cast<std::uint64_t>(std::max<std::int64_t>(0, TRY(s.column_strict_int64(0))));
                 b.label = TRY(s.column_strict_text(1));
                 b.queries = string_list_or_empty(TRY(s.column_strict_text(2)));
                 // An unknown status word makes the branch pending instead of failing the view.
                 b.status = parse_branch_status(TRY(s.column_strict_text(3))).value_or(BranchStatus::pending);
                 b.reason = TRY(s.column_strict_optional_text(4));
                 b.requirement = TRY(s.column_strict_optional_text(5));
                 b.answer_from_recording = recording_word(TRY(s.column_strict_text(6)), "recording");
                 b.coverage_all = recording_word(TRY(s.column_strict_text(7)), "all");
                 b.claim_act = TRY(s.column_strict_optional_text(8));
                 b.claim_template = TRY(s.column_strict_optional_text(9));
                 b.answer_kind = TRY(s.column_strict_optional_text(10));
                 b.subject_binding_mode = TRY(s.column_strict_optional_text(11));
                 b.subject_anchor = TRY(s.column_strict_optional_text(12));
                 b.speaker_binding = TRY(s.column_strict_optional_text(13));
                 b.speaker_anchor = TRY(s.column_strict_optional_text(14));
                 // Relations that don't parse, or an empty list, simply leave no entry, and the
                 // assessment below is treated alike. Such a branch still loads and later falls
                 // back on its status. Only a failed column read stops the view.
                 if (auto list = ClaimEvidenceRelationView::parse_list(TRY(s.column_strict_text(15)));
                     list && !list->empty())
                   relations[b.index] = std::move(*list);
                 if (auto assessment = EvidenceAssessment::from_json(TRY(s.column_strict_text(16))))
                   assessments[b.index] = *assessment;
                 // Comes last because the move empties the branch, whose index the two maps above
                 // still needed.
                 view.branches.push_back(std::move(b));
                 return {};
               }));

  return judged;
}

// Accepted keys that still have a cited utterance (the citations read above).
Result<void> read_branch_evidence(store::Connection& db, std::int64_t run_id, RunView& view,
                                  const CitedTexts& evidence_text) {
  // The keys are sorted by the number after their first character, so E2 comes before E10; sorting
  // them as text would put E10 first.
  TRY(each_run_row(db,
               "SELECT branch_index, evidence_key FROM research_branch_evidence WHERE run_id = ?1\n"
               "                 ORDER BY branch_index, CAST(SUBSTR(evidence_key, 2) AS INTEGER)",
               run_id, kBranchEvidencePrefixes, [&](store::Statement& s) -> Result<void> {
                 const auto index = TRY(s.column_strict_int64(0));
                 auto key = TRY(s.column_strict_text(1));
                 // Skipping uncited keys here means that a non-empty evidence list proves there is
                 // cited text behind the branch, which the verdicts rely on.
                 if (!evidence_text.contains(key)) return {};
                 // A row whose index belongs to no branch in the view is passed over without an
                 // error.
                 auto branch = std::find_if(
                     view.branches.begin(), view.branches.end(),
                     [&](const BranchView& b) { return static_cast<std::int64_t>(b.index) == index; });
                 if (branch != view.branches.end()) branch->evidence.push_back(std::move(key));
                 return {};
               }));

  return {};
}

// Each branch's verdicts: its stored assessment where the evidence still bears it out, else the default
// of its status.
void settle_branch_verdicts(RunView& view, const BranchJudgements& judged, const CitedTexts& evidence_text) {
  // Needs the evidence lists already filled: run earlier, it would see every branch without keys
  // and reject stored verdicts that the evidence does bear out.
  const auto& assessments = judged.assessments;
  const auto& relations = judged.relations;
  using A = EvidenceAvailability;
  using S = EvidenceSufficiency;
  for (auto& branch : view.branches) {
    const bool has_keys = !branch.evidence.empty();
    // The starting verdict, which stands when no assessment was stored or when the stored one
    // fails a check below.
    auto verdict = status_default(branch.status, has_keys);
    if (auto stored = assessments.find(branch.index); stored != assessments.end()) {
      const auto [a, s] = std::pair{stored->second.availability, stored->second.sufficiency};
      const auto views = relations.find(branch.index);
      // True when at least one relation of a wanted kind also passes the quotation check. The kind
      // is tested first, so the text search runs only for relations that matter. A branch without
      // stored relations gives false.
      const auto any_relation = [&](auto wanted) {
        if (views == relations.end()) return false;
        return std::any_of(views->second.begin(), views->second.end(),
                           [&](const ClaimEvidenceRelationView& v) {
                             return wanted(v.relation) && relation_passes(v, evidence_text);
                           });
      };
      // Compares by the order in which the enumerators are declared: verdicts before partial need
      // no accepted key, while partial and those after it do. Reordering that enum would change
      // this rule without any compile error.
      const bool sufficiency_ok = s < S::partial || has_keys;
      // Also leans on declaration order: values up to unrelated claim no useful evidence and pass
      // as they are. Related needs a neutral relation that passes its check; decisive needs an
      // accepted key, or a supporting or refuting relation that passes. Other values are refused.
      const bool availability_ok =
          a <= A::unrelated ||
          (a == A::related && any_relation([](ClaimRelation r) { return r == ClaimRelation::neutral; })) ||
          (a == A::decisive && (has_keys || any_relation([](ClaimRelation r) {
                                  return r == ClaimRelation::support || r == ClaimRelation::refute;
                                })));
      // The pair is taken whole or not at all. A stored decisive and partial with no keys but a
      // passing refuting relation meets the availability rule and fails the sufficiency rule, so
      // the status default stays for both halves.
      if (sufficiency_ok && availability_ok) verdict = {a, s};
    }
    branch.evidence_availability = verdict.first;
    branch.evidence_sufficiency = verdict.second;
  }
}

// The scope: its recordings, and how the view names them.
void read_scope(store::Connection& db, RunView& view, const std::string& scope_sessions) {
  // A list that cannot be read is no error: the recordings stay empty and the scope stays absent.
  // An empty list likewise gives no scope text.
  auto ids = parse_id_list_json(scope_sessions);
  if (ids) view.scope_session_ids = *ids;
  // Several recordings are named by their number alone, so no title is looked up and no start time
  // is set.
  if (ids && ids->size() >= 2) {
    view.scope = std::to_string(ids->size()) + std::string(kRecordingsSuffix);
  } else if (ids && ids->size() == 1) {
    // The general wording stands unless a usable title is found, so a recording that is gone from
    // the table, or has no title, still gets a description.
    std::string description(kOneRecording);
    // Failures to prepare, bind or step all just skip the block. This function returns nothing, so
    // trouble with a title or start time cannot fail the view.
    if (auto statement = db.prepare("SELECT title FROM sessions WHERE id = ?1");
        statement && statement->bind(1, ids->front()) && statement->step().value_or(false)) {
      // Three layers are checked in turn: the read succeeded, the column is not NULL, and the text
      // is not blank.
      if (auto title = statement->column_strict_optional_text(0); title && *title && !base::is_blank(**title))
        description = **title;
    }
    // Added after the title is settled, so it follows the general wording as well as a real title.
    if (view.scope_kind == "selected" || view.scope_kind == "about") description += kReadInFullSuffix;
    view.scope = std::move(description);
    // A query of its own, so a title that could not be read does not cost the view its start time.
    if (auto statement = db.prepare("SELECT started_at FROM sessions WHERE id = ?1");
        statement && statement->bind(1, ids->front()) && statement->step().value_or(false)) {
      if (auto started = statement->column_strict_int64(0)) view.scope_started_at = *started;
    }
  }
}

}  // namespace

// The order of the steps matters. Citations come first because accepted keys are checked against
// them; the keys must be in place before the verdicts, and the verdicts before the run's own
// sufficiency. Narrowing needs both the sentences and the relations. An error from any step other
// than the scope returns at once, so a caller never gets a half-filled view.
Result<RunView> read_run_view(store::Connection& db, std::int64_t run_id) {
  RunView view;
  view.id = run_id;

  // 1. The run row.
  const RunRowFields fields = TRY(read_run_row(db, run_id, view));
  // 2. Citations, which also give each key's cited text.
  const CitedTexts evidence_text = TRY(read_citations(db, run_id, view));
  // 3. Branches, with their stored assessments and claim relations.
  const BranchJudgements judged = TRY(read_branches(db, run_id, view));
  // 4. Accepted keys that still have a cited utterance.
  TRY(read_branch_evidence(db, run_id, view, evidence_text));
  // 5. Each branch's verdicts.
  settle_branch_verdicts(view, judged, evidence_text);

  // 6. Answer sentences.
  TRY(each_run_row(db,
               "SELECT text, evidence_keys, supported, bullet, reason, reason_sentence, rewrites\n"
               "                 FROM research_answer_sentences\n"
               "                 WHERE run_id = ?1 ORDER BY position",
               run_id, kSentencePrefixes, [&](store::Statement& s) -> Result<void> {
                 view.sentences.push_back(TRY(decode_answer_sentence_row(s)));
                 return {};
               }));

  // 6b. Only what the answer cites is a citation (the rest stays the branches' evidence), and a passage of
  // many lines is cited at the lines holding the accepted quotation it was cited for.
  narrow_citations(view, judged.relations);

  // 7. Controller steps.
  TRY(each_run_row(db,
               "SELECT step, action, branch_index, query, need, recording_ids,\n"
               "                        evidence_keys\n"
               "                 FROM research_controller_steps WHERE run_id = ?1 ORDER BY step",
               run_id, kStepPrefixes, [&](store::Statement& s) -> Result<void> {
                 view.controller_steps.push_back(TRY(decode_view_step_row(s)));
                 return {};
               }));

  // 8-10. State, controller action, clarification.
  view.state = run_state_from_text(fields.state_text).value_or(RunState::failed);
  // An unknown state word was read as failed just above, so it gets a failure reason too. That
  // keeps the reason present exactly when the state is failed; for other states the stored word is
  // ignored.
  if (view.state == RunState::failed)
    view.failure = run_failure_from_text(fields.failure_text.value_or("")).value_or(RunFailure::other);
  // A word that is no known action leaves the field absent, the same as NULL.
  if (fields.action_text) view.controller_action = parse_controller_action(*fields.action_text);
  // The prompt decides whether there is a clarification. If its choices cannot be read, the prompt
  // is still shown with an empty list.
  if (fields.prompt)
    view.clarification = Clarification{*fields.prompt, read_clarification_choices(fields.choices_text)};

  // 11-13. The scope.
  read_scope(db, view, fields.scope_sessions);

  // 14. The run's sufficiency.
  std::vector<EvidenceSufficiency> verdicts;
  // Uses the settled verdicts, not the stored assessments, so an assessment refused for lack of
  // evidence cannot influence the run's result.
  for (const auto& branch : view.branches) verdicts.push_back(branch.evidence_sufficiency);
  view.evidence_sufficiency = aggregate_sufficiency(verdicts);

  // 15. The selected context of a chat run over documents.
  view.selected_context = TRY(read_selected_context(db, run_id));
  return view;
}

}  // namespace corvalune::discover
