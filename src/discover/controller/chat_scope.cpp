/*
 * Matches the question's words against recording metadata, then asks the model in stages which
 * recordings the question is about. The reference stage leads on to the intent or the scope stage,
 * and the intent stage may lead to the scope stage; with two attempts each, that is at most six
 * model calls. Card ids in a reply are checked against the metadata matches before they narrow the
 * run or become choices. An ending saves a scope step and returns either nothing or a
 * clarification for the user. When both attempts of a stage fail, the step is saved as unresolved
 * and the scope stays as it was.
 */
#include "discover/controller/chat_scope.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>

#include "base/text.h"
#include "discover/controller/controller_steps.h"
#include "discover/retrieval/metadata_matching.h"
#include "discover/run/model_call.h"
#include "discover/words/planning_texts.h"
#include "discover/words/planning_words.h"
#include "discover/retrieval/query_retrieval.h"
#include "discover/planning/question_planner.h"
#include "discover/run/render_passages.h"
#include "discover/words/reply_fields.h"
#include "discover/run/run_context.h"
#include "discover/run/switches.h"
#include "discover/run/text_matching.h"
#include "store/search_words.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {



// All three stages call the model through attempt_stage with this token limit and temperature, so
// a change here affects each of them.
constexpr std::uint32_t kScopeTokens = 144;
constexpr float kScopeTemperature = 0.1f;
// Passed to collapse_whitespace for earlier answers; earlier questions get SIZE_MAX, which amounts
// to no limit.
constexpr std::size_t kEarlierAnswerWords = 48;
// Caps the clarification prompt as well as the label of each choice.
constexpr std::size_t kMostPromptCharacters = 180;

constexpr std::string_view kDefaultClarification = "Which recording did you mean?";
// Formatted through fmt::runtime, so the placeholder is not checked at compile time; a second one
// without an argument would throw at run time.
constexpr std::string_view kTooManyTargets = "scope may target at most {} metadata-matched recordings";
constexpr std::string_view kAbsentCard = "scope named a recording ID absent from the current cards";
constexpr std::string_view kNotNominated = "scope may select only cards nominated by canonical recording metadata";
// No id at all is an open question to the user, and two or three ids are choices, but a single id
// means the reference was resolved, which contradicts AMBIGUOUS.
constexpr std::string_view kSingleAmbiguous = "AMBIGUOUS must not nominate exactly one recording";
constexpr std::string_view kTargetedIntent = "targeted SEARCHABLE scope requires intent overview or fact";

// This text and the ones below it are saved as the need of a scope step, so a stored step tells
// which path led to it.
constexpr std::string_view kRouteOutranked =
    "an executable transcript route outranked model-only ambiguity with no canonical alternatives";
constexpr std::string_view kCorpusSubject = "the evidence-blind reference controller identified a corpus subject";
constexpr std::string_view kNoMetadataMatch = "a particular recording reference had no canonical metadata match";
constexpr std::string_view kOverviewResolved = "recording metadata resolved an overview reference";
constexpr std::string_view kFactResolved = "recording metadata resolved a fact reference";
constexpr std::string_view kOverviewRefused =
    "recording metadata resolved the reference, but the frozen atomic branch contract kept fact verification "
    "enabled";

// Goes out with the question and the earlier exchanges alone, never with cards, so a title cannot
// sway whether the question counts as ambiguous. The field names and words asked for must agree
// with kScopeReplyFields and the ReferenceScope words the stage compares.
constexpr std::string_view kReferenceInstruction =
    R"(You make one evidence-blind routing decision for research over saved meeting transcripts.
