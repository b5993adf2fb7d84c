/*
 * Turns a stored Discover run into a feedback report and posts it. The preview path loads the run
 * view, adds facts queried straight from the store, and builds one ordered JSON object of counts,
 * state words and shortened run content. The upload path takes such a preview as it is, puts the
 * rating and reason in front and sends it over https, so it reads nothing from the store. One flag
 * passes through all the shortening steps and tells the reader whether any text, sentence or
 * passage was dropped.
 */
#include "discover/feedback.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/base64.h"
#include "base/environment.h"
#include "base/http.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "discover/documents/command_texts.h"
#include "discover/run/run_state.h"
#include "discover/run/run_view.h"
#include "discover/words/verification_words.h"
#include "discover/words/vocabulary.h"
#include "maker_services/endpoints.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

using Ordered = nlohmann::ordered_json;

constexpr std::string_view kPlatform = "linux";
// The character limits here and below count Unicode scalar values, not bytes, because cut()
// decodes the text before measuring it.
constexpr std::size_t kQuestionChars = 2000;
constexpr std::size_t kSentenceChars = 1500;
constexpr std::size_t kTitleChars = 120;
constexpr std::size_t kSpeakerChars = 60;
constexpr std::size_t kPassageChars = 2000;
constexpr std::size_t kMaxSentences = 12;
constexpr std::size_t kMaxPassages = 16;
// 24 hours in milliseconds; passage start times are clamped to it.
constexpr std::int64_t kMaxStartMs = 86'400'000;
constexpr std::size_t kReplyCap = 65536;

// A feedback report's rating and its reason, as the page sends them: "helpful" goes with the reason
// "helpful" only, "not_helpful" with any other reason.
enum class Rating : std::uint8_t { helpful, not_helpful };
// The second template argument is the number of rows, so it has to change together with the table.
// A word without a row does not parse, and valid_rating() then rejects it.
constexpr Vocabulary<Rating, 2> kRatingWords{{{
    {Rating::helpful, "helpful"},
    {Rating::not_helpful, "not_helpful"},
}}};
enum class RatingReason : std::uint8_t {
  helpful,
  not_useful,
  too_slow,
  missed_information,
  incorrect,
  wrong_citation,
  other,
};
constexpr Vocabulary<RatingReason, 7> kRatingReasonWords{{{
    {RatingReason::helpful, "helpful"},
    {RatingReason::not_useful, "not_useful"},
    {RatingReason::too_slow, "too_slow"},
    {RatingReason::missed_information, "missed_information"},
    {RatingReason::incorrect, "incorrect"},
    {RatingReason::wrong_citation, "wrong_citation"},
    {RatingReason::other, "other"},
}}};

// Trimmed, then cut to `limit` scalar values and trimmed again; sets `truncated` when it cut.
std::string cut(std::string_view text, std::size_t limit, bool& truncated) {
  // Trimming comes first so that outer whitespace does not use up the limit. The flag is only ever
  // raised here, never cleared, so one variable can collect the outcome of many calls.
  const std::u32string scalars = base::decode_utf8(base::trim(text));
  if (scalars.size() <= limit) return std::string(base::trim(text));
  truncated = true;
  // Cutting between scalar values cannot split a UTF-8 sequence. The second trim removes a space
  // left at the new end: "hello world" with limit 6 becomes "hello " and then "hello".
  return std::string(base::trim(base::encode_utf8(std::u32string_view(scalars).substr(0, limit))));
}

// A capped count equal to its cap means "that many or more": 200 branches with cap 64 are reported
// as 64.
std::uint64_t capped(std::uint64_t value, std::uint64_t cap) {
  return std::min(value, cap);
}

// Each upper bound is exclusive, so 10 seconds gives "10_to_30s" and 600 gives "over_10m". A
// missing or negative duration gives "unknown".
std::string duration_bucket(std::optional<std::int64_t> seconds) {
  if (!seconds || *seconds < 0) return "unknown";
  if (*seconds < 10) return "under_10s";
  if (*seconds < 30) return "10_to_30s";
  if (*seconds < 60) return "30_to_60s";
  if (*seconds < 180) return "1_to_3m";
  if (*seconds < 600) return "3_to_10m";
  return "over_10m";
}

