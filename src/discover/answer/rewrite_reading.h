#pragma once
// A line rewritten into the question's language read in that language and held against the checked line
// it rewrites: the values it states (numbers, amounts, dates, weekdays, days and times), its negations and
// hedges, the people it names and the actions it reports must be the checked line's, as each language's
// words say them. No table joins the whole of two languages, so what these readers cannot find equal is a
// difference: the rewrite is then shown unverified beside the line it rewrites, never as supported.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sentence.h"

namespace corvalune::discover {

// The languages whose words the readers know; a rewrite into any other is never read.
enum class RewriteLanguage { english, german, chinese, unread };

// By the language name the question's anchor settled on ("German", "Mandarin", "English").
RewriteLanguage rewrite_language(const std::optional<std::string>& anchor_language);

// What a rewrite gives otherwise than the line it rewrites.
enum class RewriteRole { number, amount, date, weekday, day, negation, hedge, person, action };

struct RewriteDifference {
  RewriteRole role = RewriteRole::number;
  std::vector<std::string> added;     // the rewrite's words for what the checked line does not say
  std::vector<std::string> left_out;  // the checked line's words for what the rewrite does not say
  bool operator==(const RewriteDifference&) const = default;
};

// The first difference between `checked` (an English line the host checked) and `rewrite` (that line in
// `language`), or none. `people` are names the run knows (its passages' speakers), read in both.
std::optional<RewriteDifference> rewrite_difference(std::string_view checked, std::string_view rewrite,
                                                    RewriteLanguage language,
                                                    std::span<const std::string> people = {});

// Words as a reason quotes them: “Friday”, “Tuesday”.
std::string quoted_words(std::span<const std::string> words);

// Why such a rewrite is shown unverified: the fault by its role and the words it adds or leaves out.
base::Sentence rewrite_reason(const RewriteDifference& difference);
// Why a rewrite into a language the readers do not know is shown unverified.
inline constexpr std::string_view kRewriteUnreadNote =
    "Underlined lines could not be checked against the transcripts: a line rewritten into the question's "
    "language is in a language the host cannot read for its values, negations and hedges.";

}  // namespace corvalune::discover