Decide whether the user's own question identifies a searchable subject or depends on an unresolved particular recording, project, event, group or pronoun. Do not answer the question; no titles or evidence are shown.
Return SEARCHABLE when the user supplies any topic, entity, person, concept or aggregate to search across history. One ordinary word is a subject (`budget?`, `runbook?`, `forecast`, `meeting hours`), misspelled subjects still count, and several recordings containing the subject are no reason to ask. Search before asking the user to identify a recording.
Imperfect grammar and misspelled function words do not erase a named subject (`WHo i discussed iwth Project Aurora?` is SEARCHABLE). Who, when and which-recordings questions ask for the set across the named subject.
Return AMBIGUOUS only when answering requires knowing which particular unnamed recording, meeting, call, project, event or group is meant and no earlier exchange identifies it. Bare answer types and predicates (`the results`, `what did we decide?`, `how did it go?`, `the project`, `what happened in the meeting?`) stay AMBIGUOUS, while `why did the forecast change?`, `what was decided about calendar sync?` and `how many hours of meetings?` are SEARCHABLE.
Earlier exchanges may resolve an otherwise ambiguous reference; never infer a reference from likely recording content.
Reply with exactly one JSON object and no prose: {"scope":"searchable|ambiguous","prompt":"short clarification question or empty"})";

// Asked only after the reference stage answered searchable, which its first sentence relies on. It
// uses the intent field for corpus or recording, while the scope stage uses the same field for
// overview or fact.
constexpr std::string_view kIntentInstruction =
    R"(The question has already been classified SEARCHABLE from its own words.
Decide only where the resolved subject should be researched. No evidence is shown; do not answer.
Return CORPUS when the user asks about a subject, fact, person, concept or aggregate across saved history; matching recording titles do not change this.
Who a named subject was discussed with, when, or which recordings covered it, is CORPUS: several matching recordings are answer rows, not ambiguity. This holds through obvious word-order mistakes and misspellings.
Return RECORDING only when the user identifies one particular recording by title, attendee, date or an equivalent reference (the meeting with a named attendee, yesterday's call with a named title, 'this selected recording'), never merely because the words meeting, call, project or recording occur.
Reply with exactly one JSON object and no prose: {"intent":"corpus|recording"})";

// The rule that only metadata-matched cards may be named is also enforced in code by
// check_scope_cards, so a reply that ignores it costs an attempt instead of narrowing the run.
constexpr std::string_view kScopeInstruction =
    R"(You resolve recording scope before transcript research.
Do not answer; no transcript evidence has been seen.
Classify exactly one of: SEARCHABLE, when the question contains any concrete transcript subject searchable across all recordings, explicitly asks across all recordings, or has its reference resolved by an earlier exchange. SEARCHABLE is the default whenever there is a usable subject. AMBIGUOUS, narrowly, when it depends on an unidentified recording, meeting, call, project, event or pronoun and contains no concrete subject that retrieval can follow.
A subject that may occur in several recordings is not ambiguous. Short wording (`runbook?`, `where was the bug?`) and generic or foreign-language content nouns (report, invoice, incident, interview, deployment) are searchable subjects. AMBIGUOUS is reserved for a bare deictic reference (`it`, `that meeting`, `the project`, `how did it go?`) that no earlier exchange identifies.
A named person is a searchable subject: metadata can find meetings they attended even when they never spoke; only a later controller that found several such meetings may ask which one.
Cards marked as metadata matches are orientation, not evidence. When the question identifies one particular meeting and exactly one metadata-match card resolves it, return SEARCHABLE with that card's opaque R id in `recordings` (also for an attendee who never spoke). Selecting a card means "read this recording", not that its title, summary or attendees answer the question.
For a selected card give `intent`: overview only when the user broadly asks what the meeting discussed, covered or was about; fact for a specific decision, value, cause, action, date, promise or other predicate inside it; empty when `recordings` is empty.
Leave `recordings` empty for a corpus-wide subject search, including what a person said, objected to, promised or decided across meetings. When a singular meeting reference matches several cards and nothing chooses among them, return AMBIGUOUS with only those plausible R ids. Never choose a card because its summary resembles the sought answer, and never return an R id not marked as a metadata match.
'What were the results of the meeting?', 'What did we decide?' and 'What were the project results?' are AMBIGUOUS when no earlier exchange identifies the meeting, decision subject or project. A relevant-looking title cannot resolve a genuinely ambiguous reference after the fact; ask rather than choose silently, but never ask the user to disambiguate an already searchable subject.
Reply with exactly one JSON object and no prose: {"scope":"searchable|ambiguous","prompt":"short clarification question or empty","recordings":["R1"],"intent":"overview|fact|empty"})";

