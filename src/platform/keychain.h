#pragma once
// Secrets kept by the system's keychain (the Secret Service through libsecret): a generic password per
// service and account. Nothing is ever written elsewhere when the keychain cannot be reached; callers get
// the unavailable text instead.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "base/result.h"

namespace corvalune::platform {

inline constexpr std::string_view kKeychainUnavailable = "The system keychain is unavailable: ";

class Keychain {
 public:
  virtual ~Keychain();
  // The stored secret, none when the item does not exist, or the failure text.
  virtual Result<std::optional<std::string>> load(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual Result<void> save(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removes the item; a missing item is no error.
  virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service keychain of the user's session.
std::shared_ptr<Keychain> session_keychain();
// The session keychain, or with CORVALUNE_KEYCHAIN=memory (test runs of the real program, which have no
// session keychain) a keychain that lives only as long as the process.
std::shared_ptr<Keychain> system_keychain(const base::Environment& environment);

// A keychain held in memory, for tests.
class MemoryKeychain final : public Keychain {
 public:
  MemoryKeychain();
  ~MemoryKeychain() override;
  Result<std::optional<std::string>> load(std::string_view service, std::string_view account) override;
  Result<void> save(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<void> remove(std::string_view service, std::string_view account) override;
  // When set, every operation fails as an unreachable keychain does.
  void set_unavailable(bool unavailable);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvalune::platform
