// The strict reader drives nlohmann's SAX parser with a handler of our own that builds the value, so that
// it can refuse what nlohmann's DOM parser quietly accepts (duplicate members, deep nesting, integers
// rounded to floats, text after a NUL byte).
//
// SAX callbacks carry no position, so the input is fed through an iterator that records how many bytes the
// lexer has taken. The lexer reads no further than the end of the token it reports, except after a number,
// where it has looked at one more byte (unless the input ended there). Positions of errors are computed
// from that count; syntax errors use the position nlohmann reports (one past the last byte it read).

#include "base/json.h"
#include "base/json_kept_member.h"
#include "base/json_repeated_member.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvalune::base::json {
namespace {

// What the lexer has taken from the input so far.
struct Progress {
  const char* begin = nullptr;
  std::size_t taken = 0;     // bytes handed to the lexer
  bool end_reached = false;  // the lexer asked for a byte past the last one
};

// An input iterator over the text that reports each byte it hands out to a Progress.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  CountingIterator() = default;
  CountingIterator(const char* at, Progress* progress) : at_(at), progress_(progress) {}

  char operator*() const {
    progress_->taken = static_cast<std::size_t>(at_ - progress_->begin) + 1;
    return *at_;
  }
  CountingIterator& operator++() {
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++at_;
    return before;
  }
  // nlohmann compares with the end before every read; equality there means it wants more than there is.
  bool operator==(const CountingIterator& other) const {
    const bool same = at_ == other.at_;
    if (same && progress_ != nullptr) progress_->end_reached = true;
    return same;
  }

 private:
  const char* at_ = nullptr;
  Progress* progress_ = nullptr;
};

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t offset) {
  while (offset < text.size() && is_json_space(text[offset])) ++offset;
  return offset;
}

// " at line L column C" for the byte at `offset` (the end of the text counts as one past its last byte).
std::string at_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? offset + 1 : offset - last_newline;
  return fmt::format(" at line {} column {}", line, column);
}

// A member name for an error text, shortened to 64 bytes.
std::string shown_name(const std::string& name) {
  constexpr std::size_t kMaxBytes = 64;
  std::string shown = name;
  if (shown.size() > kMaxBytes) {
    std::size_t cut = kMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
    shown += "\xE2\x80\xA6";  // …
  }
  return shown;
}

// The shortened name JSON-quoted, so control characters stay on one line.
std::string quoted_name(const std::string& name) {
  return nlohmann::json(shown_name(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool well_formed_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 1;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut short by the end of what the lexer read counts as ill-formed too.
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

std::optional<unsigned> hex4(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  unsigned value = 0;
  for (char c : text.substr(0, 4)) {
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
  }
  return value;
}

// What is wrong with a string token the lexer refused (`token` from its opening quote to where it stopped;
// `last` the byte it stopped at, when it did not run out). The lexer stops at the first control character,
// so only `last` can be one.
std::string describe_string_error(std::string_view token, std::optional<unsigned char> last, bool ran_out) {
  if (last && *last < 0x20) return fmt::format("control character U+{:04X} in string", *last);
  if (!well_formed_utf8(token)) return "invalid UTF-8 in string";
  for (std::size_t i = 1; i < token.size(); ++i) {
    if (token[i] != '\\') continue;
    if (i + 1 >= token.size()) break;
    const char escaped = token[++i];
    if (escaped != 'u') {
      if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) return "invalid escape in string";
      continue;
    }
    const auto unit = hex4(token.substr(i + 1));
    if (!unit) return token.size() - (i + 1) < 4 && ran_out ? "unterminated string" : "invalid \\u escape in string";
    i += 4;
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return "unpaired surrogate in string";
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const std::string_view rest = token.substr(i + 1);
      const auto low = rest.starts_with("\\u") ? hex4(rest.substr(2)) : std::nullopt;
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return "unpaired surrogate in string";
      i += 6;
    }
  }
  return ran_out ? "unterminated string" : "invalid string";
}

bool is_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

// Whether `token` is a number as JSON writes one.
bool is_json_number(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i - from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  const std::size_t whole_from = i;
  const std::size_t whole = digits();
  if (whole == 0 || (whole > 1 && token[whole_from] == '0')) return false;
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == token.size();
}

// Where the string open at `offset` began, when `offset` lies inside one.
std::optional<std::size_t> open_string_at(std::string_view text, std::size_t offset) {
  std::optional<std::size_t> open;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (!open) {
      if (text[i] == '"') open = i;
    } else if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      open.reset();
    }
  }
  return open;
}