// Maps a card's stored origin to the wording shown to the model. An origin that is not listed gets
// no line on its card; "file" gives "Transcribed by: another tool".
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kOriginLabels{{
    {"otter", "Otter.ai"},
    {"fireflies", "Fireflies.ai"},
    {"zoom", "Zoom"},
    {"granola", "Granola"},
    {"file", "another tool"},
}};

constexpr std::array<std::string_view, 4> kScopeReplyFields{"scope", "prompt", "recordings", "intent"};

// One shape serves the replies of all three stages: the reference stage decides on scope, the
// intent stage on intent, and the scope stage also uses recordings. Scope and intent are read as
// plain strings first and then turned into reply words; a word outside the expected ones is left
// to the stages, which quote it in their failure text.
Result<ScopeReply> read_scope_record(const reply_fields::Json& value) {
  const reply_fields::Json record = TRY(reply_fields::record_object(value, kScopeReplyFields));
  ScopeReply reply;
  std::string scope, intent;
  TRY(reply_fields::read_text_fields(record, "ScopeReply",
                                     {{"scope", &scope}, {"prompt", &reply.prompt}, {"intent", &intent}}));
  TRY(reply_fields::read_text_list(record, "ScopeReply", "recordings", reply.recordings));
  reply.scope = std::move(scope);
  reply.intent = std::move(intent);
  return reply;
}

// Gives an empty string when there are no earlier turns, so the prompt carries no heading without
// content. Otherwise each turn adds a Q line and an A line, in the order the run holds them.
std::string earlier_exchanges(const RunContext& run) {
  if (run.earlier_turns.empty()) return {};
  std::string block = "Earlier exchanges (reference resolution only):\n";
  for (const auto& [question, answer] : run.earlier_turns) {
    block += fmt::format("Q: {}\nA: {}\n", collapse_whitespace(question, SIZE_MAX),
                         collapse_whitespace(answer, kEarlierAnswerWords));
  }
  return block;
}

// The pointer refers into the caller's span and is valid only as long as those cards are; null
// means that no card has this recording id.
const RecordingCard* card_for(std::span<const RecordingCard> cards, std::int64_t id) {
  for (const auto& card : cards) {
    if (card.session_id == id) return &card;
  }
  return nullptr;
}

// Writes one entry per matched card, such as "R1 | title | local date | metadata_match=yes",
// followed by indented lines for the details the card has. The heading is written even when no
// card matches.
std::string cards_block(std::span<const RecordingCard> cards, const MatchedRecordings& matched,
                        std::int32_t utc_offset) {
  std::string block = "Metadata-matched recording cards:\n";
  for (const auto& card : cards) {
    // Cards the run holds for other reasons are left out, since check_scope_cards would turn down
    // a reply that names them.
    if (!matched.contains(card.session_id)) continue;
    block += fmt::format("{} | {} | {} | metadata_match=yes\n", card.id, collapse_whitespace(card.title, SIZE_MAX),
                         local_date(card.started_at, utc_offset));
    if (card.summary) block += fmt::format("  Saved summary: {}\n", collapse_whitespace(*card.summary, SIZE_MAX));
    if (!card.voices.empty()) block += fmt::format("  Voices heard: {}\n", fmt::join(card.voices, ", "));
    if (!card.invited.empty()) block += fmt::format("  Invited: {}\n", fmt::join(card.invited, ", "));
    if (card.origin) {
      for (const auto& [origin, label] : kOriginLabels) {
        if (*card.origin == origin) block += fmt::format("  Transcribed by: {}\n", label);
      }
    }
  }
  return block;
}