// The focus audit's verdict as the run stored it; none for no verdict or a word outside the table.
std::optional<FocusVerdict> stored_focus_verdict(const RunView& view) {
  return view.answered ? kFocusVerdictWords.parse(*view.answered) : std::nullopt;
}

std::string answer_audit(std::optional<FocusVerdict> verdict) {
  if (!verdict) return "unknown";
  switch (*verdict) {
    case FocusVerdict::answered:
      return "answered";
    case FocusVerdict::refused:
      return "refused";
    case FocusVerdict::evaded:
      return "evaded";
  }
  return "unknown";
}

// The defaults describe a run with no rows: no duration, no evidence and no routes.
struct StoredFacts {
  std::optional<std::int64_t> seconds;
  std::int64_t evidence = 0;
  std::vector<std::string> routes;
};

// The statement stepped to its first row (none when it has no row), with the run id as ?1.
Result<std::optional<store::Statement>> first_row(store::Connection& db, std::string_view sql,
                                                  std::int64_t run_id) {
  auto statement = TRY(db.prepare(sql));
  TRY(statement.bind(1, run_id));
  if (!TRY(statement.step())) return std::optional<store::Statement>();
  return std::optional(std::move(statement));
}

Result<StoredFacts> read_stored_facts(store::StoreHandle& store, std::int64_t run_id) {
  StoredFacts facts;
  auto db = TRY(store.connection());
  {
    // In SQL the difference is NULL when either time is NULL, so the column is read as an
    // optional, and a run without an answer time ends up in the "unknown" bucket.
    auto timing = first_row(*db, "SELECT answered_at - created_at FROM research_runs WHERE id = ?1", run_id);
    if (!timing) return fail(uncoded, "read Discover feedback timing: " + timing.error().text());
    if (*timing) facts.seconds = (*timing)->column_optional_int64(0);
  }
  {
    auto count = first_row(
        *db, "SELECT COUNT(DISTINCT evidence_key) FROM research_evidence WHERE run_id = ?1", run_id);
    if (!count) return fail(uncoded, "read Discover feedback evidence count: " + count.error().text());
    // The lower bound of 0 matters because feedback_preview() casts this count to unsigned, where
    // a negative number would turn into a huge one.
    if (*count) facts.evidence = std::max<std::int64_t>(0, (*count)->column_int64(0));
  }
  auto routes =
      db->prepare("SELECT DISTINCT found_by FROM research_evidence WHERE run_id = ?1 ORDER BY found_by");
  if (!routes) return fail(uncoded, "prepare Discover feedback retrieval routes: " + routes.error().text());
  if (auto bound = routes->bind(1, run_id); !bound) {
    return fail(uncoded, "read Discover feedback retrieval routes: " + bound.error().text());
  }
  // Each step either fails, yields a row or reports the end. The failure is tested before the row
  // flag is read, so a read that breaks off returns an error, not a shortened route list.
  while (true) {
    auto row = routes->step();
    if (!row) return fail(uncoded, "read Discover feedback retrieval routes: " + row.error().text());
    if (!*row) break;
    facts.routes.push_back(routes->column_text(0));
  }
  return facts;
}

// Compares the whole host, so a name that merely begins with "localhost" does not match. The IPv6
// form is expected with its brackets.
bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

