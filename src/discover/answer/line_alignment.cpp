#include "discover/answer/line_alignment.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <unicode/uchar.h>

#include "base/text.h"
#include "discover/answer/lexicon.h"
#include "discover/answer/number_reading.h"
#include "discover/answer/word_stems.h"

namespace corvalune::discover {

namespace {
// Named apart: this file is compiled together with the other checks of its folder.
namespace lining {

namespace lx = lexicon;
using lx::Language;
using lx::Roles;
using Words = std::span<const std::string_view>;

// The grammar the alignment reads forms by; what each word does is the lexicon's (lexicon.h).
// Past forms that do not end in "-ed"; a participle ("taken") is past only after "was" or "were".
constexpr std::string_view kEnPast[] = {"took", "made", "sent",  "wrote",  "gave",  "held",  "kept",
                                        "told", "met",  "brought", "bought", "paid", "began", "chose",
                                        "spoke", "saw", "found", "went",   "ran",   "drove", "did"};
// Verbs whose past is their present ("we set the budget"): past wherever they stand.
constexpr std::string_view kEnSameForm[] = {"set", "put", "cut", "let", "hit", "read", "cost", "quit", "spread"};
constexpr std::string_view kEnPastAuxiliaries[] = {"was", "were", "got"};
constexpr std::string_view kDeFuture[] = {"wird", "werden", "wirst", "werde", "werdet"};
constexpr std::string_view kTrailingGlue[] = {"of", "the", "in", "end", "next", "last", "this", "ende"};
constexpr std::string_view kPlural[] = {"we", "us", "our", "ours", "ourselves", "wir", "uns", "我们"};
// Words that open a noun phrase: what a pronoun may stand for, or another fact's subject after a comma.
constexpr std::string_view kDeterminers[] = {
    "the",   "a",     "an",    "this",  "that",  "these", "those", "our",   "their", "its",   "his",
    "her",   "my",    "your",  "der",   "die",   "das",   "den",   "dem",   "des",   "ein",   "eine",
    "einen", "einem", "einer", "eines", "unser", "unsere", "unseren", "unserem", "ihr",  "ihre", "ihren"};
// The passive's agent marker ("the screenshots are taken by Me").
constexpr std::string_view kAgent = "by";
// A line's pronoun stands for a noun phrase its row names ("It was then raised to 55,000 euros").
constexpr std::string_view kStandIns[] = {"it",  "its", "they", "them", "their", "he", "him", "she", "her",
                                          "es",  "er",  "ihn",  "sie",  "它",    "它们", "他", "她", "他们"};
// A pronoun opening a line may stand for its row's subject when that is a thing ("It ships on Friday"
// over "The installer ships on Friday"); "he" or "she" would name a person the row does not.
constexpr std::string_view kSubjectStandIns[] = {"it", "they", "es", "它", "它们"};
// A line saying what is due, or what someone mentioned, names the thing: it stands for the verb of its row
// ("The screenshots are due by Friday", "Priya mentioned the twelve laptops for the new hires").
constexpr std::string_view kNamesTheThing[] = {"due", "fällig", "mention", "mentions", "mentioned", "erwähnt", "提到"};

// A row's words that bind its clause but state no content of their own: compared as written.
constexpr Roles kBindingForm = lx::kStretchBinding & ~lx::kReport;

bool in(Words words, std::string_view word) { return std::find(words.begin(), words.end(), word) != words.end(); }

bool has(const lx::Word& word, Roles roles) { return lx::has_role(word.language, word.lower, roles); }

bool states_any(std::string_view text) {
  const StatedQuantities stated = stated_quantities(text);
  return !stated.numbers.empty() || !stated.dates.empty() || !stated.weekdays.empty() || !stated.months.empty() ||
         !stated.relative_days.empty() || !stated.times.empty() || !stated.periods.empty();
}

bool states_value(std::string_view word, std::string_view lower) {
  if (word.find('_') != std::string_view::npos) return false;  // a speaker label ("Speaker_2")
  // "may" and "march" written in lower case are the verb, not the month.
  if ((lower == "may" || lower == "march") && word == lower) return false;
  return states_any(word);
}

std::string stem_of(Language language, const std::string& word) {
  switch (language) {
    case Language::english:
      return word_stem(word, StemLanguage::english);
    case Language::german:
      return word_stem(word, StemLanguage::german);
    case Language::chinese:
      break;
  }
  return word;
}

enum class Kind { word, value, speaker, addressed };

struct Token {
  Kind kind = Kind::word;
  std::string form;        // the stem or listed form; a value's phrase as written
  bool content = false;    // a content word, compared as a stem
  bool binding = false;    // may not be passed over inside a row's matched stretch
  bool auxiliary = false;  // a passive's auxiliary (a line's only; never matched)
  bool past = false;       // a verb in the past tense ("took", "signed", "were taken"), English only
  std::size_t group = 0;   // a line's part, a row's clause
  std::string raw;         // the word as written, lower-cased (a name is not stemmed)
  bool attribution = false;  // a line's name before "says": the row's speaker, wherever the row names them
  bool governing = false;    // binds its whole clause: a line resting on the clause carries it
  bool condition = false;    // opens a condition
  bool comma = false;        // a comma stands before it
  bool kept = false;         // a row's word not safe to leave out: a line resting on its clause says it
  std::size_t conjunct = 0;  // a row's: which of its clause's conjuncts ("the build is green and …") it is in
  std::size_t part = 0;      // a row's: which part of its text, cut at every comma, it is in
  std::size_t word = 0;      // the raw word it was read from
  Roles roles = 0;           // what the lexicon says the word does
  // A row's, for what a line may leave out beside its fact or let a pronoun stand for:
  bool own_fact = false;     // its comma part states a fact of its own ("…, Malik the week after")
  bool adverb = false;       // says how or how far, never names a thing ("quietly", "provisionally")
  bool determined = false;   // an article or determiner opens the noun phrase it starts ("the installer")
  std::optional<std::size_t> continues;  // the word whose noun phrase it goes on ("the launch budget")
};

Token word_token(std::string form, bool content, bool binding, std::size_t group, std::string raw = {},
                 Roles roles = 0) {
  Token token;
  token.form = std::move(form);
  token.content = content;
  token.binding = binding;
  token.group = group;
  token.raw = std::move(raw);
  token.roles = roles;
  return token;
}

// How many words from `at` tell a question: "wants to know whether", "asked if", "fragt ob", "想知道"; 0
// when none does.
std::size_t question_frame(std::span<const lx::Word> words, std::size_t at) {
  const auto word = [&](std::size_t k) -> std::string_view {
    return at + k < words.size() && (k == 0 || !words[at + k].clause_break) ? std::string_view(words[at + k].lower)
                                                                            : std::string_view();
  };
  constexpr std::string_view kWant[] = {"want", "wants", "wanted", "wanting", "will", "wollte", "wollen", "möchte"};
  constexpr std::string_view kKnow[] = {"know", "wissen"};
  constexpr std::string_view kAsk[] = {"ask",   "asks",  "asked",  "asking", "wonder", "wonders",
                                       "wondered", "wondering", "fragt", "fragte", "fragen"};
  constexpr std::string_view kWhether[] = {"whether", "if", "ob"};
  std::size_t length = 0;
  if (in(kWant, word(0)) && word(1) == "to" && in(kKnow, word(2))) length = 3;
  else if (in(kWant, word(0)) && in(kKnow, word(1))) length = 2;  // "will wissen, ob"
  else if (in(kAsk, word(0))) length = 1;
  else if (word(0) == "想知道" || word(0) == "问") return word(1) == "是否" ? 2 : 1;
  if (length == 0 || !in(kWhether, word(length))) return 0;
  return length + 1;
}

// A condition read first in its clause, wherever it stands: "the beta ships if the vendor signs" as "if
// the vendor signs, the beta ships". A line's part that is a condition joins the part it conditions.
void conditions_first(std::vector<Token>& tokens, bool line) {
  if (line) {
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      const bool opens_part = t == 0 || tokens[t - 1].group != tokens[t].group;
      if (!opens_part || !tokens[t].condition) continue;
      const std::size_t own = tokens[t].group;
      std::size_t end = t;
      while (end < tokens.size() && tokens[end].group == own) ++end;
      if (t > 0) {
        // Joins the part before it, read before that part's words.
        const std::size_t joined = tokens[t - 1].group;
        std::size_t start = t;
        while (start > 0 && tokens[start - 1].group == joined) --start;
        for (std::size_t k = t; k < end; ++k) tokens[k].group = joined;
        std::rotate(tokens.begin() + static_cast<std::ptrdiff_t>(start), tokens.begin() + static_cast<std::ptrdiff_t>(t),
                    tokens.begin() + static_cast<std::ptrdiff_t>(end));
      } else if (end < tokens.size()) {
        // Opens the line: the part after it is what it conditions.
        const std::size_t next = tokens[end].group;
        for (std::size_t k = end; k < tokens.size() && tokens[k].group == next; ++k) tokens[k].group = own;
      }
    }
  }
  for (std::size_t start = 0; start < tokens.size();) {
    std::size_t end = start;
    while (end < tokens.size() && tokens[end].group == tokens[start].group) ++end;
    for (std::size_t c = start + 1; c < end; ++c) {
      if (!tokens[c].condition) continue;
      std::size_t stop = c + 1;
      while (stop < end && !tokens[stop].comma) ++stop;
      std::rotate(tokens.begin() + static_cast<std::ptrdiff_t>(start), tokens.begin() + static_cast<std::ptrdiff_t>(c),
                  tokens.begin() + static_cast<std::ptrdiff_t>(stop));
      break;
    }
    start = end;
  }
}

// A text's tokens: value phrases as one token each, function words (and a line's framing words) left out,
// the rest read through its language's table. A line's tokens are grouped in parts, a row's in clauses.

// Reads one text into tokens: value phrases as one token each, function words (and a line's framing
// words) left out, the rest as the lexicon reads them. A line's tokens are grouped in parts, a row's in
// its clauses (lexicon.h's one splitter).
class TokenReader {
 public:
  // `frames` reads a line's "asks whether" as the row's question; without it, as the words it is.
  TokenReader(const lx::Text& text, bool line, bool frames = true)
      : text_(text), words_(text.words), line_(line), frames_(frames) {}

