/*
 * Takes an outside action from a draft through preview, delivery and the opening of its link, and
 * answers the searches, destination lists and Teams sign-in that support it. A preview builds the
 * request and parks it in the store as a pending review under a random id; execution takes that
 * review by id, sends its request, and writes the outcome into the history row of the same id. The
 * store is reached through the manager's lock, which is released before a request is sent or a
 * browser opened, so a later step loads the store again and checks what may have changed. Handlers
 * at the end turn command arguments into calls of these functions and their JSON text into command
 * values.
 */
#include "integrations/providers/actions.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/text.h"
#include "command/args.h"
#include "integrations/draft.h"
#include "integrations/errors.h"
#include "integrations/jira_connection.h"
#include "integrations/oauth.h"
#include "integrations/providers/crm.h"
#include "integrations/providers/jira.h"
#include "integrations/providers/prepare.h"
#include "integrations/providers/reply_reference.h"
#include "integrations/providers/requests.h"
#include "integrations/providers/slack.h"
#include "integrations/providers/teams.h"
#include "integrations/providers/whatsapp.h"
#include "integrations/sign_in.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::providers {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Runs `work` and turns an escaping std::exception into the failure `lost`. An error that `work`
// returns itself passes through unchanged, so a TRY inside the lambda keeps its own code; `lost`
// stands just for what was thrown, such as an allocation failure or a JSON type error.
template <class F>
auto guarded_work(std::string_view lost, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception&) {
    return errors::failed(lost);
  }
}

// The shared pointer is handed to the caller, which holds it for its whole run, so the manager
// stays alive through the network calls made between two locks.
Result<std::shared_ptr<IntegrationManager>> action_manager(Services& services) {
  auto manager = services.manager.get();
  if (!manager) return errors::failed(errors::kStorageUnavailable);
  return manager;
}

// Gives 32 lower-case hex digits from 16 random bytes; bytes 0x0a and 0xff become "0aff". The id
// keys the pending review and later finds the history row, so a failing generator ends in an error
// and not in a predictable or repeated id.
Result<std::string> random_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return errors::failed(errors::kStorageUnavailable);
  std::string id;
  for (unsigned char byte : bytes) id += fmt::format("{:02x}", byte);
  return id;
}

// The prefix decides which workflow hooks hear of an action: a builder origin goes through
// `prepare_review`, `mark_delivery_pending` and `record_delivery`, another origin through
// `record_suggestion_outcome`.
bool is_builder(const ActionOrigin& origin) {
  return origin.suggestion.starts_with("builder:");
}

// What a preview reads from the store in one locked step. The request is built from this copy with
// the lock released, and `revision` and `generation` are compared again before the review is
// stored.
struct PreviewCopy {
  Connection connection;
  std::optional<GoogleGrant> grant;
  std::uint64_t revision = 0;
  std::uint64_t generation = 0;
};

// The outcome of one send, before it is written.
struct Delivery {
  // "not_sent" is used where the action's request never left, "rejected" where the provider
  // refused it, and "created" or "accepted" where its reply could be read.
  std::string outcome;
  std::optional<std::string> reference;
  // Goes into the answer of the execute step and is not copied into the history row.
  std::optional<std::string> reason;  // a refusal's own words, secrets hidden
};

// A delivery that may or may not have happened: the outcome of a reply that could not be read.
Delivery unknown_delivery() {
  Outcome unknown = unknown_outcome();
  return Delivery{std::move(unknown.status), std::move(unknown.reference), std::nullopt};
}

// The credentials a request carries, to be hidden from a refusal's text.
std::vector<std::string> secrets_of(const PreparedRequest& request) {
  std::vector<std::string> secrets;
  // Gives at most two entries, the bearer token first and the token from the path second;
  // `refusal_reason` depends on that bound.
  if (request.bearer_token) secrets.push_back(*request.bearer_token);
  // The Bot API carries its token in the path.
  if (const auto bot = request.url.find("/bot"); bot != std::string::npos) {
    const auto end = request.url.find('/', bot + 4);
    secrets.push_back(request.url.substr(bot + 4, end == std::string::npos ? end : end - bot - 4));
  }
  return secrets;
}

std::optional<std::string> refusal_reason(const PreparedRequest& request, std::string_view body) {
  const auto secrets = secrets_of(request);
  Failure refused;
  // The secrets go to `refusal` as a braced list, whose length is fixed where it is written, hence
  // one call for each possible count. A third kind of secret in `secrets_of` needs a further case
  // here, or it would not be passed on.
  switch (secrets.size()) {
    case 0:
      refused = refusal("rejected", body, {});
      break;
    case 1:
      refused = refusal("rejected", body, {secrets[0]});
      break;
    default:
      refused = refusal("rejected", body, {secrets[0], secrets[1]});
      break;
  }
  // An empty detail becomes no reason at all, so the answer omits the key instead of carrying an
  // empty string.
  if (refused.detail().empty()) return std::nullopt;
  return refused.detail();
}