Result<Ordered> feedback_run_content(store::StoreHandle& store, std::int64_t run_id) {
  const RunView view = TRY(load_run_view(store, run_id));
  bool truncated = false;
  Ordered content;
  const std::string question = cut(view.question, kQuestionChars, truncated);
  content["question"] = question;
  if (view.resolved_question) {
    const std::string resolved = cut(*view.resolved_question, kQuestionChars, truncated);
    // The comparison uses the shortened texts, so a resolved question that repeats the original is
    // left out.
    if (!resolved.empty() && resolved != question) content["resolvedQuestion"] = resolved;
  }
  Ordered answer = Ordered::array();
  std::set<std::string> cited;
  // Both signs must agree: the audit says refused and the controller abstained. The answer array
  // then stays empty, and so does the passage list, since no sentence cites anything.
  const bool refused =
      stored_focus_verdict(view) == FocusVerdict::refused && view.controller_action == ControllerAction::abstain;
  if (!refused) {
    if (view.sentences.size() > kMaxSentences) truncated = true;
    // With 15 sentences the first 12 are kept and the flag is raised.
    const std::size_t kept = std::min(view.sentences.size(), kMaxSentences);
    for (std::size_t i = 0; i < kept; ++i) {
      const auto& sentence = view.sentences[i];
      Ordered line;
      line["text"] = cut(sentence.text, kSentenceChars, truncated);
      line["evidence"] = sentence.evidence;
      line["supported"] = sentence.supported;
      line["bullet"] = sentence.bullet;
      answer.push_back(std::move(line));
      // Only kept sentences add keys, so a passage cited solely by a dropped sentence is not sent.
      cited.insert(sentence.evidence.begin(), sentence.evidence.end());
    }
  }
  content["answer"] = std::move(answer);
  Ordered passages = Ordered::array();
  for (const auto& citation : view.citations) {
    if (!cited.contains(citation.key)) continue;
    // Tested after the citation filter, so the flag is raised only when a 17th cited passage turns
    // up. Sixteen cited passages followed by uncited ones leave it unchanged.
    if (passages.size() == kMaxPassages) {
      truncated = true;
      break;
    }
    Ordered passage;
    passage["key"] = citation.key;
    if (citation.session_title) {
      std::string title = cut(*citation.session_title, kTitleChars, truncated);
      if (!title.empty()) passage["recordingTitle"] = std::move(title);
    }
    if (citation.speaker) {
      std::string speaker = cut(*citation.speaker, kSpeakerChars, truncated);
      if (!speaker.empty()) passage["speaker"] = std::move(speaker);
    }
    // A start of -5 becomes 0 and 90,000,000 becomes 86,400,000. This clamping does not count as
    // truncation.
    passage["startMs"] = std::clamp<std::int64_t>(citation.start_ms, 0, kMaxStartMs);
    passage["text"] = cut(citation.text, kPassageChars, truncated);
    passages.push_back(std::move(passage));
  }
  content["passages"] = std::move(passages);
  // Written last because every step above may still raise the flag.
  content["truncated"] = truncated;
  return content;
}

Result<Ordered> feedback_preview(store::StoreHandle& store, std::int64_t run_id,
                                 const FeedbackClient& client) {
  const RunView view = TRY(load_run_view(store, run_id));
  const StoredFacts facts = TRY(read_stored_facts(store, run_id));
  static const std::set<std::string, std::less<>> kScopes{"sessions", "selected", "about", "all"};
  // A scope word outside the set fails the whole preview before any report is built.
  if (!kScopes.contains(view.scope_kind)) return fail(uncoded, std::string(kInvalidFeedbackScopeText));

  std::uint64_t supported = 0, partial = 0, missing = 0, conflicting = 0, retrievals = 0, unsupported = 0;
  for (const auto& branch : view.branches) {
    // The comparison adds 1 or 0, so a branch counts toward at most one of the four totals.
    supported += branch.status == BranchStatus::supported;
    partial += branch.status == BranchStatus::partial;
    missing += branch.status == BranchStatus::missing;
    conflicting += branch.status == BranchStatus::conflicting;
  }
  for (const auto& step : view.controller_steps) retrievals += parse_controller_action(step.action) == ControllerAction::retrieve;
  for (const auto& sentence : view.sentences) unsupported += !sentence.supported;

  Ordered report;
  report["platform"] = kPlatform;
  report["appVersion"] = client.app_version;
  report["askModel"] = client.ask_model;
  report["traceSchemaVersion"] = 1;
  report["runState"] = to_text(view.state);
  report["terminalAction"] = view.controller_action ? std::string(to_text(*view.controller_action)) : "none";
  report["answerAudit"] = answer_audit(stored_focus_verdict(view));
  report["evidenceSufficiency"] = to_text(view.evidence_sufficiency);
  report["scopeKind"] = view.scope_kind;
  report["durationBucket"] = duration_bucket(facts.seconds);
  report["modelPasses"] = capped(view.model_passes, 128);
  report["controllerSteps"] = capped(view.controller_steps.size(), 64);
  report["retrievalSteps"] = capped(retrievals, 64);
  // The total and its parts are capped separately and need not add up: 70 supported and 10 missing
  // branches give 64, 64 and 10.
  report["branchCount"] = capped(view.branches.size(), 64);
  report["supportedBranches"] = capped(supported, 64);
  report["partialBranches"] = capped(partial, 64);
  report["missingBranches"] = capped(missing, 64);
  report["conflictingBranches"] = capped(conflicting, 64);
  report["evidenceCount"] = capped(static_cast<std::uint64_t>(facts.evidence), 64);
  report["citationCount"] = capped(view.citations.size(), 64);
  report["sentenceCount"] = capped(view.sentences.size(), 64);
  report["unsupportedSentenceCount"] = capped(unsupported, 64);
  report["retrievalRoutes"] = facts.routes;
  report["clarificationOffered"] = view.clarification.has_value();
  report["followup"] = view.parent_run_id.has_value();
  // Loads the run view by itself, so it also works without a preview. If it fails, the preview
  // fails too.
  report["runContent"] = TRY(feedback_run_content(store, run_id));
  return report;
}