  std::vector<Token> read() {
    for (std::size_t i = 0; i < words_.size();) {
      stamp(i);
      open_group(i);
      if (read_frame(i) || read_phrase(i) || read_value(i)) continue;
      read_word(words_[i]);
      ++i;
    }
    close_bracket();
    stamp(words_.size());
    finish();
    return std::move(out_);
  }

 private:
  // The tense a passive's auxiliary gives the participle after it.
  enum class Tense { none, participle, past };

  // Each token knows the word it was read from: stamped at the top of the step after the one that read it.
  void stamp(std::size_t next) {
    for (; stamped_ < out_.size(); ++stamped_) out_[stamped_].word = read_from_;
    read_from_ = next;
  }

  // A row's clause, or a line's part: a line breaks at every comma and joining word as well.
  void open_group(std::size_t i) {
    const lx::Word& word = words_[i];
    const std::size_t before = group_;
    const bool joins = has(word, lx::kJoin);
    if (i > 0 && (word.clause_break || (word.comma && (line_ || joins)))) ++group_;
    if (line_ && joins) ++group_;
    if (group_ != before) {
      close_bracket();
      attribute_after_ = false;
    }
    // A question binds each clause of its sentence, read as a "?" at the clause's start.
    if (word.question && asked_group_ != group_) {
      out_.push_back(word_token("?", false, true, group_, "?", lx::kQuestion | lx::kBinds));
      asked_group_ = group_;
    }
  }

  // German puts the verb after "wird" at the end ("Ich werde die Screenshots bis Freitag machen"): it is
  // read where the auxiliary stands, as in "Ich mache die Screenshots bis Freitag".
  void close_bracket() {
    if (bracket_ && out_.size() > *bracket_ + 1 && out_.back().content && out_.back().group == out_[*bracket_].group)
      std::rotate(out_.begin() + static_cast<std::ptrdiff_t>(*bracket_), out_.end() - 1, out_.end());
    bracket_.reset();
  }

  // The names before `at` in this part: who said or asked what follows, not words of it.
  void attribute_before() {
    for (auto at = out_.rbegin(); at != out_.rend() && at->group == group_ && at->kind == Kind::word && at->content;
         ++at)
      at->attribution = true;
  }

  // A line telling a question ("wants to know whether", "asks if", "fragt, ob"), and the framing of a
  // line's year ("This year the budget is …", "今年"): read as the row's "?", or as nothing.
  bool read_frame(std::size_t& i) {
    if (!line_) return false;
    if (const std::size_t frame = frames_ ? question_frame(words_, i) : 0; frame > 0) {
      attribute_before();
      out_.push_back(word_token("?", false, true, group_, "?", lx::kQuestion | lx::kBinds));
      asked_group_ = group_;
      i += frame;
      return true;
    }
    const lx::Word& word = words_[i];
    if ((word.lower == "this" || word.lower == "dieses") && i + 1 < words_.size() &&
        (words_[i + 1].lower == "year" || words_[i + 1].lower == "jahr") && !words_[i + 1].clause_break) {
      i += 2;
      return true;
    }
    if (word.lower == "今年") {
      ++i;
      return true;
    }
    return false;
  }

