/*
 * Keeps the connections and the action history as two documents in the keychain, with a working
 * copy in memory. `load` must succeed before anything can be saved, since it sets the folder that
 * the saving methods require. Changes are made on a copy, written out, and only then take the
 * place of the copy in memory, so a failed write leaves the store as it was. The store's methods
 * take no lock themselves; `forget_google_calendar` shows the intended use, through the manager's
 * `locked`.
 */
#include "integrations/manager.h"

#include <algorithm>
#include <limits>

#include "base/clock.h"
#include "base/text.h"
#include "integrations/connection_keychain.h"

namespace corvalune::integrations {
namespace {

constexpr std::string_view kConnectionsFile = "connections.json";
constexpr std::string_view kActionsFile = "actions.json";

std::unexpected<Failure> unavailable() {
  return errors::failed(errors::kStorageUnavailable);
}

// Reads one document: the keychain item of its account, else a legacy file at its path, which is then
// moved into the keychain. `validate` only checks that the bytes read as their type.
Result<std::optional<std::string>> read_document(const StoreContext& context,
                                                   const std::filesystem::path& path,
                                                   const std::function<bool(std::string_view)>& validate) {
  const std::string account = connection_keychain::account_for(path);
  auto item = connection_keychain::read_secret(context.keychain, account);
  if (!item) return unavailable();
  if (*item) {
    // An item that is too large or does not parse is an error, not an empty document; otherwise
    // the next save would replace it with fresh data.
    if ((*item)->size() > kMaxDocumentBytes || !validate(**item)) return unavailable();
    // The keychain item wins over a legacy file, which is removed on this path too, so an old copy
    // does not stay on disk beside it.
    if (!connection_keychain::remove_legacy_file(path)) return unavailable();
    return item;
  }
  auto legacy = connection_keychain::read_legacy_file(path);
  if (!legacy) return unavailable();
  if (!*legacy) return std::optional<std::string>();
  // The legacy bytes are checked before they are stored, so a damaged file never becomes the
  // keychain item.
  if (!validate(**legacy)) return unavailable();
  if (!connection_keychain::store_secret(context.keychain, path, **legacy)) return unavailable();
  return legacy;
}

Result<void> write_document(const StoreContext& context, const std::filesystem::path& path,
                              std::string_view bytes) {
  // The limit is the one applied when reading, so a document too large to be read back is refused
  // here while the previous one is still in place.
  if (bytes.size() > kMaxDocumentBytes) return unavailable();
  if (!connection_keychain::store_secret(context.keychain, path, bytes)) return unavailable();
  return ok();
}

}  // namespace

// Reads both documents into locals and assigns the members only once both are good. `folder` marks
// the store as loaded: later calls return at once, while a failed call leaves it unset, so the
// next one tries again. A missing document gives an empty configuration or history.
Result<void> IntegrationStore::load(const StoreContext& context) {
  if (folder) return ok();
  auto data_dir = context.data_dir();
  if (!data_dir) return unavailable();
  const std::filesystem::path next_folder = *data_dir / "integrations";

  Configuration next_configuration;
  auto connections_bytes =
      TRY(read_document(context, next_folder / kConnectionsFile,
                        [](std::string_view text) { return configuration_from_json(text).has_value(); }));
  if (connections_bytes) {
    auto read = configuration_from_json(*connections_bytes);
    // Parsing alone is not enough: a document that reads well but carries version 2, say, is
    // refused and left untouched.
    if (!read || read->version != 1) return unavailable();
    next_configuration = std::move(*read);
  }

  std::vector<ActionRecord> next_history;
  auto actions_bytes = TRY(read_document(context, next_folder / kActionsFile, [](std::string_view text) {
    return history_from_json(text).has_value();
  }));
  if (actions_bytes) {
    auto read = history_from_json(*actions_bytes);
    if (!read) return unavailable();
    next_history = std::move(*read);
  }

  history = std::move(next_history);
  configuration = std::move(next_configuration);
  folder = next_folder;
  return ok();
}

Result<Connection> IntegrationStore::connection(IntegrationProvider provider) const {
  auto found = configuration.connections.find(provider);
  if (found == configuration.connections.end()) return errors::failed(errors::kNotConnected);
  return found->second;
}

// Saves a new set of connections under the next revision, whatever revision `next` carries. At the
// largest 64-bit value it refuses, because adding one would wrap to zero and revisions could
// repeat. Success also drops reviews, cached access tokens and any pending sign-in, for all
// providers.
Result<void> IntegrationStore::replace_connections(const StoreContext& context, Configuration next) {
  if (configuration.revision == std::numeric_limits<std::uint64_t>::max() || !folder) return unavailable();
  next.revision = configuration.revision + 1;
  TRY(save_connections(context, *folder, next));
  configuration = std::move(next);
  reset_transient();
  return ok();
}

// Changes one connection's secret without touching the revision or the transient state, so pending
// reviews and cached tokens outlive a renewed refresh token.
Result<void> IntegrationStore::update_secret(const StoreContext& context, IntegrationProvider provider,
                                               std::string secret) {
  Configuration next = configuration;
  auto found = next.connections.find(provider);
  if (found == next.connections.end()) return errors::failed(errors::kNotConnected);
  found->second.secret = std::move(secret);
  if (!folder) return unavailable();
  TRY(save_connections(context, *folder, next));
  configuration = std::move(next);
  return ok();
}

// Adds the record at the end and drops the oldest from the front once there are more than
// `kMaxHistory`.
Result<void> IntegrationStore::append_history(const StoreContext& context, ActionRecord record) {
  if (!folder) return unavailable();
  std::vector<ActionRecord> next = history;
  next.push_back(std::move(record));
  while (next.size() > kMaxHistory) next.erase(next.begin());
  TRY(save_history(context, *folder, next));
  history = std::move(next);
  return ok();
}

Result<PendingReview> IntegrationStore::take_review(const StoreContext& context, const std::string& id) {
  auto found = reviews.find(id);
  if (found == reviews.end()) return errors::failed(errors::kReviewExpired);
  PendingReview review = std::move(found->second);
  // The review is removed before any check, so an id works once: a second call, or one after a
  // failed check, finds it expired.
  reviews.erase(found);
  // A review holds only for the connections it was made against. One made at revision 4 fails once
  // a change has moved the store to 5, and the exact moment of expiry already counts as expired.
  if (review.revision != configuration.revision || review.generation != generation ||
      review.expires_at <= base::clock().monotonic_now()) {
    return errors::failed(errors::kReviewExpired);
  }
  TRY(connection(review.provider));
  // This check has to come before the new row is added, since that row has the same origin and
  // would match itself.
  if (review.origin && origin_dispatched(*review.origin))
    return errors::failed(errors::kAlreadyDispatched, errors::kAlreadyDispatchedText);
  // The row is saved as "unknown" before the caller gets the review. If the program stops during
  // the action, the history still shows that it may have been sent, and its origin cannot be
  // dispatched again.
  ActionRecord row{.id = review.id,
                   .provider = review.provider,
                   .action = review.action,
                   .time_ms = base::clock().unix_millis(),
                   .outcome = "unknown",
                   .reference = std::nullopt,
                   .origin = review.origin};
  if (!folder) return unavailable();
  if (!append_history(context, std::move(row))) return unavailable();
  return review;
}

// Anything that may have reached the provider counts, "unknown" included; only "not_sent",
// "rejected" and an empty outcome leave the origin free for another try. Records without an origin
// never match.
bool IntegrationStore::origin_dispatched(const ActionOrigin& origin) const {
  return std::any_of(history.begin(), history.end(), [&](const ActionRecord& record) {
    return record.origin == origin && record.outcome != "not_sent" && record.outcome != "rejected" &&
           !record.outcome.empty();
  });
}

void IntegrationStore::reset_transient() {
  ++generation;
  reviews.clear();
  access_tokens.clear();
  if (pending_authorization) {
    // The flag is raised before the reference is dropped, so a sign-in still holding it can see
    // that it was cancelled.
    pending_authorization->store(true, std::memory_order_release);
    pending_authorization.reset();
  }
}

Result<void> IntegrationStore::save_connections(const StoreContext& context,
                                                  const std::filesystem::path& folder,
                                                  const Configuration& configuration) {
  return write_document(context, folder / kConnectionsFile, configuration_to_json(configuration));
}

Result<void> IntegrationStore::save_history(const StoreContext& context,
                                              const std::filesystem::path& folder,
                                              const std::vector<ActionRecord>& history) {
  return write_document(context, folder / kActionsFile, history_to_json(history));
}

IntegrationManager::IntegrationManager(std::shared_ptr<platform::Keychain> keychain,
                                       std::function<Result<std::filesystem::path>()> data_dir)
    : keychain_(std::move(keychain)), context_{.keychain = *keychain_, .data_dir = std::move(data_dir)} {}

Result<void> forget_google_calendar(IntegrationManager& manager,
                                      const std::optional<std::string>& account) {
  return manager.locked([&](IntegrationStore& store, const StoreContext& context) -> Result<void> {
    TRY(store.load(context));
    const auto found = store.configuration.connections.find(IntegrationProvider::google_calendar);
    if (found == store.configuration.connections.end()) return ok();
    const std::optional<std::string> granted =
        store.configuration.google ? std::optional(store.configuration.google->account) : std::nullopt;
    // The calendar connection goes only when both accounts are known and equal, ignoring ASCII
    // case ("Team" matches "team"). Otherwise the call succeeds and changes nothing.
    if (!account || !granted || base::ascii_lower(*granted) != base::ascii_lower(*account)) return ok();
    Configuration next = store.configuration;
    next.connections.erase(IntegrationProvider::google_calendar);
    return store.replace_connections(context, std::move(next));
  });
}

}  // namespace corvalune::integrations
