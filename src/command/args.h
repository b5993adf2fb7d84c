#pragma once
// Typed reading of a command's arguments: the call's JSON object, read with the strict reader, taken
// apart by key (camelCase parameter names). A missing or wrongly typed argument gives the shell's
// standard argument error, which names the argument and the command, e.g.
//   invalid args `enabled` for command `set_open_at_login`: command set_open_at_login missing required key
//   enabled invalid args `enabled` for command `set_open_at_login`: invalid type: string "x", expected a
//   boolean
// Handlers read every argument first (with TRY), so a command whose arguments fail does not run.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sentence.h"
#include "base/slot.h"
#include "command/call.h"

namespace corvalune::command {

class Args {
 public:
  explicit Args(const CommandCall& call);
  ~Args();
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  Result<bool> boolean(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;
  Result<std::int64_t> int64(std::string_view key) const;
  // An array of strings.
  Result<std::vector<std::string>> string_list(std::string_view key) const;

  // Absent or null reads as nothing; any other value must have the type.
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::optional<std::int64_t>> optional_int64(std::string_view key) const;
  Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;

  // The value under `key` as it stands (null included); only absence fails. For records the handler
  // reads itself.
  Result<nlohmann::json> raw(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  // The member under `key` (null pointer when absent), or the argument error of a document that could
  // not be read.
  Result<const nlohmann::json*> member(std::string_view key) const;

  std::string command_;
  std::unique_ptr<nlohmann::json> document_;
  std::string document_error_;  // set when the arguments are not readable JSON
};

// The argument refusals' sentences and the codes a page reads them by.
inline constexpr base::SentenceKey kInvalidArgs = "invalid args `{0}` for command `{1}`: {2}";
inline constexpr base::SentenceKey kMissingKey = "command {0} missing required key {1}";
inline constexpr base::SentenceKey kInvalidType = "invalid type: {0}, expected {1}";
inline constexpr base::SentenceKey kInvalidInteger = "invalid value: integer `{0}`, expected {1}";
inline constexpr base::SentenceKey kStateNotManaged = "state not managed for field `{0}` on command `{1}`";
inline constexpr std::string_view kMissingArgumentCode = "missing_argument";
inline constexpr std::string_view kInvalidArgumentCode = "invalid_argument";
inline constexpr std::string_view kStateNotManagedCode = "state_not_managed";

// The refusal of an argument `key` of `command` that could not be read, for `reason` (a sentence, or a
// reader's own words), with its sentence and code for the page.
Failure invalid_args_text(std::string_view command, std::string_view key, base::Sentence reason);
Failure invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// The shell's error for a managed state object a command needs and nobody registered (a fault of
// assembly, never of the page).
Failure state_not_managed_text(std::string_view field, std::string_view command);

// The service in `slot` for `field` of the call's command, or the state-not-managed error while the
// service does not exist.
template <class T>
Result<std::shared_ptr<T>> require(const base::Slot<T>& slot, const CommandCall& call,
                                   std::string_view field) {
  if (auto state = slot.get()) return state;
  return fail(state_not_managed_text(field, call.name));
}

}  // namespace corvalune::command