// Fetches the template list again just before sending and compares it with what the user reviewed.
// A failed fetch, an odd shape or a missing name counts as changed, because at this point refusing
// costs nothing: the message has not left. `pre_check` and its `expected` must both be set.
bool template_unchanged(const HttpClient& client, const PreparedRequest& request) {
  auto reply = get_json(client, request.pre_check->url, request.bearer_token);
  if (!reply || !reply->is_object()) return false;
  const Json* data = base::json::find_member(*reply, "data");
  if (!data || !data->is_array()) return false;
  const Json& expected = *request.pre_check->expected;
  const Json* name = base::json::find_member(expected, "name");
  const Json* language = base::json::find_member(expected, "language");
  if (!name || !language || !name->is_string() || !language->is_string()) return false;
  const auto found = whatsapp::find_templates(*data, name->get<std::string>(), language->get<std::string>());
  // Exactly one entry must match by name and language and equal the reviewed JSON in full. Two
  // entries with the same name and language give a size of 2 and stop the send, as does an edited
  // body.
  return found.size() == 1 && found.front() == expected;
}

Delivery read_reply(const HttpClient& client, const Endpoints& endpoints, const PreparedRequest& request,
                    const std::string& body) {
  const ReplyKind& kind = request.reply_kind;
  switch (kind.kind) {
    case ReplyKind::Kind::slack: {
      auto posted = slack::post_message(client, endpoints, request.bearer_token, body);
      return Delivery{posted.outcome, posted.reference, std::nullopt};
    }
    case ReplyKind::Kind::jira_create: {
      const std::string key = jira::created_issue_reference(body);
      // "unknown" is the helper's word for a reply without a usable key. The status was already a
      // success by then, so the result is an unknown delivery and not a rejection.
      if (key == "unknown") return unknown_delivery();
      return Delivery{"created", jira::issue_url(kind.site_url, key), std::nullopt};
    }
    case ReplyKind::Kind::jira_comment: {
      const std::string id = jira::comment_reference(body);
      if (id == "unknown") return unknown_delivery();
      // The reference links to the comment itself: the issue's URL followed by, for id 10050,
      // "?focusedCommentId=10050".
      return Delivery{"accepted", jira::issue_url(kind.site_url, kind.issue_key) + "?focusedCommentId=" + id,
                      std::nullopt};
    }
    default: {
      const ReplyReading reading = reply_reference(kind, body);
      // A success status with an unreadable body still leaves the delivery in doubt, so it is not
      // reported as accepted.
      if (!reading.read) return unknown_delivery();
      return Delivery{"accepted", reading.reference, std::nullopt};
    }
  }
}

// Sends a taken review's request once and classifies what came back.
Delivery deliver(const Endpoints& endpoints, const PreparedRequest& request) {
  auto client = http_client(endpoints);
  // Up to the send below, a failure is "not_sent", since the action cannot have happened. From the
  // send on, a failure is an unknown delivery, because the provider may have acted before the
  // connection or the reply was lost. Keep new checks on the right side of that line.
  if (!client) return Delivery{"not_sent", std::nullopt, std::nullopt};
  if (request.pre_check && !template_unchanged(*client, request))
    return Delivery{"not_sent", std::nullopt, std::nullopt};
  base::http::Request post;
  post.method = "POST";
  post.url = request.url;
  post.content_type = request.content_type;
  post.body = request.body;
  // Requests without a bearer token carry their credential elsewhere, or none, so no empty header
  // is added for them.
  if (request.bearer_token) post.headers.push_back("Authorization: Bearer " + *request.bearer_token);
  auto response = client->send(std::move(post));
  if (!response) return unknown_delivery();
  switch (classify_status(response->status)) {
    case ReplyClass::rejected:
      // A refusal is definite, so it is the one outcome that carries the provider's words, with
      // the request's own credentials passed along to be hidden.
      return Delivery{"rejected", std::nullopt, refusal_reason(request, response->body)};
    case ReplyClass::unknown:
      return unknown_delivery();
    case ReplyClass::read_body:
      break;
  }
  auto body = read_body_limited(*response);
  if (!body) return unknown_delivery();
  return read_reply(*client, endpoints, request, *body);
}

// Does nothing when the application has not set the diagnostic hook.
void count(const Services& services, int kind, int detail) {
  if (services.workflow.count_diagnostic) services.workflow.count_diagnostic(kind, detail);
}