  // An entry of several words ("up to five", "other than Dana", "used to"): one token. "According to
  // Dana, …" names who said what follows.
  bool read_phrase(std::size_t& i) {
    const auto phrase = lx::phrase_at(words_, i);
    if (!phrase || (phrase->roles & (lx::kStretchBinding | lx::kBinds | lx::kFraming | lx::kFunction)) == 0)
      return false;
    if ((phrase->roles & (lx::kFunction | lx::kFraming)) != 0) {
      if (!line_) return false;
      attribute_after_ = (phrase->roles & lx::kSpeech) != 0;
      i += phrase->length;
      return true;
    }
    i += phrase->length;
    const std::string form(lx::listed_form(words_[i - phrase->length].language, phrase->form));
    out_.push_back(word_token(form, false, true, group_, phrase->form, phrase->roles));
    return true;
  }

  // A value phrase: value words and the glue between them, no sentence break inside.
  bool read_value(std::size_t& i) {
    const lx::Word& word = words_[i];
    if (word.language == Language::german && in(kDeFuture, word.lower)) bracket_ = out_.size();
    std::size_t end = i;
    while (end < words_.size() && (end == i || !words_[end].clause_break)) {
      const bool glue = has(words_[end], lx::kValueGlue) || (end > i && words_[end].lower == "the");
      if (!glue && !states_value(words_[end].text, words_[end].lower)) break;
      ++end;
    }
    std::size_t last = end;
    while (last > i && !states_value(words_[last - 1].text, words_[last - 1].lower) &&
           in(kTrailingGlue, words_[last - 1].lower))
      --last;
    if (i >= last) return false;
    const auto offset = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - text_.source.data()); };
    const std::size_t from = offset(words_[i].text);
    const std::size_t to = offset(words_[last - 1].text) + words_[last - 1].text.size();
    const std::string_view phrase = text_.source.substr(from, to - from);
    if (!states_any(phrase)) return false;
    Token value;
    value.kind = Kind::value;
    value.form = std::string(phrase);
    value.group = group_;
    out_.push_back(std::move(value));
    after_auxiliary_ = Tense::none;
    i = last;
    return true;
  }

  void push_not(bool negated) {
    if (negated) out_.push_back(word_token("not", false, true, group_, "not", lx::kNegates | lx::kBinds));
  }

  void read_word(const lx::Word& word) {
    const Language language = word.language;
    std::string lower = word.lower;
    // "don't", "won't", "can't", "cannot": the word, then its "not".
    bool negated = false;
    for (std::string_view ending : {"n't", "n\u2019t"}) {
      if (!lower.ends_with(ending)) continue;
      lower.resize(lower.size() - ending.size());
      if (lower == "wo") lower = "will";
      if (lower == "ca") lower = "can";
      negated = true;
    }
    if (lower == "cannot") {
      lower = "can";
      negated = true;
    }
    const Roles roles = lx::roles_of(language, lower);
    if ((roles & (lx::kSpeaker | lx::kAddressed)) != 0) {
      const bool speaker = (roles & lx::kSpeaker) != 0;
      const bool plural = in(kPlural, lower) || lower.starts_with("unser");
      Token person = word_token(speaker ? (plural ? "we" : "me") : "you", false, false, group_);
      if (!line_) person.kind = speaker ? Kind::speaker : Kind::addressed;
      out_.push_back(std::move(person));
      return;
    }
    // "did we order …": the verb after "did" is in the past.
    if (language == Language::english && lower == "did") {
      after_auxiliary_ = Tense::past;
      return push_not(negated);
    }
    if (line_ && (roles & lx::kPassive) != 0 && language == Language::english) {
      Token auxiliary = word_token(lower, false, false, group_);
      auxiliary.auxiliary = true;
      out_.push_back(std::move(auxiliary));
      after_auxiliary_ = in(kEnPastAuxiliaries, lower) ? Tense::past : Tense::participle;
      return push_not(negated);
    }
    // "Me said he would take …" reports "I will take …": the "would" of reported speech is its "will".
    const bool reported_will = line_ && reported_group_ == group_ && (lower == "would" || lower == "würde");
    if ((roles & lx::kFunction) != 0 || (line_ && (roles & lx::kFraming) != 0) || reported_will) {
      // "Priya says …": the names before it are who said the row, not a word of it.
      if (line_ && (roles & lx::kSpeech) != 0) {
        reported_group_ = group_;
        attribute_before();
      }
      return push_not(negated);
    }
    read_content(word, lower, roles);
    push_not(negated);
  }

  void read_content(const lx::Word& word, const std::string& lower, Roles roles) {
    const Language language = word.language;
    const std::string form(lx::listed_form(language, lower));
    if ((roles & kBindingForm) != 0 && (roles & (lx::kReport | lx::kChange)) == 0) {
      out_.push_back(word_token(form, false, true, group_, lower, roles));
    } else if ((roles & lx::kMarked) != 0) {
      out_.push_back(word_token(form, false, false, group_, lower, roles));
    } else {
      const bool english = language == Language::english;
      bool past = english && ((lower.size() > 4 && lower.ends_with("ed")) || in(kEnPast, lower));
      if (after_auxiliary_ != Tense::none) past = after_auxiliary_ == Tense::past;
      after_auxiliary_ = Tense::none;
      Token token = word_token(stem_of(language, form), true, false, group_, lower, roles);
      token.past = past || (english && in(kEnSameForm, lower));
      // "According to Dana, …": the name after it is who said the rest.
      token.attribution = attribute_after_;
      out_.push_back(std::move(token));
      return;
    }
    attribute_after_ = false;
  }

  // What binds its whole clause, where a condition opens, where a comma stands.
  void finish() {
    for (std::size_t t = 0; t < out_.size(); ++t) {
      Token& token = out_[t];
      if (token.kind != Kind::word || token.word >= words_.size()) continue;
      token.governing = (token.roles & lx::kBinds) != 0;
      token.condition = (token.roles & lx::kCondition) != 0;
      // A comma before it, or before a function word between it and the token before.
      const std::size_t after = t == 0 ? 0 : out_[t - 1].word + 1;
      token.comma = false;
      for (std::size_t w = std::min(after, token.word); w <= token.word && (t == 0 || out_[t - 1].word != token.word); ++w)
        token.comma = token.comma || words_[w].comma;
    }
    if (!line_) {
      left_out_binds();
      conjuncts();
      noun_phrases();
      agents_of_changes();
      facts_beside();
    }
    for (std::size_t t = 0; t + 1 < out_.size(); ++t) {
      Token& token = out_[t];
      const Token& next = out_[t + 1];
      // "over 20 guests", "below 2 percent": a bound on a number binds its clause wherever it stands.
      const bool bound = (token.roles & lx::kRelation) != 0 && (token.roles & lx::kQuantity) != 0;
      if (bound && next.kind == Kind::value && next.group == token.group && !stated_quantities(next.form).numbers.empty())
        token.governing = true;
    }
    // "on Thursday, not Tuesday": a "not" before a value sets that value aside; it denies nothing else.
    for (std::size_t t = 0; t + 1 < out_.size(); ++t) {
      if (!out_[t].governing || (out_[t].form != "not" && out_[t].form != "nicht" && out_[t].form != "不是")) continue;
      std::size_t next = t + 1;
      while (next < out_.size() && out_[next].binding && out_[next].kind == Kind::word && !out_[next].governing) ++next;
      if (next < out_.size() && out_[next].kind == Kind::value && out_[next].group == out_[t].group)
        out_[t].governing = false;
    }
    conditions_first(out_, line_);
    each_group([&](std::size_t begin, std::size_t end) {
      if (!line_) fronted_last(begin, end);
      bounds_first(begin, end);
      chinese_spans_last(begin, end);
      german_subject_first(begin, end);
    });
  }