// Unknown words are rejected before the pair is judged. "not_helpful" with "too_slow" passes,
// "helpful" with "too_slow" does not.
bool valid_rating(std::string_view rating_word, std::string_view reason_word) {
  const auto rating = kRatingWords.parse(rating_word);
  const auto reason = kRatingReasonWords.parse(reason_word);
  if (!rating || !reason) return false;
  switch (*rating) {
    case Rating::helpful:
      return *reason == RatingReason::helpful;
    case Rating::not_helpful:
      return *reason != RatingReason::helpful;
  }
  return false;
}

Result<void> upload_feedback_report(const base::Environment& environment, std::string_view rating,
                                    std::string_view reason, const Ordered& preview) {
  using maker_services::Service;
  if (!valid_rating(rating, reason)) return fail(uncoded, std::string(kInvalidRatingText));
  // 18 bytes encode to exactly 24 base64 characters, so no padding is needed. The key is drawn
  // anew on each call, so sending the same report twice uses two different keys.
  auto random = base::random_bytes(18);
  if (!random) return fail(uncoded, std::string(kRandomPrefix) + random.error().text());
  const std::string key = base::base64url_encode(*random);

  Ordered report;
  report["rating"] = rating;
  report["reason"] = reason;
  // Rating and reason were inserted first and so lead the JSON. The preview must not use these two
  // names, as its value would replace theirs.
  for (const auto& [name, value] : preview.items()) report[name] = value;

  const std::string base = maker_services::base_address(environment, Service::feedback);
  if (base.empty()) return fail(uncoded, "Discover feedback is not configured in this build.");
  const auto parts = maker_services::parse_url(base);
  if (!parts) return fail(uncoded, "Discover feedback URL: " + parts.error().text());
  // Reports carry what the user asked and was answered: never in the clear, always to a verified peer.
  if (parts->scheme != "https") return fail(uncoded, "Discover feedback URL must be https, not " + parts->scheme);
  base::http::Request request;
  const base::Variable override_value = environment.find(maker_services::kFeedbackVariable);
  // An override that is set but empty counts as no override, and the CA variable is then not
  // consulted at all.
  if (override_value && !override_value->empty()) {
    const base::Variable& ca = environment.find("CORVALUNE_PROVIDER_CA_FILE");
    const bool test_ca = ca && !base::trim(*ca).empty();
    // An overridden address needs one of two things: a loopback host, or a CA file variable that
    // is not blank. The https check above has already applied to it as well.
    if (!is_loopback_host(parts->host) && !test_ca) {
      return fail(uncoded, "Discover feedback URL override is accepted only for a loopback host or with the test CA.");
    }
    if (test_ca) request.ca_file = std::string(base::trim(*ca));
  }
  request.method = "POST";
  request.url = base + std::string(kFeedbackPath);
  request.body = base::json::to_compact_string(report);
  request.headers = {"Accept: application/json", "User-Agent: " + maker_services::user_agent(),
                     "Idempotency-Key: " + key};
  request.connect_timeout = maker_services::kConnectTimeout;
  request.total_timeout = maker_services::kRequestTimeout;
  request.max_body_bytes = kReplyCap;
  const auto response = base::http::send(request);
  if (!response) return fail(uncoded, "Discover feedback could not be sent: " + response.error().text());
  // A reply with a failing status is reported apart from a request that got no reply. The reply
  // body is not used on either path.
  if (!response->success()) return fail(uncoded, "Discover feedback was not accepted: " + response->status_text());
  return {};
}

}  // namespace corvalune::discover