// One stage attempt: the reply, or why the attempt failed.
Result<ScopeReply> attempt_stage(RunContext& run, std::string_view label, std::string_view instruction,
                                 const std::string& user) {
  // The last argument stays empty for each stage; label and instruction are what tell the calls
  // apart.
  auto outcome = call_model(run, label, instruction, user, kScopeTokens, kScopeTemperature, std::nullopt);
  // Cancelled, failed and refused calls all become an error whose text the stage keeps as its last
  // failure; only a real reply goes on to parsing.
  switch (outcome.kind) {
    case StageOutcome::Kind::cancelled:
      return fail(uncoded, std::string(kRunCancelledText));
    case StageOutcome::Kind::failed:
    case StageOutcome::Kind::refused:
      return fail(uncoded, std::move(outcome.text));
    case StageOutcome::Kind::reply:
      break;
  }
  return parse_scope_reply(outcome.text);
}

// True as soon as one query of one branch is still non-empty after prepare_search_query. The
// reference stage lets such a route outweigh an ambiguous reply when metadata matched nothing.
bool has_executable_route(RunContext& run) {
  for (const auto& branch : run.branches) {
    for (const auto& query : branch.queries) {
      if (!prepare_search_query(*run.store, query).empty()) return true;
    }
  }
  return false;
}

// Holds the state of one resolution and is meant for a single resolve call. The stages read the
// fields that resolve fills before it enters the first of them, so they must not be called on
// their own.
class ScopeResolution {
 public:
  explicit ScopeResolution(RunContext& run) : run_(run) {}

  Result<std::optional<Clarification>> resolve() {
    // A scope that is already narrower than all recordings is kept as it is, with no model call
    // and no saved step.
    if (run_.scope.kind != RecordingScope::Kind::all) return std::nullopt;
    // The resolved wording, when the run has one, replaces the user's own question in the matching
    // and in the prompts alike.
    const std::string question = run_.resolved_question.value_or(run_.question);

    // Metadata matches of the question's words become cards the scope stage may target.
    const std::string terms = question_content_terms(question);
    std::vector<std::string> words;
    for (auto word : store::split_white_space(terms)) words.emplace_back(word);
    for (std::int64_t id : TRY(entity_matches_for_question(*run_.store, words))) {
      // Marked as matched before the checks below, so a recording the run already holds counts as
      // a match too and may be named by the scope stage.
      matched_.insert(id);
      // An entry that is already there keeps its contents; its profile is not read again.
      if (run_.recordings.contains(id)) continue;
      const auto profile = TRY(read_recording_profile(*run_.store, id));
      if (!profile) continue;
      RecordingEvidence entry;
      entry.session_id = id;
      entry.title = recording_card_title(profile->title);
      entry.started_at = profile->started_at;
      // Records that metadata, not a transcript search, brought this recording into the run.
      entry.found_by.insert("metadata");
      run_.recordings.emplace(id, std::move(entry));
    }
    // Has to come after the loop, because the cards are built from the run and the matches added
    // above need cards of their own.
    cards_ = TRY(recording_cards(run_));
    // With one card at most and no match there is nothing to choose between, so the model is not
    // asked. A single matched card still goes on, because the run may be narrowed to it.
    if (cards_.size() <= 1 && matched_.empty()) return std::nullopt;

    // Built once and shared by the reference and intent stages, so both judge exactly the same
    // text.
    reference_text_ = fmt::format("Question: {}\n", question) + earlier_exchanges(run_);
    question_ = question;
    route_ = has_executable_route(run_);
    return reference_stage();
  }