  // A row's word the lexicon does not mark safe to leave out binds its clause: a line resting on the clause
  // says it ("the team provisionally shipped the boxes" is not "the team shipped the boxes"). What a change
  // states is its new value, so its verb may go ("we raised the budget to 55,000 euros": "the budget is
  // 55,000 euros"). One that opens what follows with "that" ("Tomas grumbled that …", "glaubt, dass …")
  // reports or weighs it, and binds its clause as a listed report does, in each of the line's parts.
  void left_out_binds() {
    for (Token& token : out_) {
      if (!token.content || (token.roles & (lx::kOmissible | lx::kFraming | lx::kChange | lx::kJoin | lx::kSequence)) != 0)
        continue;
      token.kept = true;
      const std::size_t next = token.word + 1;
      if (token.governing || next >= words_.size() || words_[next].clause_break) continue;
      if (words_[next].lower == "that" || words_[next].lower == "dass") {
        token.governing = true;
        token.roles |= lx::kReport;
      }
    }
  }

  // Who made a change is no part of what it states: "Tomas pushed the demo from Tuesday to Thursday" says
  // the demo is on Thursday, and a line may say that without him ("The demo was pushed to Thursday"), as it
  // may leave out the verb. Only an English change that gives its value counts ("the price change was
  // approved" names a thing), and only who made it, written right before its verb: a name, a noun phrase
  // or a speaker. Any other word there binds as before ("only Tomas", "nobody", "Tomas tentatively").
  void agents_of_changes() {
    constexpr Roles kSubjectBinds = lx::kBinds | lx::kStretchBinding | lx::kSpeech | lx::kMarked;
    const auto names_who = [&](const Token& token) {
      if (token.kind == Kind::speaker) return true;
      if (token.kind != Kind::word || token.binding || (token.roles & kSubjectBinds) != 0) return false;
      if (!token.content) return (token.roles & lx::kFunction) != 0;
      if (token.adverb || token.word >= words_.size()) return false;
      return token.determined || token.continues || capitalised(words_[token.word].text);
    };
    for (std::size_t t = 0; t < out_.size(); ++t) {
      const Token& verb = out_[t];
      if (verb.kind != Kind::word || (verb.roles & lx::kChange) == 0 || verb.word >= words_.size() ||
          words_[verb.word].language != Language::english)
        continue;
      bool gives_value = false;
      for (std::size_t k = t + 1; k < out_.size() && out_[k].group == verb.group && !out_[k].comma; ++k)
        gives_value = gives_value || out_[k].kind == Kind::value;
      if (!gives_value) continue;
      for (std::size_t k = t; k > 0 && !out_[k].comma; --k) {
        Token& before = out_[k - 1];
        if (before.group != verb.group || !names_who(before)) break;
        before.kept = false;
      }
    }
  }

  // A joining word without a comma ("the build is green and the installer is signed") opens another
  // conjunct of the clause: a line may give one and leave out the others' words.
  void conjuncts() {
    std::size_t conjunct = 0;
    for (std::size_t t = 0; t < out_.size(); ++t) {
      if (t > 0 && out_[t].group == out_[t - 1].group) {
        for (std::size_t w = out_[t - 1].word + 1; w <= out_[t].word && w < words_.size(); ++w)
          conjunct += has(words_[w], lx::kJoin) ? 1 : 0;
      }
      out_[t].conjunct = conjunct;
      out_[t].part = out_[t].word < words_.size() ? words_[out_[t].word].part : 0;
    }
  }

  static bool capitalised(std::string_view text) {
    const std::u32string letters = base::decode_utf8(text.substr(0, std::min<std::size_t>(text.size(), 4)));
    return !letters.empty() && u_isupper(static_cast<UChar32>(letters.front())) != 0;
  }

  // An adverb of manner, degree or time ("quietly", "provisionally", "temporarily"): English spells most
  // with "-ly", and the lexicon names the others and its words of tense and aspect ("anyway", "soon");
  // German writes it in lower case where it capitalises its nouns ("das Budget vorläufig").
  bool adverb(const Token& token) const {
    if (!token.content || token.word >= words_.size()) return false;
    const lx::Word& word = words_[token.word];
    switch (word.language) {
      case Language::english:
        return (word.lower.size() > 4 && word.lower.ends_with("ly")) ||
               (lx::roles_of(word) & (lx::kAdverb | lx::kMarked)) != 0;
      case Language::german:
        return !capitalised(word.text);
      case Language::chinese:
        break;
    }
    return false;
  }

  // Which of a row's words make one noun phrase, for a line's pronoun to stand for: a phrase opens at a
  // content word and goes on over the content words written right after it, no comma between ("the launch
  // budget"); never over an adverb ("the budget quietly"), past a German noun ("das Budget vorläufig"), or
  // in Chinese beyond one word, whose words the breaks cannot tell apart.
  void noun_phrases() {
    for (std::size_t t = 0; t < out_.size(); ++t) {
      Token& token = out_[t];
      if (!token.content || token.word >= words_.size()) continue;
      token.determined = token.word > 0 && !words_[token.word].comma && !words_[token.word].clause_break &&
                         in(kDeterminers, words_[token.word - 1].lower);
      const lx::Word& word = words_[token.word];
      // After an article it is an adjective ("the weekly report", "die neue Gebühr").
      token.adverb = adverb(token) && !token.determined;
      if (token.adverb) continue;
      if (t == 0 || word.comma || word.clause_break || word.language == Language::chinese) continue;
      const Token& before = out_[t - 1];
      if (!before.content || before.adverb || before.group != token.group || before.word + 1 != token.word) continue;
      if (word.language == Language::german && capitalised(words_[before.word].text)) continue;
      token.continues = before.word;
    }
  }

