/*
 * Keeps secrets by service and account behind one interface, either through libsecret's blocking
 * calls or in a map guarded by a mutex; system_keychain chooses between them from the environment.
 * Both report a failure as text that starts with kKeychainUnavailable, and both answer a load of a
 * missing item with an empty optional, so callers can tell "no secret" from "no keychain".
 */
#include "platform/keychain.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <libsecret/secret.h>

#include "base/environment.h"

namespace corvalune::platform {
namespace {

// The schema is static, so the pointer stays valid for every call. Its attribute names must match
// the names passed in the calls below, and the null entry ends the list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"digital.yorv.corvalune.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, {}}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Takes ownership of the error: the message is copied before the error is freed. Null is allowed
// and gives "unknown error", which covers a store that returns false without setting an error.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return std::string(kKeychainUnavailable) + text;
}

class SecretServiceKeychain final : public Keychain {
 public:
  Result<std::optional<std::string>> load(std::string_view service, std::string_view account) override {
    // A string_view need not end in a null byte, which libsecret's C strings require, hence the
    // owned copies.
    const std::string s(service), a(account);
    GError* error = nullptr;
    // The attributes are variadic name and value pairs, and the last nullptr ends them.
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                a.c_str(), nullptr);
    if (error) return fail(uncoded, take_error(error));
    // Null without an error means that no item matched, which is why the error is checked first.
    if (!secret) return std::optional<std::string>{};
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }
  Result<void> save(std::string_view service, std::string_view account, std::string_view secret) override {
    // The label is only for display: service "mail" gives "Corvalune mail". Lookups match on the
    // two attributes instead.
    const std::string s(service), a(account), v(secret), label = "Corvalune " + s;
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr,
                                   &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error || !stored) return fail(uncoded, take_error(error));
    return ok();
  }
  Result<void> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    // The result is ignored because false also means that nothing matched; only an error counts as
    // a failure.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                               nullptr);
    if (error) return fail(uncoded, take_error(error));
    return ok();
  }
};

}  // namespace

Keychain::~Keychain() = default;

struct MemoryKeychain::State {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> items;
  // Read and written under the mutex. Setting it leaves the items in place, so they can be loaded
  // again once it is cleared.
  bool unavailable = false;
};

MemoryKeychain::MemoryKeychain() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
MemoryKeychain::~MemoryKeychain() = default;

Result<std::optional<std::string>> MemoryKeychain::load(std::string_view service, std::string_view account) {
  std::lock_guard lock(state_->mutex);
  if (state_->unavailable) return fail(uncoded, std::string(kKeychainUnavailable) + "no keychain answers");
  auto found = state_->items.find({std::string(service), std::string(account)});
  if (found == state_->items.end()) return std::optional<std::string>{};
  return std::optional<std::string>(found->second);
}

Result<void> MemoryKeychain::save(std::string_view service, std::string_view account,
                                  std::string_view secret) {
  std::lock_guard lock(state_->mutex);
  if (state_->unavailable) return fail(uncoded, std::string(kKeychainUnavailable) + "no keychain answers");
  state_->items[{std::string(service), std::string(account)}] = std::string(secret);
  return ok();
}

Result<void> MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(state_->mutex);
  if (state_->unavailable) return fail(uncoded, std::string(kKeychainUnavailable) + "no keychain answers");
  state_->items.erase({std::string(service), std::string(account)});
  return ok();
}

void MemoryKeychain::set_unavailable(bool unavailable) {
  std::lock_guard lock(state_->mutex);
  state_->unavailable = unavailable;
}

std::shared_ptr<Keychain> session_keychain() {
  return std::make_shared<SecretServiceKeychain>();
}

// Only the exact value "memory" selects the memory keychain. Each such call makes a new, empty
// one, so code that must see the same items has to share the returned pointer.
std::shared_ptr<Keychain> system_keychain(const base::Environment& environment) {
  if (environment.find("CORVALUNE_KEYCHAIN") == "memory") return std::make_shared<MemoryKeychain>();
  return session_keychain();
}

}  // namespace corvalune::platform
