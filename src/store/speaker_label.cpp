/*
 * Recognises generic speaker labels and derives their number and display form. The generic checks
 * go through generic_digits, which strips the prefix and accepts only digits after it.
 */
#include "store/speaker_label.h"

#include <charconv>

#include "base/text.h"

namespace corvalune::store {

namespace {

constexpr std::string_view kSpokenPrefix = "Speaker ";

// The digits after the label's prefix, or nothing when it is not a generic label.
std::optional<std::string_view> generic_digits(std::string_view label) {
  std::string_view digits;
  // The long prefix is tested first because it also starts with 'S': the short branch would leave
  // "peaker 2", which is not digits.
  if (label.starts_with(kSpokenPrefix)) {
    digits = label.substr(kSpokenPrefix.size());
  } else if (label.starts_with('S')) {
    digits = label.substr(1);
  } else {
    return std::nullopt;
  }
  if (!base::is_ascii_digits(digits)) return std::nullopt;
  return digits;
}

}  // namespace

bool is_generic_speaker_label(std::string_view label) { return generic_digits(label).has_value(); }

std::optional<std::uint64_t> generic_speaker_number(std::string_view label) {
  const auto digits = generic_digits(label);
  if (!digits) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars fails above 18446744073709551615, and such a label then has no number although it
  // is still generic.
  const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  if (error != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
  return value;
}

bool is_paragraph_local_label(std::string_view label) {
  return label.size() > 2 && label.starts_with("S0") && base::is_ascii_digits(label.substr(2));
}

std::string generic_speaker_display_name(std::string_view label) {
  if (!label.starts_with(kSpokenPrefix)) {
    // The digits are copied as text, so leading zeros survive: "S07" becomes "Speaker 07".
    if (const auto digits = generic_digits(label)) return std::string(kSpokenPrefix) + std::string(*digits);
  }
  return std::string(label);
}

}  // namespace corvalune::store