// The host of an https URL, lower-cased; none for anything else.
std::optional<std::string> https_host(std::string_view url) {
  if (!url.starts_with("https://")) return std::nullopt;
  std::string_view rest = url.substr(8);
  // The host part ends at the first slash, question mark or hash, or at the end of the text when
  // there is none.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // With user information, as in "a@b", a browser goes to b although the text starts with a, so
  // such a URL gives no host at all.
  if (rest.empty() || rest.find('@') != std::string_view::npos) return std::nullopt;
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  return base::ascii_lower(rest);
}

// True for the domain itself and for names below it, on a label boundary. For "app.slack.com" and
// "slack.com" the index is 13 - 9 - 1 = 3, a dot, so it matches; for "myslack.com" it is 11 - 9 -
// 1 = 1, the letter y, so it does not. An empty domain matches nothing, although every string ends
// with it.
bool host_within(std::string_view host, std::string_view domain) {
  return !domain.empty() && (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                                host[host.size() - domain.size() - 1] == '.'));
}

// Whether a reference is a page of the provider that made it.
bool provider_host(const Endpoints& endpoints, const IntegrationStore& store, const ActionRecord& record,
                   std::string_view host) {
  // `host` comes lower-cased from `https_host`, so the configured domains it is compared with must
  // be lower-case too.
  switch (record.provider) {
    case IntegrationProvider::slack:
      return host_within(host, endpoints.slack_web_domain);
    case IntegrationProvider::teams: {
      const ReplySettings settings;
      return host_within(host, settings.teams_web_host) || host == settings.teams_cloud_host;
    }
    case IntegrationProvider::google_docs:
      // Compares the whole host with that of the configured endpoint, so a subdomain does not
      // match here, unlike for Slack.
      return https_host(endpoints.google_docs) == host;
    case IntegrationProvider::jira: {
      auto saved = store.configuration.connections.find(IntegrationProvider::jira);
      // Without a saved connection the site list is gone, but history rows remain; the common Jira
      // cloud domain still lets their links open.
      if (saved == store.configuration.connections.end()) return host_within(host, "atlassian.net");
      for (const auto& site : jira::parse_sites(saved->second.fields)) {
        if (https_host(site.url) == host) return true;
      }
      return host_within(host, "atlassian.net");
    }
    default:
      // A provider without a case above has no openable references. Adding one whose replies yield
      // links needs a case here before its links will open.
      return false;
  }
}

// Accepts an https reference free of control characters, white space and U+FFFD, the character
// that stands for undecodable text. Decoding first matters: U+2028 or U+3000 would not show in a
// byte-wise test.
bool openable(std::string_view reference) {
  if (!reference.starts_with("https://")) return false;
  for (char32_t c : base::decode_utf8(reference)) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xfffd) return false;
    if (c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
        c == 0x202f || c == 0x205f || c == 0x3000 || c == ' ') {
      return false;
    }
  }
  return true;
}

}  // namespace

// Decides what a status says about the action: 204 is read, 404 is a refusal, and 409, 503 or a
// redirect is unknown. 408 and 409 are kept out of the refusals because a timeout or a conflict
// does not prove that nothing was done.
ReplyClass classify_status(int status) {
  if (status >= 200 && status <= 299) return ReplyClass::read_body;
  if (status >= 400 && status <= 499 && status != 408 && status != 409) return ReplyClass::rejected;
  return ReplyClass::unknown;
}

