#pragma once
// Unicode-aware helpers for UTF-8 text. Bytes that are not well-formed UTF-8 are kept and count as one
// non-white, non-control unit each.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvalune::base {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `text` with each maximal ill-formed subsequence replaced by U+FFFD (the way browsers decode it);
// well-formed text comes back unchanged.
std::string to_valid_utf8(std::string_view text);
// The same with `replacement` in place of U+FFFD, so a reader can tell the bytes it replaced.
std::string to_valid_utf8(std::string_view text, char32_t replacement);
// Unicode scalar values (code points) in `utf8`; each byte that is not part of a well-formed sequence
// counts as one.
std::size_t scalar_count(std::string_view utf8);
// The Unicode White_Space property (ICU u_isUWhiteSpace): ASCII space and controls \t\n\v\f\r, NEL, NBSP,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 …
bool is_white_space(char32_t scalar);
// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);
// True when `text` is empty or only white space.
bool is_blank(std::string_view text);
// True when `text` holds a character of Unicode white space anywhere.
bool has_white_space(std::string_view text);
// `text` without ASCII spaces and tabs at either end (the blanks of header fields and directives).
std::string_view trim_blanks(std::string_view text);
// Each run of white space becomes one ASCII space; none is left at either end.
std::string collapse_white_space(std::string_view text);
// True when `text` holds a character of general category Cc (U+0000..U+001F, U+007F..U+009F).
bool has_control_characters(std::string_view text);
// The scalar values of `utf8`; each ill-formed subsequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view utf8);
// The UTF-8 form of `scalars`.
std::string encode_utf8(std::u32string_view scalars);
// The full Unicode lower case of `text` (root locale).
std::string lower_case(std::string_view text);
// `text` with only the ASCII letters A-Z lowered; every other byte stays (for keywords and protocol words).
std::string ascii_lower(std::string_view text);
// True when `a` and `b` are the same bytes once the ASCII letters A-Z are lowered.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
// True when `text` is one or more ASCII digits 0-9 and nothing else.
bool is_ascii_digits(std::string_view text);
// True when `text` is not blank and holds at most `max` scalar values (white space counted).
bool filled_within(std::string_view text, std::size_t max);
// `text` safe to place in HTML text or a quoted attribute: & < > " ' become character references.
std::string escape_html(std::string_view text);
// `text` in double quotes with quotes, backslashes and control characters escaped ("\n", "\t", "\r",
// others as "\u{1b}"): how error texts and diagnostics show a string a person or model gave.
std::string debug_quoted(std::string_view text);
// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);
// Each "%XX" (two hexadecimal digits) becomes its byte; a "%" without two digits after it is kept.
std::string percent_decode(std::string_view text);
// `text` cut to its first `limit` scalar values with "…" appended when it is longer; unchanged otherwise.
std::string shorten_with_ellipsis(std::string_view text, std::size_t limit);
// The number of pieces between runs of Unicode white space.
std::size_t count_words(std::string_view text);

// ASCII character classes and case for protocol words and keywords: unlike <cctype>, no locale and no
// undefined behaviour for bytes above 0x7f.
constexpr bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alnum(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace corvalune::base