  // A comma part of a row's clause states a fact of its own when it plainly names its own subject and
  // says something of it: a name, or a noun phrase its article opens ("Ana starts on Saturday, Malik the
  // week after", "…, the caterer on Sunday"), and a value or another word after it. A line may leave such a
  // part out. Any other part (an attitude, a hedge, a degree, a bound, "for the time being") qualifies the
  // fact beside it, and binds. Chinese writes no capitals or articles: its parts always bind.
  void facts_beside() {
    for (std::size_t t = 0; t < out_.size(); ++t) {
      const Token& subject = out_[t];
      if (subject.kind != Kind::word || !subject.content || subject.word >= words_.size()) continue;
      const lx::Word& word = words_[subject.word];
      if (word.language == Language::chinese || subject.adverb) continue;
      // The subject opens its part: written first after the comma, or right after an article that is.
      const bool opens = word.comma || (subject.determined && words_[subject.word - 1].comma);
      if (!opens || word.clause_break) continue;
      const bool names = subject.determined ||
                         (capitalised(word.text) &&
                          (lx::roles_of(word) & (lx::kFunction | lx::kFraming | lx::kBinds | lx::kStretchBinding)) == 0);
      if (!names) continue;
      const std::size_t part = word.part;
      std::size_t end = t + 1;
      while (end < out_.size() && out_[end].word < words_.size() && words_[out_[end].word].part == part) ++end;
      const bool says = std::any_of(out_.begin() + static_cast<std::ptrdiff_t>(t) + 1,
                                    out_.begin() + static_cast<std::ptrdiff_t>(end),
                                    [](const Token& token) { return token.kind == Kind::value || token.kept; });
      if (!says) continue;
      for (std::size_t k = t; k < end; ++k) out_[k].own_fact = true;
    }
  }

  template <typename Step>
  void each_group(Step step) {
    for (std::size_t begin = 0; begin < out_.size();) {
      std::size_t end = begin;
      while (end < out_.size() && out_[end].group == out_[begin].group) ++end;
      step(begin, end);
      begin = end;
    }
  }

  void rotate(std::size_t first, std::size_t middle, std::size_t last) {
    std::rotate(out_.begin() + static_cast<std::ptrdiff_t>(first), out_.begin() + static_cast<std::ptrdiff_t>(middle),
                out_.begin() + static_cast<std::ptrdiff_t>(last));
  }

  // "By Friday, Tomas prints the flyers", "Without a signature, the vendor ships nothing": a row's phrase
  // set before its clause with a comma is read at the clause's end, where a line may keep it.
  void fronted_last(std::size_t begin, std::size_t end) {
    const Token& opening = out_[begin];
    if (opening.kind != Kind::word || opening.content || (opening.roles & lx::kRelation) == 0 ||
        (opening.roles & lx::kCondition) != 0)
      return;
    for (std::size_t t = begin + 1; t < end; ++t) {
      if (!out_[t].comma) continue;
      rotate(begin, t, end);
      return;
    }
  }

  // "40 guests at most", "40 at most": a bound after its number, or after the noun of its number, is read
  // before that number.
  void bounds_first(std::size_t begin, std::size_t end) {
    for (std::size_t t = begin + 1; t < end; ++t) {
      const Token& bound = out_[t];
      if (bound.kind != Kind::word || bound.content || (bound.roles & lx::kQuantity) == 0 ||
          (bound.roles & lx::kBinds) == 0 || bound.raw.find('_') == std::string::npos)
        continue;
      std::size_t value = t - 1;
      if (out_[value].kind != Kind::value && value > begin && out_[value].content) --value;
      if (out_[value].kind == Kind::value) rotate(value, t, t + 1);
    }
  }

  // "周五前我会完成截图": a Chinese time span (a value and its relation, "周五前") is read at its clause's
  // end wherever it stands, as Chinese may put it first or after its subject.
  void chinese_spans_last(std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t + 2 < end; ++t) {
      const Token& value = out_[t];
      const Token& relation = out_[t + 1];
      if (value.kind != Kind::value || value.word >= words_.size() || words_[value.word].language != Language::chinese)
        continue;
      if (relation.kind != Kind::word || relation.content || (relation.roles & lx::kRelation) == 0) continue;
      rotate(t, t + 2, end);
      return;
    }
  }

  // "Wenn der Lieferant unterschreibt, erscheint die Beta am Donnerstag": after a fronted condition German
  // puts its verb before its subject; it is read subject first, as "die Beta erscheint".
  void german_subject_first(std::size_t begin, std::size_t end) {
    if (!out_[begin].condition) return;
    for (std::size_t t = begin + 1; t + 1 < end; ++t) {
      if (!out_[t].comma) continue;
      const Token& verb = out_[t];
      const Token& subject = out_[t + 1];
      if (!verb.content || !subject.content || verb.word >= words_.size() || subject.word >= words_.size()) return;
      const lx::Word& verb_word = words_[verb.word];
      const lx::Word& subject_word = words_[subject.word];
      if (verb_word.language != Language::german || subject_word.language != Language::german) return;
      const auto capital = [](std::string_view text) { return !text.empty() && text.front() >= 'A' && text.front() <= 'Z'; };
      if (capital(verb_word.text) || !capital(subject_word.text)) return;
      out_[t + 1].comma = true;
      out_[t].comma = false;
      rotate(t, t + 1, t + 2);
      return;
    }
  }

  const lx::Text& text_;
  std::span<const lx::Word> words_;
  bool line_;
  bool frames_;
  std::vector<Token> out_;
  std::size_t group_ = 0;
  Tense after_auxiliary_ = Tense::none;
  std::optional<std::size_t> bracket_, asked_group_, reported_group_;
  bool attribute_after_ = false;
  std::size_t stamped_ = 0, read_from_ = 0;
};

std::vector<Token> tokens_of(const lx::Text& text, bool line, bool frames = true) {
  return TokenReader(text, line, frames).read();
}

std::vector<Token> tokens_of(std::string_view text, bool line) { return tokens_of(lx::read_text(text), line); }

// The languages of a text's sentences.
std::vector<Language> sentence_languages(std::string_view text) {
  std::vector<Language> out;
  std::size_t previous = 0;
  constexpr std::string_view kFullStop = "\u3002";
  for (std::size_t at = 0; at <= text.size(); ++at) {
    const bool stop = at < text.size() && text.substr(at).starts_with(kFullStop);
    if (at < text.size() && !stop && std::string_view(".;!?").find(text[at]) == std::string_view::npos) continue;
    const std::string_view sentence = text.substr(previous, at - previous);
    if (std::any_of(sentence.begin(), sentence.end(), [](char c) { return c != ' '; })) {
      const Language language = lx::language_of(sentence);
      if (std::find(out.begin(), out.end(), language) == out.end()) out.push_back(language);
    }
    previous = at + (stop ? kFullStop.size() : 1);
    if (stop) at += kFullStop.size() - 1;
  }
  return out;
}