// Validates the draft, builds its request and stores it for review; the action itself is not sent
// here. The returned JSON holds the id that `execute_action` expects.
Result<std::string> preview_action(Services& services, const Ordered& draft_json,
                                     std::optional<ActionOrigin> origin) {
  const Draft draft = TRY(draft_from_json(draft_json));
  const IntegrationProvider provider = draft_provider(draft);
  if (uses_google_grant(provider)) return errors::failed(errors::kProviderUnavailable);
  // Runs before the origin's limits are checked and before a token is fetched, so a refusal by the
  // hook ends the preview without touching the store.
  if (origin && is_builder(*origin) && services.workflow.prepare_review) {
    TRY(services.workflow.prepare_review(*origin, Json(draft_json)));
  }
  if (origin && (origin->suggestion.empty() || origin->suggestion.size() > kMaxOriginBytes ||
                 origin->step > kMaxOriginStep)) {
    // An origin outside the limits is dropped rather than refused: the preview goes on, but the
    // action is no longer tied to a suggestion.
    origin.reset();
  }
  auto manager = TRY(action_manager(services));
  return guarded_work(errors::kPreviewFailed, [&]() -> Result<std::string> {
    std::optional<std::string> token;
    // Tokens are fetched before the copy is taken, so the revision and generation recorded below
    // are read after this step. Other drafts reach `prepare_action` with no token here and rely on
    // the connection.
    if (draft.kind == DraftKind::teams_message) {
      token = TRY(teams::access_token(*manager, *services.environment, services.endpoints));
    } else if (draft.kind == DraftKind::jira_create || draft.kind == DraftKind::jira_comment) {
      token = TRY(jira::refresh_access_token(services));
    }
    const PreviewCopy copy = TRY(
        manager->locked([&](IntegrationStore& store, const StoreContext& context) -> Result<PreviewCopy> {
          TRY(store.load(context));
          PreviewCopy out{.connection = TRY(store.connection(provider)),
                          .grant = store.configuration.google,
                          .revision = store.configuration.revision,
                          .generation = store.generation};
          // Stops a second preview of a step whose action was already dispatched, before a request
          // is built for it.
          if (origin && store.origin_dispatched(*origin))
            return errors::failed(errors::kAlreadyDispatched, errors::kAlreadyDispatchedText);
          return out;
        }));
    const std::string id = TRY(random_id());
    // Works on the copy with the lock released. The id goes in as well, so a request can be built
    // around the same id as its review.
    PreparedRequest request = TRY(prepare_action(services.endpoints, *services.environment, draft,
                                                 copy.connection, copy.grant, token, id));
    // Wall-clock time for the user to see. The stored review expires by the monotonic clock
    // instead, so setting the system clock neither extends nor ends it.
    const std::int64_t expires_at_ms =
        base::clock().unix_millis() + std::chrono::milliseconds(kReviewLifetime).count();
    // Must be filled before the request is moved into the store below. The request's URL, body and
    // bearer token are not copied into it.
    Ordered preview = Ordered::object();
    preview["id"] = id;
    preview["provider"] = provider_id(provider);
    preview["action"] = draft_action_label(draft);
    preview["destination"] = request.destination_label;
    Ordered fields = Ordered::array();
    for (const auto& field : request.fields) fields.push_back(Ordered::array({field.label, field.value}));
    preview["fields"] = std::move(fields);
    preview["expires_at_ms"] = expires_at_ms;
    TRY(manager->locked([&](IntegrationStore& store, const StoreContext& context) -> Result<void> {
      TRY(store.load(context));
      // The configuration or generation may have moved on while the request was built. Storing it
      // anyway would offer for approval a request made from an old connection, so the user has to
      // preview again.
      if (store.configuration.revision != copy.revision || store.generation != copy.generation)
        return errors::failed(errors::kReviewExpired);
      TRY(store.connection(provider));
      const auto now = base::clock().monotonic_now();
      // Expired reviews are removed before the count, so abandoned previews do not use up the
      // limit. A review expiring exactly now is removed too.
      std::erase_if(store.reviews, [&](const auto& entry) { return entry.second.expires_at <= now; });
      if (store.reviews.size() >= kMaxPendingReviews) return errors::failed(errors::kTooManyReviews);
      store.reviews.insert_or_assign(id, PendingReview{.id = id,
                                                       .provider = provider,
                                                       .action = draft_action_label(draft),
                                                       .origin = origin,
                                                       .revision = copy.revision,
                                                       .generation = copy.generation,
                                                       .expires_at = now + kReviewLifetime,
                                                       .request = std::move(request)});
      return ok();
    }));
    return base::json::to_compact_string(preview);
  });
}

