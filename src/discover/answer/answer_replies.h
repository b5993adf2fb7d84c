#pragma once
// The reply records of the answer-writing stages and their lenient readers (the Discover reply readers'
// base: first balanced object, a cut-off reply closed, a field of the wrong type or given twice refused,
// unknown fields ignored): the focus audit, the language equivalence audit, the thread reduction and the
// briefing turn map. What a reply means is checked by the stage.
// Atomization and atom verification are read against their schemas instead (stage_records.h): a verdict
// must arrive whole.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/words/verification_words.h"

namespace corvalune::discover {

struct AnswerFocusReply {
  std::string verdict;
  std::vector<std::string> reviewed, keep;
  std::string question_span, answer_span;
};
Result<AnswerFocusReply> parse_focus_reply(std::string_view reply);

struct LanguageEquivalenceReply {
  ReplyWord<kRewriteReviewWords, WordFold::upper> decision;
  std::vector<std::string> reviewed;
  ReplyWord<kDimensionWords> subject_actor, predicate_value, modality_uncertainty, negation, scope;
  std::string reason;
};
Result<LanguageEquivalenceReply> parse_equivalence_reply(std::string_view reply);

struct ThreadReply {
  std::string name;
  std::vector<std::string> findings;
};
// `threads` is required.
Result<std::vector<ThreadReply>> parse_reduce_threads_reply(std::string_view reply);

// Each recording entry's turn ids; `recordings` is required, an entry without `turns` has none.
Result<std::vector<std::vector<std::string>>> parse_map_reply(std::string_view reply);

}  // namespace corvalune::discover