// The parts of a line, each its tokens.
std::vector<std::vector<Token>> parts_of(const std::vector<Token>& tokens) {
  std::vector<std::vector<Token>> parts;
  for (const auto& token : tokens) {
    if (parts.empty() || parts.back().front().group != token.group) parts.emplace_back();
    parts.back().push_back(token);
  }
  return parts;
}

// A passive read in the active order: "the screenshots are (not) taken by Me by Friday" as "Me (not)
// taken the screenshots by Friday", "the budget was set at 40,000 euros" as "set the budget 40,000 euros",
// "the launch was pushed to June by Tomas" as "Tomas pushed the launch to June": the agent is "by" and the
// words naming whoever did it, right after the verb or after its other phrases in the same part.
// None when the tokens hold no passive.
std::optional<std::vector<Token>> active_order(const std::vector<Token>& tokens) {
  for (std::size_t a = 0; a < tokens.size(); ++a) {
    if (!tokens[a].auxiliary) continue;
    std::size_t verb = a + 1;
    while (verb < tokens.size() && !tokens[verb].content && tokens[verb].kind == Kind::word &&
           !tokens[verb].auxiliary)
      ++verb;
    if (verb >= tokens.size() || !tokens[verb].content) continue;
    const std::size_t group = tokens[verb].group;
    const auto in_part = [&](std::size_t k) { return k < tokens.size() && tokens[k].group == group; };
    std::size_t by = tokens.size(), end = tokens.size();
    for (std::size_t k = verb + 1; in_part(k + 1); ++k) {
      if (tokens[k].form != kAgent || tokens[k + 1].kind != Kind::word || tokens[k + 1].binding) continue;
      by = k;
      for (end = k + 1; in_part(end) && tokens[end].kind == Kind::word && !tokens[end].binding &&
                        !tokens[end].auxiliary;
           ++end) {
      }
      break;
    }
    std::vector<Token> out;
    const auto append = [&](std::size_t from, std::size_t to) {
      to = std::min(to, tokens.size());
      if (from < to)
        out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(from),
                   tokens.begin() + static_cast<std::ptrdiff_t>(to));
    };
    append(by + 1, end);  // the agent, when there is one
    append(a + 1, verb + 1);
    append(0, a);
    append(verb + 1, by);
    append(end, tokens.size());
    std::erase_if(out, [](const Token& t) { return t.auxiliary; });
    return out;
  }
  return std::nullopt;
}

// A change told of the thing that changed, read in the order of the one who made it: "the review moved to
// Thursday" as "moved the review to Thursday". The verb gives a change, the thing is the words before it
// in its part, and no object follows it. None when the tokens hold no such change.
std::optional<std::vector<Token>> changed_thing_after_verb(const std::vector<Token>& tokens) {
  for (std::size_t v = 1; v + 1 < tokens.size(); ++v) {
    const Token& verb = tokens[v];
    if (verb.kind != Kind::word || !verb.content || (verb.roles & lx::kChange) == 0) continue;
    if (tokens[v + 1].group != verb.group || (tokens[v + 1].kind == Kind::word && tokens[v + 1].content)) continue;
    std::size_t opens = v;
    while (opens > 0 && tokens[opens - 1].group == verb.group && tokens[opens - 1].kind == Kind::word &&
           !tokens[opens - 1].binding)
      --opens;
    if (opens == v) continue;
    std::vector<Token> out(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(opens));
    out.push_back(verb);
    out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(opens), tokens.begin() + static_cast<std::ptrdiff_t>(v));
    out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(v) + 1, tokens.end());
    return out;
  }
  return std::nullopt;
}

std::vector<Token> without_auxiliaries(std::vector<Token> tokens) {
  std::erase_if(tokens, [](const Token& t) { return t.auxiliary; });
  return tokens;
}

// A row's tokens, read once for each text while the lexicon stays as it is: the rows of a passage are
// lined up with every line of an answer.
std::shared_ptr<const std::vector<Token>> row_tokens(const AlignableRow& row) {
  thread_local std::unordered_map<std::string, std::shared_ptr<const std::vector<Token>>> cache;
  thread_local std::uint64_t generation = 0;
  if (generation != lx::generation() || cache.size() > 4096) {
    cache.clear();
    generation = lx::generation();
  }
  const std::string key(row.said);
  if (const auto found = cache.find(key); found != cache.end()) return found->second;
  auto tokens = std::make_shared<const std::vector<Token>>(row.read ? tokens_of(*row.read, false)
                                                                    : tokens_of(row.said, false));
  cache.emplace(key, tokens);
  return tokens;
}

struct RowTokens {
  std::shared_ptr<const std::vector<Token>> held;
  const AlignableRow* row = nullptr;
  std::size_t index = 0;
};

class Aligner {
 public:
  Aligner(std::span<const AlignableRow> rows, const SameValue& same_value) : same_value_(same_value) {
    for (std::size_t r = 0; r < rows.size(); ++r) rows_.push_back({row_tokens(rows[r]), &rows[r], r});
  }

  // Whether the line must carry what binds the clause it rests on (at first it must); the rows are
  // broken up once for both readings.
  void set_governed(bool governed) { governed_ = governed; }

  // The whole line, whose words a part of it may rest on ("…, then raised it to 55,000 euros").
  void set_line(const lx::Text& read, const std::vector<Token>& tokens) {
    line_ = tokens;
    const auto any_of = [&](Words listed) {
      return std::any_of(read.words.begin(), read.words.end(), [&](const lx::Word& word) { return in(listed, word.lower); });
    };
    stand_in_ = any_of(kStandIns);
    names_thing_ = any_of(kNamesTheThing);
    subject_stand_in_ = !read.words.empty() && in(kSubjectStandIns, read.words.front().lower);
  }

  bool lines_up_anywhere(std::span<const Token> line) const {
    return std::any_of(rows_.begin(), rows_.end(), [&](const RowTokens& row) { return lines_up(line, row); });
  }

  bool found_anywhere(const Token& line) const {
    return std::any_of(rows_.begin(), rows_.end(), [&](const RowTokens& row) {
      return std::any_of((*row.held).begin(), (*row.held).end(),
                         [&](const Token& token) { return matches(line, token, row); });
    });
  }

 private:
  bool matches(const Token& line, const Token& token, const RowTokens& row) const {
    if (line.kind == Kind::value || token.kind == Kind::value)
      return line.kind == token.kind && same_value_(line.form, row.index, token.form);
    if (line.auxiliary) return false;
    const auto among = [&](const std::vector<std::string>& words) {
      return std::find(words.begin(), words.end(), line.form) != words.end() ||
             (!line.raw.empty() && std::find(words.begin(), words.end(), line.raw) != words.end());
    };
    switch (token.kind) {
      case Kind::speaker:
        return among(row.row->speaker) || (token.form == "we" && line.form == "we");
      case Kind::addressed:
        return line.form == "you" || among(row.row->addressed);
      case Kind::word:
      case Kind::value:
        break;
    }
    // A line in the past says it was done; a row's promise ("I will take") is not that.
    // Both forms are stems already (Snowball's for English and German).
    if (line.content && token.content) return line.form == token.form && (!line.past || token.past);
    return line.form == token.form;
  }