// Sends a reviewed action in three steps: take the review under the lock, deliver without the
// lock, then save the outcome under it again. Taking comes first so that a second call with the
// same id finds no review and cannot send again.
Result<std::string> execute_action(Services& services, const std::string& id) {
  auto manager = TRY(action_manager(services));
  const auto& hooks = services.workflow;
  try {
    // Take the review under the lock: from here on it is spent, and its row says "unknown".
    auto taken =
        manager->locked([&](IntegrationStore& store, const StoreContext& context) -> Result<PendingReview> {
          TRY(store.load(context));
          auto found = store.reviews.find(id);
          if (found == store.reviews.end()) return errors::failed(errors::kReviewExpired);
          // Copied out of the entry because taking the review spends it, and the origin is still
          // needed afterwards if that fails.
          const std::optional<ActionOrigin> origin = found->second.origin;
          // The builder's record is marked before the review is taken: if marking fails, the
          // review stays in place and nothing is sent.
          if (origin && is_builder(*origin) && hooks.mark_delivery_pending)
            TRY(hooks.mark_delivery_pending(*origin, id));
          auto review = store.take_review(context, id);
          // The mark was already made, so a failed take has to be answered with "not_sent";
          // otherwise the builder's record would stay pending for an action that never left.
          if (!review && origin && is_builder(*origin) && hooks.record_delivery) {
            base::ignore_failure(hooks.record_delivery(*origin, id, "not_sent", std::nullopt),
                                 "the review could not be taken; its error is the answer");
          }
          return review;
        });
    if (!taken) return fail(std::move(taken).error());
    const PendingReview review = std::move(*taken);

    const Delivery delivery = deliver(services.endpoints, review.request);
    if (delivery.outcome == "unknown") count(services, 8, 7);
    if (delivery.outcome == "not_sent") count(services, 7, 7);

    auto saved =
        manager->locked([&](IntegrationStore& store, const StoreContext& context) -> Result<ActionRecord> {
          TRY(store.load(context));
          // The change is made on a copy, saved, and moved into the store after the save
          // succeeded. If saving fails, the history in memory still agrees with the last saved
          // one.
          std::vector<ActionRecord> next = store.history;
          // The store was unlocked during delivery, so the row is looked up again by id and no
          // iterator or position is kept from the first step.
          auto row =
              std::find_if(next.begin(), next.end(), [&](const ActionRecord& r) { return r.id == id; });
          if (row == next.end()) return errors::failed(errors::kOutcomeUnknown);
          row->outcome = delivery.outcome;
          row->reference = delivery.reference;
          ActionRecord record = *row;
          if (!store.folder || !IntegrationStore::save_history(context, *store.folder, next))
            return errors::failed(errors::kOutcomeNotSaved);
          store.history = std::move(next);
          return record;
        });
    // The request may well have been delivered by now; this error concerns the record of it, and
    // the hooks below are not told an outcome.
    if (!saved) {
      count(services, 8, 7);
      return fail(std::move(saved).error());
    }
    if (saved->origin) {
      if (is_builder(*saved->origin)) {
        if (hooks.record_delivery) {
          base::ignore_failure(hooks.record_delivery(*saved->origin, id, saved->outcome, saved->reference),
                               "the action's own record holds the outcome");
          // Called after the delivery has been handed to its hook, even if that failed, so one
          // unrecorded outcome does not hold up the queue.
          if (hooks.start_next_queued_run) hooks.start_next_queued_run();
        }
      } else if (hooks.record_suggestion_outcome) {
        hooks.record_suggestion_outcome(*saved->origin, saved->provider, id, saved->outcome, saved->reference,
                                        saved->time_ms);
      }
    }
    Ordered answer = action_record_value(*saved);
    // Added to this answer alone, so a refusal's words are seen once and are not in the saved
    // record.
    if (delivery.reason) answer["reason"] = *delivery.reason;
    return base::json::to_compact_string(answer);
  } catch (const std::exception&) {
    // The exception may come from before or after the send, and nothing here can tell which, so
    // the answer is that the outcome is unknown.
    count(services, 9, 7);
    return errors::failed(errors::kOutcomeUnknown);
  }
}

// Takes the id of a history row and not a URL, so what opens is a reference the store holds. Its
// characters and its host are checked again on each opening, against the connection as it is now.
Result<void> open_action_reference(Services& services, const std::string& id) {
  auto manager = TRY(action_manager(services));
  const std::string reference =
      TRY(manager->locked([&](IntegrationStore& store, const StoreContext& context) -> Result<std::string> {
        TRY(store.load(context));
        auto row = std::find_if(store.history.begin(), store.history.end(),
                                [&](const ActionRecord& record) { return record.id == id; });
        if (row == store.history.end() || !row->reference || !openable(*row->reference))
          return errors::failed(errors::kReferenceUnavailable);
        const auto host = https_host(*row->reference);
        if (!host || !provider_host(services.endpoints, store, *row, *host))
          return errors::failed(errors::kReferenceUnavailable);
        return *row->reference;
      }));
  // Opened after the lock is released, so a slow browser start does not hold the store. A missing
  // hook and a failed opening give the same error.
  if (!services.browser.open_url || !services.browser.open_url(reference))
    return errors::failed(errors::kReferenceUnavailable);
  return ok();
}

Result<std::string> crm_search(Services& services, std::string_view provider_text,
                                 std::string_view record_type, std::string_view query) {
  auto provider = parse_provider(provider_text);
  // Unknown names and providers other than these two are refused before the manager or the network
  // is used.
  if (!provider ||
      (*provider != IntegrationProvider::hubspot && *provider != IntegrationProvider::salesforce))
    return errors::failed(errors::kInvalidInput);
  return guarded_work(errors::kConnectionFailed, [&]() -> Result<std::string> {
    auto manager = TRY(action_manager(services));
    const auto records =
        TRY(crm::search_records(*manager, services.endpoints, *provider, record_type, query));
    // Keeps the order of the search result; no matches give "[]", which is a success and not an
    // error.
    Ordered answer = Ordered::array();
    for (const auto& record : records) {
      Ordered item = Ordered::object();
      item["id"] = record.id;
      item["name"] = record.name;
      item["detail"] = record.detail;
      answer.push_back(std::move(item));
    }
    return base::json::to_compact_string(answer);
  });
}

