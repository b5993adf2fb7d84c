// The parts of std::expected the code uses, as static assertions. ctest compiles this file with clang and
// the stand-in <expected> of this folder first on the include path (the fuzz build's setting); with the
// library's own <expected> it holds as well. The stand-in is only compiled in fuzz builds, so without this
// check a gap in it shows only when someone runs scripts/fuzz.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace {

// A typed error that a text error converts to, as base's Error<Code> does.
struct Typed {
  int code = 0;
  std::string text;
  Typed() = default;
  Typed(std::string sentence) : text(std::move(sentence)) {}  // NOLINT(google-explicit-constructor)
};
struct Explicit {
  explicit Explicit(int) {}
};

// From an expected of other types: the value and the error each converted, implicitly when both
// convert implicitly ("return reply;" into a Result of another error type).
static_assert(std::is_constructible_v<std::expected<long, Typed>, const std::expected<int, std::string>&>);
static_assert(std::is_convertible_v<std::expected<int, std::string>, std::expected<long, Typed>>);
static_assert(std::is_constructible_v<std::expected<Explicit, std::string>, std::expected<int, std::string>>);
static_assert(!std::is_convertible_v<std::expected<int, std::string>, std::expected<Explicit, std::string>>);
static_assert(!std::is_constructible_v<std::expected<int, int>, std::expected<std::string, int>>);
// The same for expected<void> ("return ok();" into a Result<void, Typed>), never from a non-void one.
static_assert(std::is_convertible_v<std::expected<void, std::string>, std::expected<void, Typed>>);
static_assert(std::is_convertible_v<const std::expected<void, std::string>&, std::expected<void, Typed>>);
static_assert(!std::is_constructible_v<std::expected<void, Typed>, std::expected<int, std::string>>);

constexpr std::expected<long, long> widened_value() {
  return std::expected<int, int>(5);
}
constexpr std::expected<long, long> widened_error() {
  return std::expected<int, int>(std::unexpect, 3);
}
constexpr std::expected<void, long> widened_void(bool fail) {
  if (fail) return std::expected<void, int>(std::unexpect, 4);
  return std::expected<void, int>();
}
static_assert(widened_value().has_value() && *widened_value() == 5);
static_assert(!widened_error().has_value() && widened_error().error() == 3);
static_assert(widened_void(false).has_value());
static_assert(!widened_void(true) && widened_void(true).error() == 4);
static_assert(std::expected<int, int>(std::unexpected(2)).value_or(7) == 7);

}  // namespace