  // A line's "Dana says …" or "according to Dana, …" rests on a row Dana said, or on one that says
  // "Dana said …" itself.
  static bool attributed(const Token& word, const RowTokens& row, std::size_t begin, std::size_t end) {
    const auto& speaker = row.row->speaker;
    if (std::find(speaker.begin(), speaker.end(), word.raw) != speaker.end()) return true;
    for (std::size_t k = begin; k + 1 < end; ++k) {
      if ((*row.held)[k].raw == word.raw && ((*row.held)[k + 1].roles & lx::kSpeech) != 0) return true;
    }
    return false;
  }

  // "moved from Tuesday to Thursday", "raised by 5,000 euros to 55,000 euros": a line may keep only the
  // value moved to, passing over where it moved from or by how much a change moved it, when it keeps a
  // value after that one.
  static bool moved_from(const RowTokens& row, std::size_t k, std::size_t last, const std::vector<bool>& used,
                         std::size_t begin) {
    const auto& tokens = (*row.held);
    const std::string_view form = tokens[k].raw;
    const bool by_how_much = (form == "by" || form == "um") &&
                             std::any_of(tokens.begin() + static_cast<std::ptrdiff_t>(begin),
                                         tokens.begin() + static_cast<std::ptrdiff_t>(k),
                                         [](const Token& token) { return (token.roles & lx::kChange) != 0; });
    if (form != "from" && form != "von" && form != "从" && !by_how_much) return false;
    if (k + 1 > last || tokens[k + 1].kind != Kind::value || used[k + 1 - begin]) return false;
    for (std::size_t later = k + 2; later <= last; ++later) {
      if (tokens[later].kind == Kind::value && used[later - begin]) return true;
    }
    return false;
  }

  // The line's tokens, in order, within one clause of `row`, passing over none of its binding words
  // between the first and the last it matches. Each token takes the first match left: a subsequence test,
  // linear in the clause.
  bool lines_up(std::span<const Token> line, const RowTokens& row) const {
    if (line.empty()) return true;
    const auto& tokens = (*row.held);
    for (std::size_t begin = 0; begin < tokens.size();) {
      std::size_t end = begin;
      while (end < tokens.size() && tokens[end].group == tokens[begin].group) ++end;
      if (lines_up_in(line, row, begin, end)) return true;
      begin = end;
    }
    return false;
  }

  bool lines_up_in(std::span<const Token> line, const RowTokens& row, std::size_t begin, std::size_t end) const {
    const auto& tokens = (*row.held);
    std::vector<bool> used(end - begin, false);
    std::optional<std::size_t> first, last;
    std::size_t at = begin;
    for (const Token& word : line) {
      if (word.attribution) {
        if (!attributed(word, row, begin, end)) return false;
        continue;
      }
      // A name of several words ("Tomás García") is one speaker.
      if (last && (tokens[*last].kind == Kind::speaker || tokens[*last].kind == Kind::addressed) &&
          matches(word, tokens[*last], row))
        continue;
      while (at < end && !matches(word, tokens[at], row)) ++at;
      if (at == end) return false;
      used[at - begin] = true;
      if (!first) first = at;
      last = at;
      ++at;
    }
    if (!first) return true;
    // Unless only what binds the whole clause is left out (told apart as its own fault), nothing that
    // binds may be passed over between the first and the last word matched.
    for (std::size_t k = *first; k <= *last; ++k) {
      if (tokens[k].binding && !used[k - begin] && (governed_ || !tokens[k].governing) && !moved_from(row, k, *last, used, begin))
        return false;
    }
    // What binds the clause's fact (a condition, a question, a denial, "rejected", "up to") is carried by
    // the line wherever it stands in the clause.
    for (std::size_t k = begin; k < end && governed_; ++k) {
      if (tokens[k].governing && !used[k - begin]) return false;
    }
    if (governed_) return says_kept(row, begin, end, used, *first);
    // Lined up but for what binds: where, and what the line leaves out, for its reason to quote.
    if (!unbound_) {
      std::vector<std::size_t> missing;
      says_kept(row, begin, end, used, *first, &missing);
      unbound_ = UnboundAt{row.index, tokens[begin].group, written(row, missing)};
    }
    return true;
  }

  // Row tokens as the row writes them, each run of neighbouring words as one phrase ("pending legal
  // review").
  static std::vector<std::string> written(const RowTokens& row, const std::vector<std::size_t>& at) {
    const lx::Text read = lx::read_text(row.row->said);
    const auto& tokens = *row.held;
    std::vector<std::string> out;
    std::optional<std::size_t> last;
    for (const std::size_t k : at) {
      const std::size_t w = tokens[k].word;
      if (w >= read.words.size()) continue;
      const std::string_view text = read.words[w].text;
      if (last && *last + 1 == w && !read.words[w].comma && !read.words[w].clause_break && !out.empty()) {
        const std::string_view before = read.words[*last].text;
        out.back() += std::string(before.data() + before.size(), text.data() + text.size());
      } else {
        out.emplace_back(text);
      }
      last = w;
    }
    return out;
  }

