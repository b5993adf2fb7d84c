/*
 * Defines the members that need the complete JSON type, which the header only forward-declares.
 * Copying allocates a separate value, while moving hands over the pointer and leaves the source
 * empty.
 */
#include "base/optional_json.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace corvalune::base {

OptionalJson::OptionalJson() noexcept = default;
OptionalJson::OptionalJson(std::nullopt_t) noexcept {}
OptionalJson::OptionalJson(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
OptionalJson::OptionalJson(nlohmann::json&& value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
OptionalJson::OptionalJson(const OptionalJson& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
OptionalJson::OptionalJson(OptionalJson&& other) noexcept = default;
OptionalJson& OptionalJson::operator=(const OptionalJson& other) {
  // The copy is made before the old value is released, so an allocation that throws leaves this
  // object unchanged.
  if (this != &other) value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  return *this;
}
OptionalJson& OptionalJson::operator=(OptionalJson&& other) noexcept = default;
OptionalJson::~OptionalJson() = default;

bool operator==(const OptionalJson& a, const OptionalJson& b) {
  // Past this line both hold a value, so neither dereference meets a null pointer.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace corvalune::base