Result<std::string> whatsapp_destinations(Services& services) {
  return guarded_work(errors::kConnectionFailed, [&]() -> Result<std::string> {
    auto manager = TRY(action_manager(services));
    // The connection is copied out under the lock, so the listing request below runs without
    // holding it.
    const Connection connection =
        TRY(manager->locked([](IntegrationStore& store, const StoreContext& context) -> Result<Connection> {
          TRY(store.load(context));
          return store.connection(IntegrationProvider::whatsapp);
        }));
    auto business = connection.fields.find("business_id");
    if (business == connection.fields.end()) return errors::failed(errors::kNotConnected);
    const auto listed =
        TRY(whatsapp::list_destinations(services.endpoints, connection.secret, business->second));
    Ordered numbers = Ordered::array();
    for (const auto& number : listed.numbers) {
      Ordered item = Ordered::object();
      item["id"] = number.id;
      item["display"] = number.display;
      item["name"] = number.name;
      numbers.push_back(std::move(item));
    }
    Ordered templates = Ordered::array();
    for (const auto& entry : listed.templates) {
      Ordered item = Ordered::object();
      item["name"] = entry.name;
      item["language"] = entry.language;
      item["body"] = entry.body;
      item["parameters"] = entry.parameters;
      templates.push_back(std::move(item));
    }
    Ordered answer = Ordered::object();
    answer["numbers"] = std::move(numbers);
    answer["templates"] = std::move(templates);
    return base::json::to_compact_string(answer);
  });
}

namespace {
// Declared ahead of its definition because the sign-in below needs it as its completion step.
Result<Connection> complete_teams(Services& services, const std::string& client_id,
                                    const AuthorizationGrant& grant);
}  // namespace

// Runs the browser sign-in for Teams and answers with a fresh state snapshot. `spec` supplies the
// two provider-specific parts, the page to open and the exchange of the code, while `run_sign_in`
// drives them.
Result<std::string> connect_teams(Services& services) {
  return guarded_work(errors::kAuthorizationFailed, [&]() -> Result<std::string> {
    auto manager = TRY(action_manager(services));
    const auto client_id = services.environment ? teams::client_id(*services.environment) : std::nullopt;
    if (!client_id) return errors::failed(errors::kMicrosoftUnavailable);
    SignInSpec spec;
    spec.provider = IntegrationProvider::teams;
    spec.names = {.brand = "Microsoft", .display_name = "Microsoft Teams"};
    spec.limits = services.sign_in_limits;
    // Both lambdas capture locals by reference, so they may run only until this function returns.
    // They must not be kept by anything that outlives the sign-in.
    spec.authorization_url = [&](const AuthorizationParams& params) -> Result<std::string> {
      // Carries the PKCE challenge, not the verifier; the verifier follows in the token exchange,
      // which ties the code to this attempt. The scope and redirect address are repeated there, so
      // change them in both places.
      return services.endpoints.microsoft_login + "/organizations/oauth2/v2.0/authorize?" +
             form_encode({{"client_id", *client_id},
                          {"response_type", "code"},
                          {"redirect_uri", params.redirect_uri},
                          {"response_mode", "query"},
                          {"scope", teams::scope(services.endpoints)},
                          {"prompt", "select_account"},
                          {"code_challenge", params.code_challenge},
                          {"code_challenge_method", "S256"},
                          {"state", params.state}});
    };
    spec.complete = [&](const AuthorizationGrant& grant) {
      return complete_teams(services, *client_id, grant);
    };
    TRY(run_sign_in(*manager, services.browser, services.closing, spec));
    // Loads the store again after the sign-in, so the snapshot is not taken from a view read
    // before it.
    return manager->locked([](IntegrationStore& store, const StoreContext& context) -> Result<std::string> {
      TRY(store.load(context));
      return state_snapshot(store);
    });
  });
}

Result<std::string> teams_destinations(Services& services) {
  return guarded_work(errors::kConnectionFailed, [&]() -> Result<std::string> {
    auto manager = TRY(action_manager(services));
    // The token is obtained before the user id is read; both are needed for the listing, and the
    // listing itself runs with no lock held.
    const std::string token = TRY(teams::access_token(*manager, *services.environment, services.endpoints));
    const std::string user = TRY(
        manager->locked([](IntegrationStore& store, const StoreContext& context) -> Result<std::string> {
          TRY(store.load(context));
          const Connection connection = TRY(store.connection(IntegrationProvider::teams));
          auto found = connection.fields.find("user_id");
          // The id is written by `complete_teams`; a connection without it is treated as not
          // connected, so that the user signs in again.
          if (found == connection.fields.end()) return errors::failed(errors::kNotConnected);
          return found->second;
        }));
    const auto listed = TRY(teams::list_destinations(services.endpoints, token, user));
    Ordered teams = Ordered::array();
    for (const auto& team : listed.teams) {
      // Built per team, so a team without channels gets an empty array and its key is still
      // present.
      Ordered channels = Ordered::array();
      for (const auto& channel : team.channels) {
        Ordered item = Ordered::object();
        item["id"] = channel.id;
        item["name"] = channel.name;
        channels.push_back(std::move(item));
      }
      Ordered item = Ordered::object();
      item["id"] = team.id;
      item["name"] = team.name;
      item["channels"] = std::move(channels);
      teams.push_back(std::move(item));
    }
    Ordered chats = Ordered::array();
    for (const auto& chat : listed.chats) {
      Ordered item = Ordered::object();
      item["id"] = chat.id;
      item["name"] = chat.name;
      item["kind"] = chat.kind;
      chats.push_back(std::move(item));
    }
    Ordered answer = Ordered::object();
    answer["teams"] = std::move(teams);
    answer["chats"] = std::move(chats);
    return base::json::to_compact_string(answer);
  });
}