 private:
  // A searchable reply moves on at once, while an ambiguous one is tried again if a route exists.
  // Say the first reply is ambiguous and the second searchable: the intent stage runs. If the
  // second is ambiguous or fails instead, the ambiguous reply decides.
  Result<std::optional<Clarification>> reference_stage() {
    std::optional<ScopeReply> ambiguous;
    std::string last_failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto reply = attempt_stage(run_, "controller-reference", kReferenceInstruction, reference_text_);
      if (reply) {
        if (reply->scope == ReferenceScope::searchable) return intent_stage();
        if (reply->scope == ReferenceScope::ambiguous) {
          ambiguous = std::move(*reply);
          if (!route_) break;  // final at once without a route to outrank it
          // Keeps the ambiguous reply and spends the remaining attempt, if there is one, on a
          // second opinion.
          continue;
        }
        last_failure = fmt::format("scope must be searchable or ambiguous, got {}",
                                   collapse_whitespace(reply->scope.text(), SIZE_MAX));
      } else {
        last_failure = reply.error().text();
      }
    }
    // Failures decide only when no attempt gave an ambiguous reply; one such reply outweighs a
    // failed attempt before or after it.
    if (!ambiguous) return unresolved(last_failure);
    // The order matters: matches come first because the scope stage can still settle the reference
    // or offer real choices, then a usable route, and asking the user without choices comes last.
    if (!matched_.empty()) return scope_stage();
    if (route_) return searchable(kRouteOutranked);
    const Clarification clarification = TRY(validate_scope_reply(*ambiguous, cards_, matched_, run_.utc_offset_seconds));
    return clarify(clarification);
  }

  // Corpus ends the search for a scope with everything searchable, and recording needs a metadata
  // match to go further. Unlike in the reference stage, the first valid word is final.
  Result<std::optional<Clarification>> intent_stage() {
    std::string last_failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto reply = attempt_stage(run_, "controller-reference-intent", kIntentInstruction, reference_text_);
      if (!reply) {
        last_failure = reply.error().text();
        continue;
      }
      if (reply->intent == ReferenceIntent::corpus) return searchable(kCorpusSubject);
      if (reply->intent == ReferenceIntent::recording) {
        // Without a match the scope stage would have no card to select, so the question is
        // searched across all recordings.
        if (matched_.empty()) return searchable(kNoMetadataMatch);
        return scope_stage();
      }
      last_failure = fmt::format("reference intent must be corpus or recording, got {}",
                                 collapse_whitespace(reply->intent.text(), SIZE_MAX));
    }
    return unresolved(last_failure);
  }

  // The first stage that sees cards. Each rejected reply, whether for an unknown word, a bad card
  // id or a missing intent, uses up one of the two attempts, and the text of the latest rejection
  // is what unresolved saves.
  Result<std::optional<Clarification>> scope_stage() {
    const std::string user = fmt::format("Question: {}\n", question_) + earlier_exchanges(run_) +
                             cards_block(cards_, matched_, run_.utc_offset_seconds);
    std::string last_failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto reply = attempt_stage(run_, "controller-scope", kScopeInstruction, user);
      if (!reply) {
        last_failure = reply.error().text();
        continue;
      }
      if (reply->scope == ReferenceScope::searchable) {
        auto ids = check_scope_cards(reply->recordings, cards_, matched_);
        if (!ids) {
          last_failure = ids.error().text();
          continue;
        }
        // Searchable without cards is a search over everything, so the intent is not looked at and
        // the step has no need text.
        if (ids->empty()) return searchable(std::nullopt);
        // Once a card is selected the intent is required, because targeted has to know whether to
        // treat the question as an overview or as a fact.
        if (reply->intent != ReferenceIntent::overview && reply->intent != ReferenceIntent::fact) {
          last_failure = std::string(kTargetedIntent);
          continue;
        }
        return targeted(*ids, reply->intent == ReferenceIntent::overview);
      }
      if (reply->scope == ReferenceScope::ambiguous) {
        // Checks the ids a second way here: where a searchable reply may name one card, an
        // ambiguous one must name none or at least two.
        auto clarification = validate_scope_reply(*reply, cards_, matched_, run_.utc_offset_seconds);
        if (!clarification) {
          last_failure = clarification.error().text();
          continue;
        }
        return clarify(*clarification);
      }
      last_failure = fmt::format("scope must be searchable or ambiguous, got {}",
                                 collapse_whitespace(reply->scope.text(), SIZE_MAX));
    }
    return unresolved(last_failure);
  }

  // Leaves the scope at all recordings and only marks it as searchable. The flag is set before
  // record_scope_state is given the run.
  Result<std::optional<Clarification>> searchable(std::optional<std::string_view> need) {
    run_.scope_searchable = true;
    TRY(record_scope_state(run_));
    TRY(save_scope_step(run_, StepAction::scope_searchable, need, {}));
    return std::nullopt;
  }

  // Narrows the run to the given recordings. The run's fields are set before the two saves, so an
  // error from either save leaves them changed.
  Result<std::optional<Clarification>> targeted(const std::vector<std::int64_t>& ids, bool overview_asked) {
    // An overview is accepted only if every branch has coverage_all; with no branches at all this
    // is true.
    const bool every_branch_all = std::all_of(run_.branches.begin(), run_.branches.end(),
                                              [](const ResearchBranch& b) { return b.coverage_all; });
    const bool overview = overview_asked && every_branch_all;
    run_.scope_searchable = true;
    run_.scope = RecordingScope{RecordingScope::Kind::about, ids};
    run_.scope_overview = overview;
    TRY(record_scope_state(run_));
    // Three outcomes share one step kind. For an overview question where one of two branches lacks
    // coverage_all, the scope is still narrowed, scope_overview is false and the need is
    // kOverviewRefused.
    const std::string_view need = !overview_asked ? kFactResolved : overview ? kOverviewResolved : kOverviewRefused;
    TRY(save_scope_step(run_, StepAction::scope_targeted, need, ids));
    return std::nullopt;
  }

  // Saves only the step and leaves the run's scope alone; writing the clarification to the run's
  // row is done by save_clarification.
  Result<std::optional<Clarification>> clarify(const Clarification& clarification) {
    TRY(save_scope_step(run_, StepAction::clarify, clarification.prompt, {}));
    return std::optional<Clarification>(clarification);
  }

  // Returns nothing, just as a searchable ending does, so failed stages do not stop the run. Only
  // the saved step, with the last failure as its need, tells the two apart, along with
  // scope_searchable, which is not set here.
  Result<std::optional<Clarification>> unresolved(const std::string& failure) {
    TRY(save_scope_step(run_, StepAction::scope_unresolved, failure, {}));
    return std::nullopt;
  }

  // A reference, so the run must outlive this object; the stages change it in place.
  RunContext& run_;
  // Recording ids found through metadata, the only ones a reply may select or offer as choices.
  MatchedRecordings matched_;
  std::vector<RecordingCard> cards_;
  std::string question_;
  std::string reference_text_;
  // Worked out once in resolve, so both reference attempts go by the same value.
  bool route_ = false;
};

}  // namespace

