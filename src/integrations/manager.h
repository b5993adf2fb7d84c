#pragma once
// `IntegrationManager`: the user's connections to outside services and the history of the actions sent
// through them, with the transient state around them (pending reviews, cached access tokens, the
// generation, the one sign-in slot). Created empty at start-up and loaded lazily by the first operation
// that needs it. Its two documents live in the keychain (connection_keychain.h); nothing is written to
// their paths, which only name the keychain accounts and the older plain-file layout.
//
// One lock guards everything. No network request runs under it: callers copy what they need, release it,
// do the request, and lock again to store results, comparing the revision or the generation first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "integrations/errors.h"
#include "integrations/prepared_request.h"
#include "integrations/records.h"
#include "platform/keychain.h"

namespace corvalune::integrations {

struct CachedAccessToken {
  std::string token;
  std::chrono::steady_clock::time_point expires_at;
};

// One token refresh per connection at a time: later callers wait for the one in flight and share its
// outcome instead of spending the refresh token a second time.
struct RefreshFlight {
  bool running = false;
  std::uint64_t sequence = 0;        // raised when a refresh ends
  std::optional<Failure> error;      // the error of the refresh that ended last, if it failed
};

// What loading and saving need besides the guarded data.
struct StoreContext {
  platform::Keychain& keychain;
  // The per-user data folder; the store joins "integrations" to it.
  std::function<Result<std::filesystem::path>()> data_dir;
};

// The data behind the manager's lock. Every operation runs with the lock held.
struct IntegrationStore {
  std::vector<ActionRecord> history;            // oldest first, at most kMaxHistory
  std::optional<std::filesystem::path> folder;  // set once loaded
  Configuration configuration;
  std::map<IntegrationProvider, CachedAccessToken> access_tokens;
  std::map<std::string, PendingReview> reviews;
  std::uint64_t generation = 0;
  // Present while a provider sign-in runs; reset_transient sets the flag and empties the slot.
  std::shared_ptr<std::atomic<bool>> pending_authorization;
  std::map<IntegrationProvider, RefreshFlight> refreshes;

  bool loaded() const { return folder.has_value(); }
  // Reads both documents once per process (moving legacy files into the keychain); a failure leaves the
  // store unloaded so the next operation tries again. Errors: "storage_unavailable".
  Result<void> load(const StoreContext& context);
  // A copy of the provider's connection, or "not_connected".
  Result<Connection> connection(IntegrationProvider provider) const;
  // Makes `next` current with the revision raised by one, once it is written; then resets the transient
  // state.
  Result<void> replace_connections(const StoreContext& context, Configuration next);
  // Stores a renewed secret without raising the revision or resetting anything transient.
  Result<void> update_secret(const StoreContext& context, IntegrationProvider provider, std::string secret);
  // Appends a record, dropping the oldest beyond kMaxHistory, and writes the history.
  Result<void> append_history(const StoreContext& context, ActionRecord record);
  void reset_transient();
  // Takes a pending review for sending: it is removed whatever happens, then checked (revision,
  // generation, expiry, connection) and its history row written with the outcome "unknown" before
  // anything leaves. Errors: "review_expired", "not_connected", "storage_unavailable".
  Result<PendingReview> take_review(const StoreContext& context, const std::string& id);
  // Whether an earlier attempt for this workflow origin left the machine (a row whose outcome is neither
  // "not_sent" nor "rejected"): the same proposed action is not sent twice.
  bool origin_dispatched(const ActionOrigin& origin) const;

  static Result<void> save_connections(const StoreContext& context, const std::filesystem::path& folder,
                                         const Configuration& configuration);
  static Result<void> save_history(const StoreContext& context, const std::filesystem::path& folder,
                                     const std::vector<ActionRecord>& history);
};

class IntegrationManager {
 public:
  IntegrationManager(std::shared_ptr<platform::Keychain> keychain,
                     std::function<Result<std::filesystem::path>()> data_dir);
  IntegrationManager(const IntegrationManager&) = delete;
  IntegrationManager& operator=(const IntegrationManager&) = delete;

  // Runs f(store, context) under the lock and returns its Result; a poisoned lock answers
  // "storage_unavailable" without calling f.
  template <class F>
  auto locked(F&& f) -> std::invoke_result_t<F&, IntegrationStore&, const StoreContext&> {
    using R = std::invoke_result_t<F&, IntegrationStore&, const StoreContext&>;
    auto outcome = state_.with_locked([&](IntegrationStore& store) -> R { return f(store, context_); });
    return outcome;
  }

  base::Guarded<IntegrationStore>& state() { return state_; }
  const StoreContext& context() const { return context_; }

 private:
  std::shared_ptr<platform::Keychain> keychain_;
  StoreContext context_;
  base::Guarded<IntegrationStore> state_;
};

// Forgets the Google Calendar connection when it was granted to `account` (letter case aside), keeping
// Gmail, Docs and Chat connected: the calendars' own Google slot was disconnected. Nothing when the
// connection is not there or belongs to another account.
Result<void> forget_google_calendar(IntegrationManager& manager, const std::optional<std::string>& account);

}  // namespace corvalune::integrations