// The message of a text the reader refused where the lexer stopped (`stop`, one past the last byte it
// read; past the end when it ran out), read from the text itself and never from the library's own words,
// which echo the input (meeting content, invalid UTF-8).
std::string describe_syntax_error(std::string_view text, std::size_t stop) {
  const bool ran_out = stop > text.size();
  const std::size_t last = std::min(stop, text.size() + 1) - 1;  // the byte it stopped at
  if (const auto open = open_string_at(text, last)) {
    const std::string_view token = text.substr(*open, std::min(stop, text.size()) - *open);
    std::optional<unsigned char> stopped_at;
    if (!ran_out) stopped_at = static_cast<unsigned char>(text[last]);
    return describe_string_error(token, stopped_at, ran_out);
  }
  if (ran_out) return "unexpected end of input";
  // The word (a literal or a number) that ends where the lexer stopped, or just before the byte it stopped at.
  const auto word_before = [&](std::size_t end) {
    std::size_t begin = end;
    while (begin > 0 && is_word_byte(text[begin - 1])) --begin;
    return text.substr(begin, end - begin);
  };
  const char c = text[last];
  if (std::string_view("[]{},:").find(c) != std::string_view::npos) {
    const std::string_view before = word_before(last);
    if (!before.empty() && (before.front() == '-' || (before.front() >= '0' && before.front() <= '9')) &&
        !is_json_number(before))
      return "invalid number";
    return fmt::format("unexpected '{}'", c);
  }
  if (c == '"') return "unexpected string";
  const std::string_view word = word_before(last + 1);
  if (word == "true" || word == "false" || word == "null") return "unexpected literal";
  if (is_json_number(word)) return "unexpected number";
  return "invalid literal";
}

template <class Json>
inline constexpr bool kIsOrdered = std::is_same_v<Json, nlohmann::ordered_json>;