namespace {

// The code of a refused Microsoft sign-in: the administrator's consent, or a failed authorization.
std::string_view microsoft_failure(const oauth::TokenError& error) {
  return error.is(oauth::TokenRefusal::admin_required) ? errors::kMicrosoftAdminRequired
                                                       : errors::kAuthorizationFailed;
}

// The Teams permissions a token reply's scope lacks (ASCII case ignored, resource prefixes dropped).
bool teams_scopes_granted(const std::optional<std::string>& granted) {
  // OAuth lets a server leave the scope out when it granted exactly what was asked, so a missing
  // scope counts as granted. An empty string is different: it lists no names and fails below.
  if (!granted) return true;
  std::vector<std::string> names;
  std::string_view rest = *granted;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    std::string_view scope = rest.substr(0, space);
    // Keeps what follows the last slash: "resource/User.Read ChannelMessage.Send" yields
    // "user.read" and "channelmessage.send", and then fails because "team.readbasic.all" is not
    // among them. Doubled spaces give empty pieces, which are skipped.
    if (const auto slash = scope.rfind('/'); slash != std::string_view::npos) scope = scope.substr(slash + 1);
    if (!scope.empty()) names.push_back(base::ascii_lower(scope));
    // Needed for the last name: npos + 1 wraps round to 0, so without this the same text would be
    // read forever.
    if (space == std::string_view::npos) break;
    rest = rest.substr(space + 1);
  }
  // Written in lower case because the collected names are lower-cased. Extra granted scopes do no
  // harm; one absent name is enough to refuse.
  for (std::string_view needed : {"user.read", "team.readbasic.all", "channel.readbasic.all",
                                  "channelmessage.send", "chat.readbasic", "chatmessage.send"}) {
    if (std::find(names.begin(), names.end(), needed) == names.end()) return false;
  }
  return true;
}

// Exchanges the code, checks what was granted, then asks Microsoft who signed in. The connection
// is returned only after these steps succeed, so a partly checked sign-in yields an error and no
// connection.
Result<Connection> complete_teams(Services& services, const std::string& client_id,
                                    const AuthorizationGrant& grant) {
  auto client = oauth::http_client(services.endpoints);
  if (!client) return errors::failed(errors::kConnectionFailed);
  auto reply =
      oauth::post_form(*client, services.endpoints.microsoft_login + "/organizations/oauth2/v2.0/token",
                       {{"client_id", client_id},
                        {"scope", teams::scope(services.endpoints)},
                        {"code", grant.code},
                        {"redirect_uri", grant.redirect_uri},
                        {"grant_type", "authorization_code"},
                        {"code_verifier", grant.code_verifier}},
                       "exchange Microsoft authorization");
  if (!reply) return errors::failed(microsoft_failure(reply.error()));
  if (!teams_scopes_granted(reply->scope)) return errors::failed(errors::kMicrosoftPermission);
  // The refresh token is what the connection keeps as its secret, so a sign-in without one could
  // not be used later and is refused.
  if (!reply->refresh_token || base::trim(*reply->refresh_token).empty())
    return errors::failed(errors::kAuthorizationFailed);
  const HttpClient http = TRY(http_client(services.endpoints));
  const Json user =
      TRY(teams::get_json(http, reply->access_token,
                          services.endpoints.graph_api + "/me?$select=id,displayName,userPrincipalName"));
  const Json* id = base::json::find_member(user, "id");
  // `teams_destinations` later uses this id for its requests, so a value that is not a GUID is
  // refused here instead of being saved.
  if (!id || !id->is_string() || !teams::is_guid(id->get_ref<const std::string&>()))
    return errors::failed(errors::kInvalidResponse);
  std::string label = "Microsoft Teams";
  // The first usable name wins: the principal name, then the display name, and the fixed label if
  // both are missing, blank or turned down by `checked_text`. A poor name does not fail the
  // sign-in.
  for (std::string_view key : {"userPrincipalName", "displayName"}) {
    const Json* name = base::json::find_member(user, key);
    if (!name || !name->is_string()) continue;
    const std::string trimmed(base::trim(name->get_ref<const std::string&>()));
    if (!trimmed.empty() && checked_text(trimmed, 120, true)) {
      label = trimmed;
      break;
    }
  }
  return Connection{.label = label,
                    .fields = {{"user_id", id->get<std::string>()}},
                    .secret = *reply->refresh_token,
                    .enabled = true};
}