Result<std::optional<Clarification>> resolve_chat_scope(RunContext& run) {
  return ScopeResolution(run).resolve();
}

Result<ScopeReply> parse_scope_reply(std::string_view reply) {
  return reply_fields::read_tolerantly<ScopeReply>(reply, read_scope_record);
}

// Stops at the first bad name and returns no partial list. An unknown id and a card without a
// metadata match give different errors, and an empty list of names gives an empty result.
Result<std::vector<std::int64_t>> check_scope_cards(std::span<const std::string> named,
                                                    std::span<const RecordingCard> cards,
                                                    const MatchedRecordings& matched) {
  // Counts names before repeats are dropped, so four names fail even if they all mean the same
  // card.
  if (named.size() > kMostTargetedRecordings) return fail(uncoded, fmt::format(fmt::runtime(kTooManyTargets), kMostTargetedRecordings));
  std::vector<std::int64_t> ids;
  for (const auto& name : named) {
    // Both sides go through folded, so differences that folding removes do not make a card count
    // as absent.
    const std::string wanted = folded(name);
    const auto card = std::find_if(cards.begin(), cards.end(),
                                   [&](const RecordingCard& c) { return folded(c.id) == wanted; });
    if (card == cards.end()) return fail(uncoded, std::string(kAbsentCard));
    if (!matched.contains(card->session_id)) return fail(uncoded, std::string(kNotNominated));
    // Compares recording ids instead of names, so ["R2", "R1", "R2"] gives the recordings of R2
    // and R1, in that order.
    if (std::find(ids.begin(), ids.end(), card->session_id) == ids.end()) ids.push_back(card->session_id);
  }
  return ids;
}

