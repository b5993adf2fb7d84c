#pragma once
// A JSON value or nothing, held behind a pointer: a struct declared in a header can carry one (a model
// request's output schema) with only nlohmann's forward declarations, where std::optional<nlohmann::json>
// would make every file that sees the struct parse the whole JSON library. Used like that optional.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <type_traits>

namespace corvalune::base {

class OptionalJson {
 public:
  OptionalJson() noexcept;
  OptionalJson(std::nullopt_t) noexcept;  // NOLINT(google-explicit-constructor): as std::optional
  OptionalJson(const nlohmann::json& value);  // NOLINT(google-explicit-constructor)
  OptionalJson(nlohmann::json&& value);       // NOLINT(google-explicit-constructor)
  // A template, so that choosing how to copy or move an OptionalJson never instantiates
  // std::optional<nlohmann::json>, which the forward-declared JSON type cannot complete.
  template <class Optional>
    requires std::is_same_v<std::remove_cvref_t<Optional>, std::optional<nlohmann::json>>
  OptionalJson(Optional&& value)  // NOLINT(google-explicit-constructor): as std::optional
      : OptionalJson(value ? OptionalJson(*std::forward<Optional>(value)) : OptionalJson()) {}
  OptionalJson(const OptionalJson& other);
  OptionalJson(OptionalJson&& other) noexcept;
  OptionalJson& operator=(const OptionalJson& other);
  OptionalJson& operator=(OptionalJson&& other) noexcept;
  ~OptionalJson();

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // The value; only when there is one.
  nlohmann::json& operator*() noexcept { return *value_; }
  const nlohmann::json& operator*() const noexcept { return *value_; }
  nlohmann::json* operator->() noexcept { return value_.get(); }
  const nlohmann::json* operator->() const noexcept { return value_.get(); }

  // Equal when both are absent or both hold equal values; a value never equals nothing.
  friend bool operator==(const OptionalJson& a, const OptionalJson& b);

 private:
  std::unique_ptr<nlohmann::json> value_;
};

}  // namespace corvalune::base
