#include "integrations/sign_in.h"

#include <fmt/format.h>

#include "base/clock.h"

namespace corvalune::integrations {
namespace {

// Everything from the listener to the exchange; loopback failures are "authorization_failed".
Result<Connection> attempt(const oauth::BrowserHost& host, const std::atomic<bool>& closing,
                             const std::atomic<bool>& cancel, const SignInSpec& spec) {
  auto listener = oauth_loopback::listen();
  if (!listener) return errors::failed(errors::kAuthorizationFailed);
  auto token = oauth::random_token(24);
  auto pkce = oauth::make_pkce();
  if (!token || !pkce) return errors::failed(errors::kAuthorizationFailed);
  const std::string state = spec.relayed ? fmt::format("{}.{}", *token, listener->port) : *token;
  auto url = spec.authorization_url(AuthorizationParams{.redirect_uri = listener->redirect_uri,
                                                        .port = listener->port,
                                                        .state = state,
                                                        .code_challenge = pkce->challenge});
  if (!url) return errors::failed(errors::kAuthorizationFailed);
  Result<std::string, oauth_loopback::WaitError> callback = [&] {
    auto page = oauth::open_authorization_page(host, spec.names.brand, *url);
    return oauth_loopback::wait_for_callback(
        *listener, state, spec.names, closing, [&cancel] { return cancel.load(std::memory_order_acquire); },
        spec.limits);
  }();
  if ((callback || callback.error().details.by_callback) && host.return_from_browser) host.return_from_browser();
  if (!callback) return errors::failed(errors::kAuthorizationFailed);
  return spec.complete(AuthorizationGrant{
      .code = std::move(*callback), .code_verifier = pkce->verifier, .redirect_uri = listener->redirect_uri});
}

}  // namespace

Result<void> run_sign_in(IntegrationManager& manager, const oauth::BrowserHost& host,
                           const std::atomic<bool>& closing, const SignInSpec& spec) {
  struct Started {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::uint64_t revision = 0;
  };
  const Started started =
      TRY(manager.locked([&](IntegrationStore& store, const StoreContext& context) -> Result<Started> {
        TRY(store.load(context));
        if (store.pending_authorization) return errors::failed(errors::kAuthorizationBusy);
        store.pending_authorization = std::make_shared<std::atomic<bool>>(false);
        return Started{store.pending_authorization, store.configuration.revision};
      }));

  auto outcome = attempt(host, closing, *started.cancel, spec);

  return manager.locked([&](IntegrationStore& store, const StoreContext& context) -> Result<void> {
    TRY(store.load(context));
    if (started.cancel->load(std::memory_order_acquire) || store.configuration.revision != started.revision) {
      return errors::failed(errors::kAuthorizationCancelled);
    }
    store.pending_authorization.reset();
    if (!outcome) return fail(std::move(outcome).error());
    Configuration next = store.configuration;
    next.connections[spec.provider] = std::move(*outcome);
    return store.replace_connections(context, std::move(next));
  });
}

Result<std::string> access_token(IntegrationManager& manager, IntegrationProvider provider,
                                   const Refresher& refresh) {
  // A refresh whose connection changed meanwhile is dropped and the newer connection is tried once more.
  for (int round = 0; round < 2; ++round) {
    struct Step {
      std::optional<std::string> token;      // a valid cached token
      std::optional<Connection> connection;  // set when this caller refreshes
      std::uint64_t generation = 0;
    };
    // Take a cached token, or the refresh, or wait for the refresh in flight and look again.
    const Step step =
        TRY(manager.locked([&](IntegrationStore& store, const StoreContext& context) -> Result<Step> {
          TRY(store.load(context));
          Connection connection = TRY(store.connection(provider));
          RefreshFlight& flight = store.refreshes[provider];
          if (!flight.running) {
            const auto cached = store.access_tokens.find(provider);
            if (cached != store.access_tokens.end() &&
                cached->second.expires_at - base::clock().monotonic_now() > kTokenMargin) {
              return Step{.token = cached->second.token, .connection = std::nullopt, .generation = 0};
            }
            flight.running = true;
            return Step{.token = std::nullopt, .connection = std::move(connection), .generation = store.generation};
          }
          return Step{.token = std::nullopt, .connection = std::nullopt, .generation = 0};
        }));
    if (step.token) return *step.token;

    if (!step.connection) {
      // Someone else is refreshing: wait for that flight to end and share its outcome.
      auto shared = manager.state().wait(
          [provider](IntegrationStore& store) { return !store.refreshes[provider].running; },
          [provider](IntegrationStore& store) -> Result<std::optional<std::string>> {
            const RefreshFlight& flight = store.refreshes[provider];
            const auto cached = store.access_tokens.find(provider);
            if (cached != store.access_tokens.end() &&
                cached->second.expires_at - base::clock().monotonic_now() > kTokenMargin) {
              return std::optional<std::string>(cached->second.token);
            }
            if (flight.error) return fail(*flight.error);
            return std::optional<std::string>();  // nothing cached: look again
          });
      if (!shared) return errors::failed(errors::kStorageUnavailable);
      if (!*shared) return fail(std::move(*shared).error());
      if (**shared) return std::move(***shared);
      continue;
    }

    Result<RefreshedToken> refreshed = refresh(*step.connection);

    auto stored = manager.locked(
        [&](IntegrationStore& store, const StoreContext& context) -> Result<std::optional<std::string>> {
          RefreshFlight& flight = store.refreshes[provider];
          flight.running = false;
          ++flight.sequence;
          flight.error.reset();
          manager.state().notify_all();
          if (!refreshed) {
            flight.error = refreshed.error();
            return fail(refreshed.error());
          }
          if (store.generation != step.generation) return std::optional<std::string>();
          // The renewed refresh token is kept before the access token goes anywhere.
          if (refreshed->refresh_token && !refreshed->refresh_token->empty()) {
            if (auto saved = store.update_secret(context, provider, *refreshed->refresh_token); !saved) {
              flight.error = saved.error();
              return fail(saved.error());
            }
          }
          store.access_tokens[provider] =
              CachedAccessToken{refreshed->access_token, base::clock().monotonic_now() + refreshed->lifetime};
          return std::optional<std::string>(refreshed->access_token);
        });
    if (!stored) return fail(stored.error());
    if (*stored) return std::move(**stored);
  }
  return errors::failed(errors::kConnectionFailed);
}

}  // namespace corvalune::integrations