Failure args_error(const command::CommandCall& call, std::string_view key, std::string_view message) {
  return command::invalid_args_text(call.name, key, message);
}

// Passes a failure on unchanged and moves the JSON text into the command's value, so the handlers
// need no error handling of their own for it.
Result<command::CommandValue> action_value(Result<std::string> json) {
  if (!json) return fail(std::move(json).error());
  return command::CommandValue{std::move(*json)};
}

Result<command::CommandValue> preview_command(Services& services, const command::CommandCall& call) {
  auto args = base::json::parse_ordered(call.args_json);
  // Parsed into ordered JSON, which keeps the draft's keys in the order they were sent.
  if (!args || !args->is_object())
    return fail(args_error(call, "draft", args ? std::string("expected an object") : args.error().text()));
  auto draft = args->find("draft");
  if (draft == args->end()) return fail(args_error(call, "draft", "missing field `draft`"));
  // The draft is read here just to report a bad one as an argument error naming "draft";
  // `preview_action` reads it again for its own use.
  if (auto read = draft_from_json(*draft); !read) return fail(args_error(call, "draft", read.error().text()));
  std::optional<ActionOrigin> origin;
  // A missing origin and a null one both mean the action has none. Anything else must have the
  // full shape, so a malformed origin is an error and is not quietly ignored.
  if (auto found = args->find("origin"); found != args->end() && !found->is_null()) {
    const auto suggestion = found->is_object() ? found->find("suggestion") : found->end();
    const auto step = found->is_object() ? found->find("step") : found->end();
    // The step must be a non-negative whole number: 3 passes, while -1, 1.5 and "3" are refused.
    // The object test comes first, so the iterators are not dereferenced for another type.
    if (!found->is_object() || suggestion == found->end() || !suggestion->is_string() ||
        step == found->end() || !step->is_number_unsigned()) {
      return fail(args_error(call, "origin", "invalid type: expected struct ActionOrigin"));
    }
    origin = ActionOrigin{.suggestion = suggestion->get<std::string>(), .step = step->get<std::uint64_t>()};
  }
  return action_value(preview_action(services, *draft, std::move(origin)));
}

Result<command::CommandValue> execute_command(Services& services, const command::CommandCall& call) {
  command::Args args(call);
  const std::string id = TRY(args.string("id"));
  return action_value(execute_action(services, id));
}

Result<command::CommandValue> open_reference_command(Services& services, const command::CommandCall& call) {
  command::Args args(call);
  const std::string id = TRY(args.string("id"));
  TRY(open_action_reference(services, id));
  // Success has nothing to report, so the value is empty.
  return command::CommandValue{};
}

Result<command::CommandValue> crm_search_command(Services& services, const command::CommandCall& call) {
  command::Args args(call);
  const std::string provider = TRY(args.string("provider"));
  // Checked here so that an unknown name is reported against its argument. A known provider
  // without CRM search passes and is refused by `crm_search` as invalid input.
  if (!parse_provider(provider))
    return fail(args_error(call, "provider", parse_provider(provider).error().text()));
  const std::string type = TRY(args.string("recordType"));
  const std::string query = TRY(args.string("query"));
  return action_value(crm_search(services, provider, type, query));
}

Result<command::CommandValue> whatsapp_destinations_command(Services& services,
                                                              const command::CommandCall&) {
  return action_value(whatsapp_destinations(services));
}

Result<command::CommandValue> connect_teams_command(Services& services, const command::CommandCall&) {
  return action_value(connect_teams(services));
}

Result<command::CommandValue> teams_destinations_command(Services& services, const command::CommandCall&) {
  return action_value(teams_destinations(services));
}

}  // namespace

// Ties command names to handlers of one common signature, which is why handlers without arguments
// still take the call. The names are what callers send, so renaming one here breaks them.
Result<void> install_action_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {{"preview_integration_action", &preview_command},
                           {"execute_integration_action", &execute_command},
                           {"open_action_reference", &open_reference_command},
                           {"crm_search", &crm_search_command},
                           {"whatsapp_destinations", &whatsapp_destinations_command},
                           {"teams_destinations", &teams_destinations_command},
                           {"connect_teams", &connect_teams_command}});
}

}  // namespace corvalune::integrations::providers