// Keeps the order of the ids and drops those without a card, so the result may be shorter than the
// input or empty.
std::vector<ClarificationChoice> clarification_choices(std::span<const std::int64_t> ids,
                                                       std::span<const RecordingCard> cards,
                                                       std::int32_t utc_offset_seconds) {
  std::vector<ClarificationChoice> choices;
  for (std::int64_t id : ids) {
    const RecordingCard* card = card_for(cards, id);
    if (!card) continue;
    ClarificationChoice choice;
    // Numbered by the choices made so far, so a skipped id leaves no gap: if the second of three
    // ids has no card, the others become C1 and C2.
    choice.id = fmt::format("C{}", choices.size() + 1);
    choice.label = base::shorten_with_ellipsis(
        fmt::format("{} · {}", local_date(card->started_at, utc_offset_seconds), card->title), kMostPromptCharacters);
    choice.session_ids = {id};
    choices.push_back(std::move(choice));
  }
  return choices;
}

// Turns an ambiguous reply into something the user can answer. Card errors are passed on
// unchanged, which lets the scope stage use them as its failure text.
Result<Clarification> validate_scope_reply(const ScopeReply& reply, std::span<const RecordingCard> cards,
                                           const MatchedRecordings& matched, std::int32_t utc_offset_seconds) {
  const auto ids = TRY(check_scope_cards(reply.recordings, cards, matched));
  // Tested on the checked ids, so ["R1", "R1"] counts as one recording and fails.
  if (ids.size() == 1) return fail(uncoded, std::string(kSingleAmbiguous));
  Clarification clarification;
  clarification.choices = clarification_choices(ids, cards, utc_offset_seconds);
  // Collapsed before the empty test, so a prompt of nothing but whitespace falls back to the
  // default question.
  const std::string prompt = collapse_whitespace(reply.prompt, SIZE_MAX);
  clarification.prompt =
      prompt.empty() ? std::string(kDefaultClarification) : base::shorten_with_ellipsis(prompt, kMostPromptCharacters);
  return clarification;
}

// The choices are stored as one serialized value beside the prompt. Errors in preparing, binding
// or executing all come back with the same "record clarification" prefix.
Result<void> save_clarification(RunContext& run, const Clarification& clarification) {
  const std::string choices = write_clarification_choices(clarification.choices);
  auto db = TRY(run.store->connection());
  auto statement = db->prepare(
      "UPDATE research_runs\n                     SET controller_action = 'clarify', clarification_prompt = ?2,\n"
      "                         clarification_choices = ?3\n                     WHERE id = ?1");
  if (!statement) return fail(uncoded, fmt::format("record clarification: {}", statement.error().text()));
  // Bound by position: ?1 is the run id, ?2 the prompt and ?3 the choices, although ?1 comes last
  // in the statement.
  auto done = statement->bind_all(run.run_id, clarification.prompt, choices);
  // Executes only after binding worked, and folds an execution error into done so that one check
  // below covers both.
  if (done) {
    if (auto executed = statement->execute(); !executed) done = fail(executed.error());
  }
  if (!done) return fail(uncoded, fmt::format("record clarification: {}", done.error().text()));
  return ok();
}

}  // namespace corvalune::discover