// Builds the value from nlohmann's SAX events, refusing what the options refuse.
template <class Json>
class Builder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;
  using object_t = typename Json::object_t;
  using array_t = typename Json::array_t;

  // `kept`: the top-level member whose value, when an object or an array, is checked but not built
  // (kept_span() tells where it stands); empty for none.
  Builder(std::string_view text, const ReadOptions& options, const Progress& progress, std::string_view kept = {})
      : text_(text), options_(options), progress_(progress), kept_(kept) {}

  bool null() { return skipping() || put(nullptr, progress_.taken); }
  bool boolean(bool value) { return skipping() || put(value, progress_.taken); }
  bool number_integer(number_integer_t value) { return skipping() || put(value, number_end()); }
  bool number_unsigned(number_unsigned_t value) { return skipping() || put(value, number_end()); }
  bool number_float(number_float_t value, const string_t& written) {
    // nlohmann turns an integer that does not fit u64/i64 into a rounded double; we refuse it.
    if (written.find_first_of(".eE") == string_t::npos) {
      return refuse("integer out of range", number_end() - std::min(number_end(), written.size()));
    }
    return skipping() || put(value, number_end());
  }
  bool string(string_t& value) { return skipping() || put(std::move(value), progress_.taken); }
  bool binary(binary_t& /*value*/) { return refuse("binary value", progress_.taken); }

  bool start_object(std::size_t /*size*/) { return open(nlohmann::detail::value_t::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(nlohmann::detail::value_t::array); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (skipping()) {
      // Inside the kept value only the names are remembered, to refuse a repeated one.
      auto& names = skipped_.back();
      if (names && options_.duplicates == ReadOptions::Duplicates::refuse && !names->insert(name).second)
        return refuse_duplicate(name);
      return true;
    }
    Frame& frame = stack_.back();
    if (stack_.size() == 1) top_member_ = name;
    const bool refuse_repeats =
        options_.duplicates == ReadOptions::Duplicates::refuse && !frame.last_wins;
    auto& object = frame.container->template get_ref<object_t&>();
    if constexpr (kIsOrdered<Json>) {
      // ordered_map looks keys up linearly; an index per object keeps large objects linear overall.
      const auto [found, added] = frame.index.try_emplace(name, object.size());
      if (!added) {
        if (refuse_repeats) return refuse_duplicate(name);
        member_ = &(object.begin() + static_cast<std::ptrdiff_t>(found->second))->second;
        return true;
      }
      object.emplace_back(std::move(name), nullptr);  // the vector's own append: the name is new
      member_ = &object.back().second;
    } else {
      auto found = object.find(name);
      if (found != object.end()) {
        if (refuse_repeats) return refuse_duplicate(name);
        member_ = &found->second;
        return true;
      }
      member_ = &object.emplace(std::move(name), nullptr).first->second;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_read,
                   const nlohmann::json::exception& failure) {
    if (complete_) return refuse("trailing characters", skip_space(text_, value_end_));
    if (failure.id == 406) {  // a fraction or exponent beyond double; `last_read` is the number
      return refuse("number out of range", position - std::min(position, last_read.size()));
    }
    // `position` is one past the last byte the lexer read (or one past the end when it ran out).
    return refuse(describe_syntax_error(text_, std::max<std::size_t>(position, 1)), position == 0 ? 0 : position - 1);
  }

  // After nlohmann has accepted the text: it stops at a NUL byte as at the end, so look at the rest.
  bool check_rest() {
    const std::size_t rest = skip_space(text_, value_end_);
    if (rest != text_.size()) return refuse("trailing characters", rest);
    return true;
  }

  const std::string& error() const { return error_; }
  const std::optional<RepeatedMember>& repeated() const { return repeated_; }
  Json take() && { return std::move(root_); }
  // Where the kept member's value stands in the text (begin, end), when it was an object or an array.
  std::optional<std::pair<std::size_t, std::size_t>> kept_span() const { return kept_span_; }

 private:
  struct Frame {
    Json* container;
    std::unordered_map<std::string, std::size_t> index;  // member name → position; ordered objects only
    bool last_wins = false;  // a top-level member's object named in last_wins_top_members
  };

  // One past the last byte of the number just read.
  std::size_t number_end() const { return progress_.end_reached ? progress_.taken : progress_.taken - 1; }

  template <class Value>
  Json* place(Value&& value) {
    if (stack_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json& container = *stack_.back().container;
    if (container.is_array()) {
      auto& array = container.template get_ref<array_t&>();
      array.emplace_back(std::forward<Value>(value));
      return &array.back();
    }
    *member_ = Json(std::forward<Value>(value));
    return member_;
  }

  template <class Value>
  bool put(Value&& value, std::size_t end) {
    place(std::forward<Value>(value));
    if (stack_.empty()) finish(end);
    return true;
  }

  bool skipping() const { return !skipped_.empty(); }

  bool open(nlohmann::detail::value_t kind) {
    // The bracket just read is the last byte taken.
    if (stack_.size() + skipped_.size() >= options_.max_depth) {
      return refuse(fmt::format("nesting deeper than {} levels", options_.max_depth), progress_.taken - 1);
    }
    const bool object = kind == nlohmann::detail::value_t::object;
    if (!skipping() && !kept_.empty() && stack_.size() == 1 && stack_.back().container->is_object() &&
        top_member_ == kept_) {
      kept_begin_ = progress_.taken - 1;
    }
    if (skipping() || kept_begin_) {
      skipped_.emplace_back(object ? std::optional<std::unordered_set<std::string>>(std::in_place) : std::nullopt);
      return true;
    }
    Json* container = place(kind);
    const bool last_wins = stack_.size() == 1 && kind == nlohmann::detail::value_t::object &&
                           stack_.back().container->is_object() &&
                           std::find(options_.last_wins_top_members.begin(),
                                     options_.last_wins_top_members.end(),
                                     top_member_) != options_.last_wins_top_members.end();
    stack_.push_back(Frame{container, {}, last_wins});
    return true;
  }

  bool close() {
    if (skipping()) {
      skipped_.pop_back();
      if (!skipping()) {
        // The kept value ends at the bracket just read; it stands in the object as null.
        kept_span_ = std::pair{*kept_begin_, progress_.taken};
        kept_begin_.reset();
      }
      return true;
    }
    stack_.pop_back();
    if (stack_.empty()) finish(progress_.taken);
    return true;
  }

  void finish(std::size_t end) {
    complete_ = true;
    value_end_ = end;
  }

  bool refuse_duplicate(const std::string& name) {
    // The name ends at the last byte taken; point at its opening quote, the first '"' before it that no
    // backslash escapes (the name holds no unescaped quote).
    std::size_t quote = progress_.taken - 1;
    while (quote > 0) {
      --quote;
      if (text_[quote] != '"') continue;
      std::size_t backslashes = 0;
      while (backslashes < quote && text_[quote - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
    }
    repeated_ = RepeatedMember{shown_name(name), at_position(text_, quote)};
    return refuse("duplicate member " + quoted_name(name), quote);
  }

  bool refuse(std::string_view what, std::size_t offset) {
    error_ = std::string(what) + at_position(text_, offset);
    return false;
  }

  std::string_view text_;
  const ReadOptions& options_;
  const Progress& progress_;
  Json root_;
  std::vector<Frame> stack_;
  Json* member_ = nullptr;  // where the value of the member just named goes
  std::string top_member_;  // the name of the top-level object's member being read
  std::string_view kept_;
  // While inside the kept value: one entry per open container, the names read so far for an object.
  std::vector<std::optional<std::unordered_set<std::string>>> skipped_;
  std::optional<std::size_t> kept_begin_;
  std::optional<std::pair<std::size_t, std::size_t>> kept_span_;
  bool complete_ = false;   // the top-level value has been read
  std::size_t value_end_ = 0;
  std::string error_;
  std::optional<RepeatedMember> repeated_;
};

std::optional<std::uint16_t> hex_unit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint16_t unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    unit = static_cast<std::uint16_t>(unit << 4);
    if (c >= '0' && c <= '9') {
      unit |= static_cast<std::uint16_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<std::uint16_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<std::uint16_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

bool is_high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites every unpaired surrogate escape inside a string as the escape of U+FFFD. The rewrite keeps every length, so
// the positions in later error texts still match the original text.
std::string replace_lone_surrogate_escapes(std::string_view text) {
  std::string out(text);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      in_string = !in_string;
      ++i;
      continue;
    }
    if (!in_string || c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += 2;  // a two-character escape (or a cut one, which the parser reports)
      continue;
    }
    const auto unit = hex_unit(text, i + 2);
    if (!unit) {
      i += 2;
      continue;
    }
    if (is_high_surrogate(*unit) && i + 11 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      if (const auto low = hex_unit(text, i + 8); low && is_low_surrogate(*low)) {
        i += 12;
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) out.replace(i + 2, 4, "fffd");
    i += 6;
  }
  return out;
}

// The value read, and the kept member's text when it was kept.
template <class Json>
Result<std::pair<Json, std::optional<std::string>>, ReadFailure> read_detailed(std::string_view original,
                                                                               const ReadOptions& options,
                                                                               std::string_view kept) {
  std::string replaced;
  if (options.replace_lone_surrogates) replaced = replace_lone_surrogate_escapes(original);
  const std::string_view text = options.replace_lone_surrogates ? std::string_view(replaced) : original;
  Progress progress{.begin = text.data()};
  Builder<Json> builder(text, options, progress, kept);
  const CountingIterator first(text.data(), &progress);
  const CountingIterator last(text.data() + text.size(), &progress);
  const bool accepted = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
  if (!accepted || !builder.check_rest()) {
    ::corvalune::Failure said(uncoded, builder.error().empty() ? "invalid JSON" + at_position(text, 0) : builder.error());
    if (auto repeated = builder.repeated())
      return fail(ReadFailure(JsonRefusal::repeated_member, std::move(said), std::move(*repeated)));
    return fail(ReadFailure(std::move(said)));
  }
  std::optional<std::string> kept_text;
  if (const auto span = builder.kept_span()) kept_text.emplace(text.substr(span->first, span->second - span->first));
  return std::pair{std::move(builder).take(), std::move(kept_text)};
}

template <class Json>
Result<std::pair<Json, std::optional<std::string>>> read_keeping(std::string_view original,
                                                                 const ReadOptions& options,
                                                                 std::string_view kept) {
  auto read = read_detailed<Json>(original, options, kept);
  if (!read) return fail(std::move(read).error().failure);
  return std::move(*read);
}

template <class Json>
Result<Json> read(std::string_view original, const ReadOptions& options) {
  auto value = TRY(read_keeping<Json>(original, options, {}));
  return std::move(value.first);
}

template <class Json>
Result<Json> record_fields_of(const Json& value, std::span<const std::string_view> member_names) {
  if (value.is_object()) return value;
  if (!value.is_array()) return fail(uncoded, "expected a record");
  if (value.size() > member_names.size()) {
    return fail(uncoded, fmt::format("record has {} fields, expected at most {}", value.size(), member_names.size()));
  }
  Json object = Json::object();
  for (std::size_t i = 0; i < value.size(); ++i) object[std::string(member_names[i])] = value[i];
  return object;
}

}  // namespace

Result<nlohmann::json> parse(std::string_view text, const ReadOptions& options) {
  return read<nlohmann::json>(text, options);
}

Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const ReadOptions& options) {
  return read<nlohmann::ordered_json>(text, options);
}

Result<nlohmann::json, ReadFailure> parse_telling_repeats(std::string_view text) {
  auto value = TRY(read_detailed<nlohmann::json>(text, ReadOptions{}, {}));
  return std::move(value.first);
}

Result<std::pair<nlohmann::ordered_json, std::optional<std::string>>> parse_ordered_keeping_text(
    std::string_view text, std::string_view kept, const ReadOptions& options) {
  return read_keeping<nlohmann::ordered_json>(text, options, kept);
}

namespace {

// Follows the SAX events of the whole text but keeps only the one member; its own depth count (the
// parser's is a bit per level) makes any nesting cheap.
class MemberSalvage {
 public:
  explicit MemberSalvage(std::string_view name) : name_(name) {}

  bool null() { return scalar(std::nullopt); }
  bool boolean(bool) { return scalar(std::nullopt); }
  bool number_integer(std::int64_t) { return scalar(std::nullopt); }
  bool number_unsigned(std::uint64_t value) { return scalar(std::to_string(value)); }
  bool number_float(double, const std::string&) { return scalar(std::nullopt); }
  bool string(std::string& value) { return scalar(nlohmann::json(value).dump()); }
  bool binary(nlohmann::json::binary_t&) { return scalar(std::nullopt); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& key) {
    expecting_ = depth_ == 1 && key == name_;
    if (expecting_) ++seen_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::string> result() const { return seen_ == 1 ? value_ : std::nullopt; }

 private:
  bool scalar(std::optional<std::string> value) {
    if (depth_ == 0) return false;  // not an object
    if (expecting_) value_ = std::move(value);
    expecting_ = false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (expecting_) value_.reset();
    expecting_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::string_view name_;
  std::size_t depth_ = 0;
  bool expecting_ = false;
  std::size_t seen_ = 0;
  std::optional<std::string> value_;
};

}  // namespace

std::optional<std::string> salvage_member(std::string_view text, std::string_view name) {
  const std::string readable = replace_lone_surrogate_escapes(text);
  MemberSalvage salvage(name);
  (void)nlohmann::json::sax_parse(readable, &salvage, nlohmann::json::input_format_t::json, /*strict=*/false,
                                  /*ignore_comments=*/false);
  return salvage.result();
}

Result<nlohmann::json> record_fields(const nlohmann::json& value,
                                     std::span<const std::string_view> member_names) {
  return record_fields_of(value, member_names);
}

Result<nlohmann::ordered_json> record_fields(const nlohmann::ordered_json& value,
                                             std::span<const std::string_view> member_names) {
  return record_fields_of(value, member_names);
}

const nlohmann::json* find_member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

const std::string* find_text(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* value = find_member(object, name);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view name) {
  const std::string* text = find_text(object, name);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::string text_or_empty(const nlohmann::json& object, std::string_view name) {
  const std::string* text = find_text(object, name);
  return text ? *text : std::string();
}

std::string to_compact_string(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_compact_string(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string value_to_string(const nlohmann::json& value) {
  return to_compact_string(value);
}

std::optional<std::string_view> first_json_object(std::string_view reply) {
  const auto start = reply.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < reply.size(); ++i) {
    const char c = reply[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{')
      ++depth;
    else if (c == '}' && --depth == 0)
      return reply.substr(start, i - start + 1);
  }
  return std::nullopt;
}

namespace {

// Follows the strict reader over a text cut off inside its outer object and remembers the last cut point
// the reader had accepted everything up to: where a string value or a container has just closed inside
// the outer object, with the closers of the containers still open there. A prefix the reader refuses is
// refused in every longer one too, so that last cut is the longest one that parses once closed.
class CutFinder {
 public:
  using Json = nlohmann::json;
  CutFinder(std::string_view text, const Progress& progress) : builder_(text, options_, progress), progress_(progress) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& written) {
    return builder_.number_float(value, written);
  }
  bool string(Json::string_t& value) { return builder_.string(value) && cut(); }
  bool binary(Json::binary_t& value) { return builder_.binary(value); }
  bool key(Json::string_t& name) { return builder_.key(name); }
  bool start_object(std::size_t size) { return builder_.start_object(size) && open('}'); }
  bool start_array(std::size_t size) { return builder_.start_array(size) && open(']'); }
  bool end_object() { return builder_.end_object() && close(); }
  bool end_array() { return builder_.end_array() && close(); }
  bool parse_error(std::size_t position, const std::string& last_read, const nlohmann::json::exception& failure) {
    return builder_.parse_error(position, last_read, failure);
  }

  // The text up to the last cut, closed; none when no cut was reached.
  std::optional<std::string> closed(std::string_view text) const {
    if (!end_) return std::nullopt;
    return std::string(text.substr(0, *end_)) + closers_;
  }

 private:
  bool open(char closer) {
    open_ += closer;
    return true;
  }
  bool close() {
    if (!open_.empty()) open_.pop_back();
    return cut();
  }
  // The reader refuses nesting beyond its depth limit, so the copy is short.
  bool cut() {
    if (!open_.empty()) {
      end_ = progress_.taken;
      closers_.assign(open_.rbegin(), open_.rend());
    }
    return true;
  }

  ReadOptions options_;
  Builder<Json> builder_;
  const Progress& progress_;
  std::string open_;  // expected closers, innermost last
  std::optional<std::size_t> end_;
  std::string closers_;  // at the last cut, innermost first
};

}  // namespace

std::optional<std::string> truncated_json_cut_points(std::string_view text) {
  // One pass of the reader finds the cut, one more reads the closed text: linear in the text, however
  // long and however it fails. Cuts follow a string or a container, so a candidate never ends inside a
  // string, a number or a literal; every cut follows an ASCII quote or bracket, so it is always on a
  // character boundary.
  Progress progress{.begin = text.data()};
  CutFinder finder(text, progress);
  const CountingIterator first(text.data(), &progress);
  const CountingIterator last(text.data() + text.size(), &progress);
  (void)nlohmann::json::sax_parse(first, last, &finder, nlohmann::json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  auto candidate = finder.closed(text);
  if (candidate && parse(*candidate)) return candidate;
  return std::nullopt;
}

}  // namespace corvalune::base::json
