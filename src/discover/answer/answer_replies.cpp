/*
 * Turns the JSON replies of four answer stages into plain records, or into an error when a field
 * has the wrong shape. Three readers go through read_tolerantly; the equivalence reader calls
 * read_reply_json itself, because it has to know whether the reply was repaired and refuse it if
 * so. The readers check shape and leave the meaning of the values to their callers. No state is
 * kept between calls.
 */
#include "discover/answer/answer_replies.h"

#include "discover/run/run_texts.h"
#include "discover/words/reply_fields.h"

namespace corvalune::discover {
namespace {

namespace rf = reply_fields;

}  // namespace

Result<AnswerFocusReply> parse_focus_reply(std::string_view reply) {
  // Lists the fields read below; a field added to the record has to be added here and to the reads
  // together.
  static constexpr std::string_view kNames[] = {"verdict", "reviewed", "keep", "question_span",
                                                "answer_span"};
  return rf::read_tolerantly<AnswerFocusReply>(reply, [](const rf::Json& value) -> Result<AnswerFocusReply> {
    const rf::Json object = TRY(rf::record_object(value, kNames));
    AnswerFocusReply out;
    // The verdict stays free text here, so a word the stage does not know passes this reader and
    // has to be handled by its caller.
    TRY(rf::read_text_fields(object, "AnswerFocusReply",
                             {{"verdict", &out.verdict},
                              {"question_span", &out.question_span},
                              {"answer_span", &out.answer_span}}));
    TRY(rf::read_text_list(object, "AnswerFocusReply", "reviewed", out.reviewed));
    TRY(rf::read_text_list(object, "AnswerFocusReply", "keep", out.keep));
    return out;
  });
}

Result<LanguageEquivalenceReply> parse_equivalence_reply(std::string_view reply) {
  static constexpr std::string_view kNames[] = {
      "decision", "reviewed", "subject_actor", "predicate_value", "modality_uncertainty",
      "negation", "scope",    "reason"};
  auto read = read_reply_json<LanguageEquivalenceReply>(
      reply,
      [](std::string_view candidate) -> Result<LanguageEquivalenceReply> {
        const rf::Json value = TRY(base::json::parse(candidate));
        const rf::Json object = TRY(rf::record_object(value, kNames));
        LanguageEquivalenceReply out;
        // read_text_fields fills plain strings, while these record fields are ReplyWord types, so
        // the values go through locals and are converted by the assignments below. The reason is a
        // plain string and is filled directly.
        std::string decision, subject_actor, predicate_value, modality_uncertainty, negation, scope;
        TRY(rf::read_text_fields(object, "LanguageEquivalenceReply",
                                 {{"decision", &decision},
                                  {"subject_actor", &subject_actor},
                                  {"predicate_value", &predicate_value},
                                  {"modality_uncertainty", &modality_uncertainty},
                                  {"negation", &negation},
                                  {"scope", &scope},
                                  {"reason", &out.reason}}));
        out.decision = std::move(decision);
        out.subject_actor = std::move(subject_actor);
        out.predicate_value = std::move(predicate_value);
        out.modality_uncertainty = std::move(modality_uncertainty);
        out.negation = std::move(negation);
        out.scope = std::move(scope);
        TRY(rf::read_text_list(object, "LanguageEquivalenceReply", "reviewed", out.reviewed));
        return out;
      },
      ClosingRule::cut_off_only);
  // A reply that could not be read at all keeps its own error, apart from the fixed text used for
  // a truncated one.
  if (!read) return std::unexpected(std::move(read.error()));
  // An audit cut off by its token limit is no audit: closing it would read as a judgement never made.
  if (read->repaired()) return fail(uncoded, std::string(kTruncatedReplyText));
  return std::move(read->value);
}

Result<std::vector<ThreadReply>> parse_reduce_threads_reply(std::string_view reply) {
  return rf::read_tolerantly<std::vector<ThreadReply>>(
      reply, [](const rf::Json& value) -> Result<std::vector<ThreadReply>> {
        // A missing or mistyped list is an error, but an empty list is a valid reply and gives no
        // threads.
        if (!value.is_object()) return fail(uncoded, "ReduceThreadsReply: invalid type: expected an object");
        const rf::Json* threads = base::json::find_member(value, "threads");
        if (!threads) return fail(uncoded, "ReduceThreadsReply: missing field `threads`");
        if (!threads->is_array()) return rf::type_error("ReduceThreadsReply", "threads", "a list");
        std::vector<ThreadReply> out;
        // Threads keep the order of the reply. TRY leaves the whole reader, so one malformed
        // thread refuses the entire reply and no partial list comes back.
        for (const auto& item : *threads) {
          ThreadReply thread;
          TRY(rf::read_text_fields(item, "ReduceThread", {{"name", &thread.name}}));
          TRY(rf::read_text_list(item, "ReduceThread", "findings", thread.findings));
          out.push_back(std::move(thread));
        }
        return out;
      });
}

// The result has one entry per recording entry, in reply order. No recording id is kept, so the
// position is what ties a list of turns to its recording.
Result<std::vector<std::vector<std::string>>> parse_map_reply(std::string_view reply) {
  return rf::read_tolerantly<std::vector<std::vector<std::string>>>(
      reply, [](const rf::Json& value) -> Result<std::vector<std::vector<std::string>>> {
        if (!value.is_object()) return fail(uncoded, "MapOverviewReply: invalid type: expected an object");
        const rf::Json* recordings = base::json::find_member(value, "recordings");
        if (!recordings) return fail(uncoded, "MapOverviewReply: missing field `recordings`");
        if (!recordings->is_array()) return rf::type_error("MapOverviewReply", "recordings", "a list");
        std::vector<std::vector<std::string>> out;
        for (const auto& item : *recordings) {
          std::vector<std::string> turns;
          // An entry that is not an object fails the whole reply; skipping it would shift the
          // entries behind it to the wrong position.
          if (!item.is_object()) return fail(uncoded, "MapOverviewRecording: invalid type: expected an object");
          TRY(rf::read_text_list(item, "MapOverviewRecording", "turns", turns));
          out.push_back(std::move(turns));
        }
        return out;
      });
}

}  // namespace corvalune::discover