  // Each word of the clause not safe to leave out is said by the line, in this part or another ("the
  // launch budget was set at 40,000 euros and later raised to 55,000 euros"), in each conjunct of the
  // clause the line rests on. A part of the clause set off by commas that the line does not touch may be
  // left out only when it states a fact of its own ("Ana starts on Saturday, Malik the week after");
  // any other ("…, for the time being", "…, provisionally") qualifies the line's fact and binds. A pronoun
  // of the line stands for one noun phrase of them: the object right after a word it keeps ("It was raised
  // to 55,000 euros"), or, opening the line, the subject the row names right before the first word it
  // keeps ("It ships on Friday"); never for an adverb beside that phrase. A line that says what is due or
  // was mentioned stands for the verb before the first word it keeps ("The screenshots are due by Friday").
  // With `missing`, each word the line leaves out is noted there instead of ending the reading.
  bool says_kept(const RowTokens& row, std::size_t begin, std::size_t end, const std::vector<bool>& used,
                 std::size_t first, std::vector<std::size_t>* missing = nullptr) const {
    if (row.row->facts) return true;
    const auto& tokens = (*row.held);
    std::vector<std::size_t> rested, touched;
    for (std::size_t k = begin; k < end; ++k) {
      if (!used[k - begin]) continue;
      rested.push_back(tokens[k].conjunct);
      touched.push_back(tokens[k].part);
    }
    const auto beside = [&](const Token& token) {
      return token.own_fact && std::find(touched.begin(), touched.end(), token.part) == touched.end();
    };
    const auto said = [&](const Token& token) {
      return std::any_of(line_.begin(), line_.end(), [&](const Token& word) { return matches(word, token, row); });
    };
    const auto left_out = [&](std::size_t k) { return !used[k - begin] && tokens[k].kept && !said(tokens[k]); };
    bool stand_in = stand_in_, verb = names_thing_;
    // The subject a pronoun opening the line stands for: a noun phrase its article opens, ending right
    // before the first word the line keeps.
    std::optional<std::size_t> subject;
    if (subject_stand_in_ && first > begin && left_out(first - 1)) {
      std::size_t opens = first - 1;
      while (opens > begin && tokens[opens].continues && left_out(opens - 1) &&
             *tokens[opens].continues == tokens[opens - 1].word)
        --opens;
      if (tokens[opens].determined && !tokens[opens].adverb && !tokens[opens].continues) {
        subject = opens;
        stand_in = false;
      }
    }
    std::optional<std::size_t> run;  // the last word a pronoun stands for
    for (std::size_t k = begin; k < end; ++k) {
      const Token& token = tokens[k];
      if (used[k - begin] || !token.kept ||
          std::find(rested.begin(), rested.end(), token.conjunct) == rested.end() || beside(token))
        continue;
      if (said(token)) continue;
      if (subject && k >= *subject && k < first) continue;
      if (verb && k + 1 == first) {
        verb = false;
        continue;
      }
      if (run && *run + 1 == k && token.continues == tokens[*run].word) {
        run = k;
        continue;
      }
      // The run starts right after a word the line keeps, as an object after its verb: "They shipped the
      // boxes" does not stand for "the team provisionally" before "shipped", nor a pronoun for an adverb.
      if (stand_in && k > begin && used[k - 1 - begin] && tokens[k - 1].content && !token.comma && !token.adverb) {
        stand_in = false;
        run = k;
        continue;
      }
      if (missing == nullptr) return false;
      missing->push_back(k);
    }
    return missing == nullptr || missing->empty();
  }

 public:
  // Where the line lined up but for what binds, and the words of that clause it leaves out.
  const std::optional<UnboundAt>& unbound() const { return unbound_; }

 private:

  const SameValue& same_value_;
  bool governed_ = true;
  std::vector<RowTokens> rows_;
  std::vector<Token> line_;
  bool stand_in_ = false, names_thing_ = false, subject_stand_in_ = false;
  mutable std::optional<UnboundAt> unbound_;
};

// Whether a part of a line says a word of its own: a content word, a name or a person.
bool says_a_word(std::span<const Token> part) {
  return std::any_of(part.begin(), part.end(), [](const Token& token) {
    return (token.kind == Kind::word && token.content) || token.kind == Kind::speaker || token.kind == Kind::addressed ||
           (token.kind == Kind::word && (token.form == "me" || token.form == "we" || token.form == "you"));
  });
}

bool orders_parts(const Token& token) {
  return token.kind == Kind::word && (token.roles & lx::kSequence) != 0;
}

// Whether the line's tokens line up with the aligner's rows: the whole line with one clause (as written,
// or its passives read in the active order), or part by part, each with one clause.
bool lines_up_with(const std::vector<Token>& tokens, const Aligner& aligner) {
  // A stretch of the line lines up as written, or read in the active order.
  const auto lines_up = [&](const std::vector<Token>& stretch) {
    if (aligner.lines_up_anywhere(without_auxiliaries(stretch))) return true;
    if (const auto active = active_order(stretch); active && aligner.lines_up_anywhere(*active)) return true;
    const auto changed = changed_thing_after_verb(without_auxiliaries(stretch));
    return changed && aligner.lines_up_anywhere(*changed);
  };
  const auto parts = parts_of(tokens);
  // The whole line with one clause, its passives read part by part.
  std::vector<Token> active;
  for (const auto& part : parts) {
    const auto read = active_order(part);
    const auto& use = read ? *read : part;
    active.insert(active.end(), use.begin(), use.end());
  }
  if (lines_up(tokens) || aligner.lines_up_anywhere(active)) return true;
  // Or part by part, each with one clause; a word ordering the parts in time ("and later raised …")
  // belongs to the line, not to a row. A part that says no word of its own (", by Thursday", ", now
  // 55,000 euros") speaks of what its neighbour does: it rests on one clause with that neighbour's words.
  return parts.size() > 1 && std::all_of(parts.begin(), parts.end(), [&](const std::vector<Token>& whole) {
           std::vector<Token> part = whole;
           while (!part.empty() && orders_parts(part.front())) part.erase(part.begin());
           if (!says_a_word(part)) {
             const auto at = static_cast<std::size_t>(&whole - parts.data());
             std::vector<Token> words;
             for (const Token& token : parts[at > 0 ? at - 1 : at + 1]) {
               if (token.kind != Kind::value && !orders_parts(token)) words.push_back(token);
             }
             part.insert(part.begin(), words.begin(), words.end());
           }
           return lines_up(part);
         });
}

}  // namespace lining
}  // namespace

bool in_rows_language(std::string_view line, std::span<const AlignableRow> rows) {
  using namespace lining;
  const Language language = lx::language_of(line);
  return std::any_of(rows.begin(), rows.end(), [&](const AlignableRow& row) {
    const auto written = sentence_languages(row.said);
    return std::find(written.begin(), written.end(), language) != written.end();
  });
}

Alignment align_line(std::string_view line, std::span<const AlignableRow> rows, const SameValue& same_value,
                     std::optional<UnboundAt>* unbound) {
  using namespace lining;
  const lx::Text read = lx::read_text(line);
  const std::vector<Token> tokens = tokens_of(read, true);
  Aligner aligner(rows, same_value);
  aligner.set_line(read, tokens);
  if (lines_up_with(tokens, aligner)) return Alignment::aligned;
  // "Dana asked whether …" may be the row's own words, not the question it tells.
  if (const auto literal = tokens_of(read, true, false); literal.size() != tokens.size() || !std::equal(
          literal.begin(), literal.end(), tokens.begin(), [](const Token& a, const Token& b) { return a.form == b.form; })) {
    if (lines_up_with(literal, aligner)) return Alignment::aligned;
  }
  // It would, were it not for a condition, a question, a denial or a measure it leaves out.
  aligner.set_governed(false);
  if (lines_up_with(tokens, aligner)) {
    if (unbound != nullptr) *unbound = aligner.unbound();
    return Alignment::unbound;
  }
  if (!rows.empty() && !in_rows_language(line, rows)) return Alignment::other_language;
  const bool unmatched = std::any_of(tokens.begin(), tokens.end(), [&](const Token& token) {
    return !token.auxiliary && !token.attribution && !aligner.found_anywhere(token);
  });
  return unmatched ? Alignment::unmatched_word : Alignment::out_of_order;
}

}  // namespace corvalune::discover
