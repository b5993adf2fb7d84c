#pragma once
// A user-facing sentence that carries a number or a name, kept as its English template and the values
// that fill it, so a page can translate it by the template instead of by reading the English. The
// template is the key of the locale tables: its places are written {0}, {1}, … in the order of the values.

#include <concepts>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvalune::base {

struct Sentence {
  std::string key;
  std::vector<std::string> args;
  // For a value that is itself a sentence with values (a reason the host worded), that sentence at the
  // value's place, so a page translates the reason by its own template too; empty when no value is one.
  std::vector<Sentence> inner = {};

  // The English: the template with each {N} replaced by the Nth value (a value is never read again as a
  // template, and a place with no value stays as written).
  std::string text() const;
  // Whether a page has anything to fill: a sentence without values reads by its text alone.
  bool has_values() const { return !key.empty() && !args.empty(); }
  friend bool operator==(const Sentence&, const Sentence&) = default;
};

namespace detail {
// A number's text as the formatting library writes it with "{}" (shortest round-trip for floating point);
// defined in the source so the header stays free of the formatting library.
std::string number_text(bool value);
std::string number_text(char value);
std::string number_text(long long value);
std::string number_text(unsigned long long value);
std::string number_text(float value);
std::string number_text(double value);
std::string number_text(long double value);

inline std::string sentence_value(std::string_view value) {
  return std::string(value);
}
inline std::string sentence_value(const std::string& value) {
  return value;
}
inline std::string sentence_value(const char* value) {
  return value;
}
inline std::string sentence_value(const Sentence& value) {
  return value.text();
}
// Anything else that reads as a text (a failure passed up) fills its place with that text.
template <class T>
requires(std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, Sentence>)
std::string sentence_value(const T& value) {
  return std::string(std::string_view(value));
}
template <class T>
requires std::integral<T> || std::floating_point<T> std::string sentence_value(T value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, char> || std::floating_point<T>)
    return number_text(value);
  else if constexpr (std::is_signed_v<T>)
    return number_text(static_cast<long long>(value));
  else
    return number_text(static_cast<unsigned long long>(value));
}
}  // namespace detail

// A template, written where the code says it: a literal or a constant of this type, never a text put
// together at run time, so every template the host can send is in its source for the locale tables.
struct SentenceKey {
  std::string_view text;
  consteval SentenceKey(const char* written) : text(written) {}
};

namespace detail {
template <class T>
Sentence inner_sentence(const T&) {
  return {};
}
inline Sentence inner_sentence(const Sentence& value) {
  return value;
}
}  // namespace detail

// sentence("Now recording {0}.", title); a value may be a sentence itself, whose text fills its place.
template <class... Values>
Sentence sentence(SentenceKey key, const Values&... values) {
  Sentence said{std::string(key.text), {detail::sentence_value(values)...}};
  if constexpr ((std::is_same_v<Values, Sentence> || ...)) said.inner = {detail::inner_sentence(values)...};
  return said;
}

// The sentence as a page reads it, {"key": template, "args": [values]}: a value that is a sentence with
// values of its own goes as that sentence's object, any other as its text.
template <class Json>
Json sentence_object(const Sentence& sentence) {
  Json args = Json::array();
  for (std::size_t i = 0; i < sentence.args.size(); ++i) {
    if (i < sentence.inner.size() && sentence.inner[i].has_values() &&
        sentence.inner[i].text() == sentence.args[i])
      args.push_back(sentence_object<Json>(sentence.inner[i]));
    else
      args.push_back(sentence.args[i]);
  }
  return Json{{"key", sentence.key}, {"args", std::move(args)}};
}

// sentence_object as ordered JSON: what a page reads beside the English under `<member>_sentence`.
nlohmann::ordered_json sentence_json(const Sentence& sentence);

// A sentence another process sent as {"key": template, "args": [texts]}; empty (no key) when the value has
// any other shape, so the text it came with reads alone.
template <class Json>
Sentence read_sentence(const Json& value) {
  if (!value.is_object()) return {};
  const auto key = value.find("key");
  const auto args = value.find("args");
  if (key == value.end() || !key->is_string() || args == value.end() || !args->is_array()) return {};
  Sentence said{key->template get<std::string>(), {}};
  for (const auto& arg : *args) {
    if (!arg.is_string()) return {};
    said.args.push_back(arg.template get<std::string>());
  }
  return said;
}

// Sets `member` to the text and, when `sentence` is what the text says, `member_sentence` to the
// sentence: the one shape every host text that a page translates by template takes. A sentence left over
// from an earlier text (a plain text written over it) is not sent, so it can never translate another text;
// nor is one without values, which the page reads by its text alone.
template <class Json>
void put_text(Json& object, std::string_view member, const std::string& text, const Sentence& sentence) {
  object[std::string(member)] = text;
  if (sentence.has_values() && sentence.text() == text)
    object[std::string(member) + "_sentence"] = sentence_object<Json>(sentence);
}

}  // namespace corvalune::base
