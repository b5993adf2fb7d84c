#include "discover/answer/line_alignment.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "base/text.h"
#include "discover/answer/answer_language.h"
#include "discover/answer/number_reading.h"
#include "discover/answer/word_stems.h"
#include "discover/words/words.h"

namespace corvalune::discover {

namespace {
// Named apart: this file is compiled together with the other checks of its folder.
namespace lining {

using Words = std::span<const std::string_view>;
using Pairs = std::span<const std::pair<std::string_view, std::string_view>>;

// One language's words, as the alignment reads them.
struct WordTable {
  // Skipped on both sides: articles, pronouns that name nobody, prepositions of place, the copula and
  // the future's auxiliary ("will take" is "takes").
  Words function;
  // Skipped in a line: words about the telling and the material ("said", "the meeting", "currently").
  Words framing;
  // Words that change the fact: a line's must be matched, and a row's may not be passed over inside the
  // stretch the line lines up with (negation, modality, quantity, time words, "or", "if", "unless").
  Words binding;
  // Words that bind the fact of their whole clause wherever they stand in it, so a line resting on the
  // clause carries them: negation, condition, modality, quantity, and the verbs that report, intend,
  // refuse or deny what follows ("rejected the plan to ship", "refused to sign", "wants").
  Words governing;
  // Words opening a condition ("if the vendor signs"), read first in their clause wherever they stand.
  Words conditions;
  // Matched where a line has them, passed over in a row: tense and aspect, "already", "first", "later".
  Words marked;
  // A row's words for its speaker ("I", "we") and for the one it addresses ("you").
  Words speaker, addressed;
  // The auxiliaries of a passive, and its agent's marker ("the screenshots are taken by Me").
  Words passive;
  std::string_view agent;
  // Forms read as another: irregular verb forms, a time word's synonym.
  Pairs same;
  // Which stemmer its words go through; none for a language written without inflection.
  std::optional<StemLanguage> stems;
  // Words that join a value phrase ("55,000 euros", "the end of next month", "五张"), none a value alone.
  Words value_glue;
  // Words that join the parts of a line ("and", "but") and start a row's next clause after a comma.
  Words joins;
  // Words that order a line's parts in time, passed over at the start of a part ("and later raised …").
  Words sequence;
};

constexpr std::string_view kEnFunction[] = {
    "a",       "an",        "the",      "about",     "across",   "along",   "amid",
    "among",   "amongst",   "around",   "as",        "at",         "be",       "been",    "being",
    "am",      "is",        "are",      "was",       "were",       "because",  "behind",
    "beside",    "besides",  "between",     "do",       "does",    "did",
    "doing",   "during",    "even",     "for",       "further",  "he",      "her",
    "here",    "hers",      "herself",  "him",       "himself",    "his",      "how",     "however",
    "in",      "indeed",    "it",         "its",      "itself",  "near",
    "of",      "off",       "on",       "onto",      "out",        "own",     "per",
    "quite",   "rather",    "so",       "such",      "that",       "their",    "theirs",  "them",
    "themselves", "there",  "therefore", "these",    "they",       "this",     "those",   "though",
    "through", "throughout", "thus",    "to",        "too",        "toward",   "towards", "up",
    "upon",    "very",      "via",      "what",      "whatever",   "when",     "whenever", "where",
    "wherever", "whether",  "which",    "whichever", "who",        "whoever",  "whom",    "whose",
    "why",     "will",      "shall",    "going",     "with",       "and",      "but",     "while",
    "whereas", "although",  "just",     "let",       "oh",         "uh",       "um",      "yeah",
    "yes",     "ok",        "okay",     "ll",        "s",          "d",        "ve",      "re",
    "m",       "t",         "ah",       "hmm",       "she",        "got",      "get",     "gets"};
constexpr std::string_view kEnFraming[] = {
    "say",      "says",     "said",      "saying",   "mention",   "mentions",  "mentioned", "note",
    "notes",    "noted",    "state",     "states",   "stated",    "also",      "then",      "now",
    "current",  "currently", "meeting",  "meetings", "recording", "recordings", "transcript", "transcripts",
    "passage",  "passages", "line",      "lines",    "according", "due",       "deadline",  "finally",
    "meanwhile", "together"};
// The framing words that attribute what follows to whoever is named before them ("Priya says …").
constexpr std::string_view kSpeech[] = {"say",    "says",   "said",  "mention", "mentions", "mentioned",
                                        "note",   "notes",  "noted", "state",   "states",   "stated",
                                        "sagt",   "sagte",  "说",    "表示",    "提到"};
constexpr std::string_view kEnBinding[] = {
    "not",      "no",       "never",     "none",      "nothing",  "nobody",   "noone",   "neither",
    "nor",      "without",  "unless",    "if",        "or",       "either",   "only",    "both",
    "one",      "all",      "every",     "each",      "any",      "anybody",  "anyone",  "anything",
    "some",     "somebody", "someone",   "something", "several",  "few",      "fewer",   "many",
    "more",     "most",     "less",      "least",     "much",     "almost",   "enough",  "another",
    "other",    "others",   "except",    "instead",   "otherwise", "against", "may",     "might",
    "could",    "should",   "must",      "can",       "ought",    "would",    "perhaps", "maybe",
    "possibly", "probably", "likely",    "unlikely",  "after",    "afterwards", "before", "beforehand",
    "by",       "until",    "since",     "once",      "over",     "under",    "than",    "same",
    "whether",  "above",    "below",     "beneath",   "beyond",   "inside",   "outside", "into",
    "from",     "up_to",    "?"};
// The stems of the English words that bind their whole clause (the verbs through the stemmer).
constexpr std::string_view kEnGoverning[] = {
    "not",     "no",      "never",   "none",    "nothing",  "nobody",  "noone",   "neither", "nor",
    "without", "unless",  "if",      "whether", "only",     "all",     "every",   "each",    "both",
    "may",     "might",   "could",   "should",  "must",     "can",     "ought",   "would",   "perhaps",
    "maybe",   "possibly", "probably", "likely", "unlikely", "?",      "reject",  "refus",   "forget",
    "forgot",  "deni",    "deny",    "want",    "suggest",  "ask",     "propos",  "hope",    "doubt",
    "wonder",  "fail",    "tri",     "intend",  "offer",    "consid",  "plan",    "declin",  "postpon",
    "cancel",  "hesit",   "up_to"};
constexpr std::string_view kEnConditions[] = {"if", "unless"};
constexpr std::string_view kEnMarked[] = {"have", "having", "had",  "already", "yet",  "still",
                                          "again", "first", "later", "earlier", "soon", "ever"};
constexpr std::string_view kEnSpeaker[] = {"i", "me", "my", "mine", "myself", "we", "us", "our", "ours", "ourselves"};
constexpr std::string_view kEnAddressed[] = {"you", "your", "yours", "yourself", "yourselves"};
constexpr std::string_view kEnPassive[] = {"is", "are", "was", "were", "be", "been", "being", "get", "gets", "got"};
constexpr std::pair<std::string_view, std::string_view> kEnSame[] = {
    {"took", "take"},   {"taken", "take"},   {"made", "make"},   {"sent", "send"},     {"wrote", "write"},
    {"written", "write"}, {"gave", "give"},  {"given", "give"},  {"held", "hold"},     {"kept", "keep"},
    {"told", "tell"},   {"met", "meet"},     {"brought", "bring"}, {"bought", "buy"},  {"paid", "pay"},
    {"left", "leave"},  {"began", "begin"},  {"begun", "begin"}, {"chose", "choose"},  {"chosen", "choose"},
    {"spoke", "speak"}, {"spoken", "speak"}, {"saw", "see"},     {"seen", "see"},      {"found", "find"},
    {"went", "go"},     {"gone", "go"},      {"ran", "run"},     {"drove", "drive"},   {"driven", "drive"},
    {"within", "by"},   {"till", "until"},   {"has", "have"},    {"noone", "nobody"}};
// Past forms that do not end in "-ed"; a participle ("taken") is past only after "was" or "were".
constexpr std::string_view kEnPast[] = {"took", "made", "sent",  "wrote",  "gave",  "held",  "kept",
                                        "told", "met",  "brought", "bought", "paid", "began", "chose",
                                        "spoke", "saw", "found", "went",   "ran",   "drove", "did"};
// Verbs whose past is their present ("we set the budget"): past wherever they stand.
constexpr std::string_view kEnSameForm[] = {"set", "put", "cut", "let", "hit", "read", "cost", "quit", "spread"};
constexpr std::string_view kEnPastAuxiliaries[] = {"was", "were", "got"};
constexpr std::string_view kEnGlue[] = {
    "euro",   "euros",    "dollar", "dollars", "pound", "pounds", "percent", "cent",    "k",
    "thousand", "million", "billion", "hundred", "day",  "days",  "week",    "weeks",   "month",
    "months", "year",     "years",  "hour",    "hours", "minute", "minutes", "next",    "last",
    "this",   "end",      "of",     "am",      "pm",     "in"};
constexpr std::string_view kEnJoins[] = {"and", "but", "while", "whereas", "so"};
constexpr std::string_view kEnSequence[] = {"then", "later", "first", "finally", "afterwards", "now", "since"};

constexpr std::string_view kDeFunction[] = {
    "der",   "die",   "das",   "den",    "dem",    "des",    "ein",    "eine",   "einen",  "einem",
    "einer", "eines", "und",   "aber",   "sowie",  "zu",     "zum",    "zur",    "im",     "in",
    "am",    "an",    "auf",   "aus",    "bei",    "beim",   "mit",    "von",    "vom",    "für",
    "um",    "als",   "wie",    "dass",   "daß",    "er",     "sie",    "es",     "ihm",
    "ihn",   "ihr",   "ihre",  "ihnen",  "sein",   "seine",  "seinen", "man",    "sich",   "ist",
    "sind",  "war",   "waren", "bin",    "bist",   "sei",    "wird",   "werden", "wirst",  "werde",
    "wurde", "wurden", "worden", "geworden", "gewesen", "so",  "da",     "dort",   "hier",   "denn",
    "doch",  "ja",    "also",  "dies",   "diese",  "dieser", "dieses", "diesem", "diesen", "welche",
    "welcher", "welches", "was", "wer",  "wo"};
constexpr std::string_view kDeFraming[] = {"sagt",  "sagte",     "gesagt", "sagen",   "auch",    "dann",
                                           "jetzt", "aktuell",   "derzeit", "laut",   "erwähnt", "besprechung",
                                           "meeting", "sitzung", "fällig",  "frist"};
constexpr std::string_view kDeBinding[] = {
    "nicht",  "kein",   "keine",   "keinen",  "keinem", "keiner",   "nie",     "niemals", "niemand", "nichts",
    "weder",  "noch",   "ohne",    "außer",   "wenn",   "falls",    "oder",    "nur",     "beide",   "beiden",
    "alle",   "allen",  "jede",    "jeder",   "jedes",  "einige",   "mehr",    "weniger", "viele",   "wenige",
    "kann",   "könnte", "können",  "muss",    "müssen", "soll",     "sollte",  "sollen",  "darf",    "dürfen",
    "möchte", "mag",    "vielleicht", "wahrscheinlich", "vor", "nach", "bis",    "seit",    "bevor",   "nachdem",
    "spätestens", "innerhalb", "außerhalb", "über", "unter", "oberhalb", "unterhalb", "ob", "?"};
constexpr std::string_view kDeGoverning[] = {
    "nicht",  "kein",    "keine",  "keinen", "keinem", "keiner",  "nie",        "niemals", "niemand",
    "nichts", "weder",   "ohne",   "wenn",   "falls",  "ob",      "nur",        "alle",    "allen",
    "jede",   "jeder",   "jedes",  "kann",   "könnte", "können",  "muss",       "müssen",  "soll",
    "sollte", "sollen",  "darf",   "dürfen", "möchte", "mag",     "vielleicht", "wahrscheinlich",
    "?",      "will",    "wollen", "wollte", "lehnt",  "lehnte",  "abgelehnt",  "weigert", "weigerte",
    "vergass", "vergessen", "bestreitet", "bestritt", "bestritten", "leugnet", "fragt", "fragte",
    "schlagt", "schlug",  "vorgeschlagen"};
constexpr std::string_view kDeConditions[] = {"wenn", "falls"};
constexpr std::string_view kDeMarked[] = {"hat",    "habe",   "haben", "hast",   "hatte", "hatten",
                                          "schon",  "bereits", "zuerst", "später", "erst",  "wieder"};
constexpr std::string_view kDeSpeaker[] = {"ich",  "mich",  "mir",   "mein",   "meine",    "meinen",  "meinem",
                                           "meiner", "wir", "uns",   "unser",  "unsere",   "unseren", "unserem"};
constexpr std::string_view kDeAddressed[] = {"du", "dich", "dir", "dein", "deine", "deinen", "deinem", "euch"};
constexpr std::pair<std::string_view, std::string_view> kDeSame[] = {{"innerhalb", "bis"}, {"spätestens", "bis"}};
constexpr std::string_view kDeGlue[] = {"euro",   "dollar",  "prozent", "tag",     "tage",   "tagen",
                                        "woche",  "wochen",  "monat",   "monate",  "monaten", "jahr",
                                        "jahre",  "uhr",     "nächste", "nächsten", "nächster", "letzte",
                                        "letzten", "ende",   "tausend", "millionen"};
constexpr std::string_view kDeFuture[] = {"wird", "werden", "wirst", "werde", "werdet"};
constexpr std::string_view kDeJoins[] = {"und", "aber", "während", "sondern"};
constexpr std::string_view kDeSequence[] = {"dann", "später", "zuerst", "schließlich", "danach", "jetzt"};

constexpr std::string_view kZhFunction[] = {"的", "是", "在", "把", "将", "会", "将会", "和",  "与",
                                            "及", "以及", "并", "并且", "而", "就", "这", "那", "这个", "那个",
                                            "个", "他", "她", "它", "他们", "她们", "它们", "对", "由", "给",
                                            "于", "着", "地", "得", "吧", "呢", "啊", "被", "要"};
constexpr std::string_view kZhFraming[] = {"说", "表示", "提到", "也", "然后", "现在", "目前", "会议", "会上", "当前"};
constexpr std::string_view kZhBinding[] = {"不",   "没",   "没有", "未",   "别",   "无",   "非",   "不是", "不会",
                                           "都",   "只",   "仅",   "仅仅", "或",   "或者", "还是", "如果", "要是",
                                           "除非", "任何", "所有", "每",   "每个", "一些", "有些", "更",   "最",
                                           "可能", "也许", "应该", "必须", "可以", "能",   "前",   "后",   "直到",
                                           "自从", "以内", "之内", "内",   "是否", "吗",   "?",    "低于", "高于",
                                           "超过", "不到", "以上", "以下", "之外", "以外", "从",   "假如"};
constexpr std::string_view kZhGoverning[] = {"不",   "没",   "没有", "未",   "别",   "无",   "非",   "不是", "不会",
                                             "只",   "仅",   "仅仅", "如果", "要是", "除非", "假如", "可能", "也许",
                                             "应该", "必须", "可以", "能",   "是否", "吗",   "?",    "拒绝", "否认",
                                             "忘记", "忘了", "想",   "建议", "问",   "打算", "计划"};
constexpr std::string_view kZhConditions[] = {"如果", "要是", "除非", "假如"};
constexpr std::string_view kZhMarked[] = {"了", "已经", "已", "先", "首先", "后来", "曾", "曾经", "过", "再", "又"};
constexpr std::string_view kZhSpeaker[] = {"我", "我们", "咱们"};
constexpr std::string_view kZhAddressed[] = {"你", "您", "你们"};
constexpr std::pair<std::string_view, std::string_view> kZhSame[] = {
    {"之前", "前"}, {"以前", "前"}, {"之后", "后"}, {"以后", "后"}, {"没", "没有"}, {"以内", "内"}, {"之内", "内"}};
constexpr std::string_view kZhGlue[] = {"年", "月", "日", "号", "天", "周",   "星期", "礼拜", "万", "千",
                                        "百", "十", "张", "个", "次", "元",   "欧元", "美元", "点", "一",
                                        "二", "两", "三", "四", "五", "六",   "七",   "八",   "九", "下",
                                        "上", "本", "这", "明", "今", "下周", "本周", "月底"};
constexpr std::string_view kZhJoins[] = {"但", "但是", "而且"};
constexpr std::string_view kZhSequence[] = {"然后", "后来", "首先", "最后", "接着"};

const WordTable kEnglish{kEnFunction, kEnFraming,  kEnBinding, kEnGoverning,         kEnConditions,
                         kEnMarked,   kEnSpeaker,  kEnAddressed, kEnPassive,         "by",
                         kEnSame,     StemLanguage::english, kEnGlue, kEnJoins,      kEnSequence};
const WordTable kGerman{kDeFunction, kDeFraming, kDeBinding, kDeGoverning,        kDeConditions,
                        kDeMarked,   kDeSpeaker, kDeAddressed, {},                {},
                        kDeSame,     StemLanguage::german, kDeGlue, kDeJoins,     kDeSequence};
const WordTable kChinese{kZhFunction, kZhFraming, kZhBinding,   kZhGoverning, kZhConditions,
                         kZhMarked,   kZhSpeaker, kZhAddressed, {},           {},
                         kZhSame,     std::nullopt, kZhGlue,    kZhJoins,     kZhSequence};

enum class Language { english, german, chinese };

bool in(Words words, std::string_view word) { return std::find(words.begin(), words.end(), word) != words.end(); }

std::string_view same_as(Pairs pairs, std::string_view word) {
  const auto found =
      std::find_if(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == word; });
  return found == pairs.end() ? word : found->second;
}

UScriptCode script_of(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status);
}

bool is_han(std::string_view word) {
  const std::u32string scalars = base::decode_utf8(word);
  return std::any_of(scalars.begin(), scalars.end(), [](char32_t c) { return script_of(c) == USCRIPT_HAN; });
}

// The language a text is written in, as far as the word tables go: Chinese when most of its letters are
// Han, German when its function words say so, otherwise English.
Language language_of(std::string_view text) {
  std::size_t han = 0, latin = 0;
  for (const char32_t c : base::decode_utf8(text)) {
    if (u_isalpha(static_cast<UChar32>(c)) == 0) continue;
    const UScriptCode script = script_of(c);
    han += script == USCRIPT_HAN;
    latin += script == USCRIPT_LATIN;
  }
  if (han > latin) return Language::chinese;
  return stop_word_language(text, false) == std::optional<std::string>("German") ? Language::german
                                                                                 : Language::english;
}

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

std::string stem_of(const WordTable& table, const std::string& word) {
  return table.stems ? word_stem(word, *table.stems) : word;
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
  std::size_t word = 0;      // the raw word it was read from
};

// One word of a text as ICU cuts it, and what stands between it and the one before.
struct RawWord {
  std::string_view text;
  std::string lower;
  bool clause_break = false;  // a full stop, semicolon, colon, question or exclamation mark before it
  bool comma = false;
  bool question = false;  // its sentence ends in a question mark
};

std::vector<RawWord> raw_words(std::string_view text) {
  std::vector<RawWord> out;
  std::size_t previous = 0;
  for (const auto& [start, end] : source_validation::word_ranges(text)) {
    const std::string_view gap = text.substr(previous, start - previous);
    RawWord word{text.substr(start, end - start), base::lower_case(text.substr(start, end - start))};
    for (std::string_view mark : {".", ";", ":", "!", "?", "\u3002", "\uFF1B", "\uFF1A", "\uFF01", "\uFF1F"})
      word.clause_break |= gap.find(mark) != std::string_view::npos;
    for (std::string_view mark : {",", "\uFF0C", "\u3001"}) word.comma |= gap.find(mark) != std::string_view::npos;
    out.push_back(std::move(word));
    previous = end;
  }
  // A question binds every clause of its sentence: mark each word of a sentence whose end is a "?".
  const auto asks = [&](std::string_view gap) {
    return gap.find('?') != std::string_view::npos || gap.find("\uFF1F") != std::string_view::npos;
  };
  for (std::size_t begin = 0; begin < out.size();) {
    std::size_t end = begin + 1;
    while (end < out.size() && !out[end].clause_break) ++end;
    const std::string_view last = out[end - 1].text;
    const auto after = static_cast<std::size_t>(last.data() - text.data()) + last.size();
    const std::size_t until =
        end < out.size() ? static_cast<std::size_t>(out[end].text.data() - text.data()) : text.size();
    if (asks(text.substr(after, until - after)))
      for (std::size_t w = begin; w < end; ++w) out[w].question = true;
    begin = end;
  }
  return out;
}

const WordTable& table_for(const RawWord& word, Language text_language) {
  if (is_han(word.text)) return kChinese;
  return text_language == Language::german ? kGerman : kEnglish;
}

// How many words from `at` tell a question: "wants to know whether", "asked if", "fragt ob", "想知道"; 0
// when none does.
std::size_t question_frame(std::span<const RawWord> words, std::size_t at) {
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
std::vector<Token> tokens_of(std::string_view text, bool line) {
  const std::vector<RawWord> words = raw_words(text);
  // Each sentence in its own language: a row may say a thing twice, in two languages.
  std::vector<Language> language(words.size(), Language::english);
  for (std::size_t begin = 0; begin < words.size();) {
    std::size_t end = begin + 1;
    while (end < words.size() && !words[end].clause_break) ++end;
    const auto from = static_cast<std::size_t>(words[begin].text.data() - text.data());
    const auto to = static_cast<std::size_t>(words[end - 1].text.data() - text.data()) + words[end - 1].text.size();
    std::fill(language.begin() + static_cast<std::ptrdiff_t>(begin), language.begin() + static_cast<std::ptrdiff_t>(end),
              language_of(text.substr(from, to - from)));
    begin = end;
  }
  std::vector<Token> out;
  std::size_t group = 0;
  // The tense a passive's auxiliary gives the participle after it.
  enum class Tense { none, participle, past } after_auxiliary = Tense::none;
  constexpr std::array<std::string_view, 8> kTrailingGlue{"of", "the", "in", "end", "next", "last", "this", "ende"};
  // German puts the verb after "wird" at the end ("Ich werde die Screenshots bis Freitag machen"): it is
  // read where the auxiliary stands, as in "Ich mache die Screenshots bis Freitag".
  std::optional<std::size_t> bracket;
  const auto close_bracket = [&] {
    if (bracket && out.size() > *bracket + 1 && out.back().content && out.back().group == out[*bracket].group)
      std::rotate(out.begin() + static_cast<std::ptrdiff_t>(*bracket), out.end() - 1, out.end());
    bracket.reset();
  };
  // Each token knows the word it was read from: stamped at the top of the step after the one that read it.
  std::size_t stamped = 0, read_from = 0;
  const auto stamp = [&](std::size_t next) {
    for (; stamped < out.size(); ++stamped) out[stamped].word = read_from;
    read_from = next;
  };
  std::optional<std::size_t> asked_group, reported_group;
  for (std::size_t i = 0; i < words.size();) {
    stamp(i);
    const RawWord& word = words[i];
    const WordTable& table = table_for(word, language[i]);
    const std::size_t before = group;
    if (i > 0 && (word.clause_break || (word.comma && (line || in(table.joins, word.lower))))) ++group;
    if (line && in(table.joins, word.lower)) ++group;
    if (group != before) close_bracket();
    // A question binds each clause of its sentence, read as a "?" at the clause's start.
    if (word.question && asked_group != group) {
      out.push_back({Kind::word, "?", false, true, false, false, group, "?", false});
      asked_group = group;
    }
    // A line telling a question ("wants to know whether", "asks if", "fragt, ob"): its question mark,
    // and the names before it are who asked.
    if (const std::size_t frame = line ? question_frame(words, i) : 0; frame > 0) {
      for (auto at = out.rbegin(); at != out.rend() && at->group == group && at->kind == Kind::word && at->content;
           ++at)
        at->attribution = true;
      out.push_back({Kind::word, "?", false, true, false, false, group, "?", false});
      asked_group = group;
      i += frame;
      continue;
    }
    // "This year the budget is …" places the line in the year its rows were said, as "now" places it in
    // their day: framing, not a word of theirs.
    if (line && (word.lower == "this" || word.lower == "dieses") && i + 1 < words.size() &&
        (words[i + 1].lower == "year" || words[i + 1].lower == "jahr") && !words[i + 1].clause_break) {
      i += 2;
      continue;
    }
    if (line && word.lower == "今年") {
      ++i;
      continue;
    }
    // "up to five": a ceiling, not the number.
    if (&table == &kEnglish && word.lower == "up" && i + 1 < words.size() && words[i + 1].lower == "to" &&
        !words[i + 1].clause_break) {
      out.push_back({Kind::word, "up_to", false, true, false, false, group, "up_to", false});
      i += 2;
      continue;
    }
    if (&table == &kGerman && in(kDeFuture, word.lower)) bracket = out.size();
    // A value phrase: value words and the glue between them, no sentence break inside.
    std::size_t end = i;
    while (end < words.size() && (end == i || !words[end].clause_break)) {
      const bool glue = in(table_for(words[end], language[end]).value_glue, words[end].lower) ||
                        (end > i && words[end].lower == "the");
      if (!glue && !states_value(words[end].text, words[end].lower)) break;
      ++end;
    }
    std::size_t last = end;
    while (last > i && !states_value(words[last - 1].text, words[last - 1].lower) &&
           in(kTrailingGlue, words[last - 1].lower))
      --last;
    if (i < last) {
      const auto offset = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - text.data()); };
      const std::size_t from = offset(words[i].text);
      const std::size_t to = offset(words[last - 1].text) + words[last - 1].text.size();
      const std::string_view phrase = text.substr(from, to - from);
      if (states_any(phrase)) {
        out.push_back({Kind::value, std::string(phrase), false, false, false, false, group, {}, false});
        after_auxiliary = Tense::none;
        i = last;
        continue;
      }
    }
    ++i;
    std::string lower = word.lower;
    // "don't", "won't", "can't": the word, then its "not".
    bool negated = false;
    for (std::string_view ending : {"n't", "n\u2019t"}) {
      if (lower.ends_with(ending)) {
        lower.resize(lower.size() - ending.size());
        if (lower == "wo") lower = "will";
        if (lower == "ca") lower = "can";
        negated = true;
      }
    }
    if (lower == "cannot") {
      lower = "can";
      negated = true;
    }
    const auto push_not = [&] {
      if (negated) out.push_back({Kind::word, "not", false, true, false, false, group, {}, false});
    };
    if (in(table.speaker, lower)) {
      constexpr std::array<std::string_view, 8> kPlural{"we", "us", "our", "ours", "ourselves", "wir", "uns", "我们"};
      const bool plural = in(kPlural, lower) || lower.starts_with("unser");
      out.push_back({line ? Kind::word : Kind::speaker, plural ? "we" : "me", false, false, false, false, group, {}, false});
      continue;
    }
    if (in(table.addressed, lower)) {
      out.push_back({line ? Kind::word : Kind::addressed, "you", false, false, false, false, group, {}, false});
      continue;
    }
    // "did we order …": the verb after "did" is in the past.
    if (&table == &kEnglish && lower == "did") {
      after_auxiliary = Tense::past;
      push_not();
      continue;
    }
    if (line && in(table.passive, lower)) {
      out.push_back({Kind::word, lower, false, false, true, false, group, {}, false});
      after_auxiliary = in(kEnPastAuxiliaries, lower) ? Tense::past : Tense::participle;
      push_not();
      continue;
    }
    // "Me said he would take …" reports "I will take …": the "would" of reported speech is its "will".
    const bool reported_will = line && reported_group == group && (lower == "would" || lower == "würde");
    if (in(table.function, lower) || (line && in(table.framing, lower)) || reported_will) {
      // "Priya says …": the names before it are who said the row, not a word of it.
      if (line && in(kSpeech, lower)) {
        reported_group = group;
        for (auto at = out.rbegin(); at != out.rend() && at->group == group && at->kind == Kind::word && at->content;
             ++at)
          at->attribution = true;
      }
      push_not();
      continue;
    }
    const std::string form(same_as(table.same, lower));
    if (in(table.binding, lower) || in(table.binding, form)) {
      out.push_back({Kind::word, form, false, true, false, false, group, {}, false});
    } else if (in(table.marked, lower) || in(table.marked, form)) {
      out.push_back({Kind::word, form, false, false, false, false, group, {}, false});
    } else {
      bool past = &table == &kEnglish && ((lower.size() > 4 && lower.ends_with("ed")) || in(kEnPast, lower));
      if (after_auxiliary != Tense::none) past = after_auxiliary == Tense::past;
      after_auxiliary = Tense::none;
      out.push_back({Kind::word, stem_of(table, form), true, false, false, past || in(kEnSameForm, lower), group,
                     lower, false});
    }
    push_not();
  }
  close_bracket();
  stamp(words.size());
  for (std::size_t t = 0; t < out.size(); ++t) {
    Token& token = out[t];
    if (token.kind != Kind::word || token.word >= words.size()) continue;
    const WordTable& table = table_for(words[token.word], language[token.word]);
    token.governing = in(table.governing, token.form) || in(table.governing, token.raw);
    token.condition = in(table.conditions, token.form) || in(table.conditions, token.raw);
    token.comma = words[token.word].comma && (t == 0 || out[t - 1].word != token.word);
  }
  // "on Thursday, not Tuesday": a "not" before a value sets that value aside; it denies nothing else.
  for (std::size_t t = 0; t + 1 < out.size(); ++t) {
    if (!out[t].governing || (out[t].form != "not" && out[t].form != "nicht" && out[t].form != "不是")) continue;
    std::size_t next = t + 1;
    while (next < out.size() && out[next].binding && out[next].kind == Kind::word && !out[next].governing) ++next;
    if (next < out.size() && out[next].kind == Kind::value && out[next].group == out[t].group) out[t].governing = false;
  }
  conditions_first(out, line);
  return out;
}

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
      const Language language = language_of(sentence);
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
// taken the screenshots by Friday", "the budget was set at 40,000 euros" as "set the budget 40,000 euros".
// None when the tokens hold no passive.
std::optional<std::vector<Token>> active_order(const std::vector<Token>& tokens) {
  for (std::size_t a = 0; a < tokens.size(); ++a) {
    if (!tokens[a].auxiliary) continue;
    std::size_t verb = a + 1;
    while (verb < tokens.size() && !tokens[verb].content && tokens[verb].kind == Kind::word &&
           !tokens[verb].auxiliary)
      ++verb;
    if (verb >= tokens.size() || !tokens[verb].content) continue;
    std::size_t rest = verb + 1;
    std::vector<Token> agent;
    if (rest + 1 < tokens.size() && tokens[rest].form == kEnglish.agent && tokens[rest + 1].kind == Kind::word &&
        !tokens[rest + 1].binding) {
      for (rest += 1; rest < tokens.size() && tokens[rest].kind == Kind::word && !tokens[rest].binding &&
                      !tokens[rest].auxiliary;
           ++rest)
        agent.push_back(tokens[rest]);
    }
    std::vector<Token> out(agent);
    out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(a) + 1,
               tokens.begin() + static_cast<std::ptrdiff_t>(verb) + 1);
    out.insert(out.end(), tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(a));
    out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(rest), tokens.end());
    std::erase_if(out, [](const Token& t) { return t.auxiliary; });
    return out;
  }
  return std::nullopt;
}

std::vector<Token> without_auxiliaries(std::vector<Token> tokens) {
  std::erase_if(tokens, [](const Token& t) { return t.auxiliary; });
  return tokens;
}

struct RowTokens {
  std::vector<Token> tokens;
  const AlignableRow* row = nullptr;
  std::size_t index = 0;
};

class Aligner {
 public:
  Aligner(std::span<const AlignableRow> rows, const SameValue& same_value) : same_value_(same_value) {
    for (std::size_t r = 0; r < rows.size(); ++r) rows_.push_back({tokens_of(rows[r].said, false), &rows[r], r});
  }

  // Whether the line must carry what binds the clause it rests on (at first it must); the rows are
  // broken up once for both readings.
  void set_governed(bool governed) { governed_ = governed; }

  bool lines_up_anywhere(std::span<const Token> line) const {
    return std::any_of(rows_.begin(), rows_.end(), [&](const RowTokens& row) { return lines_up(line, row); });
  }

  bool found_anywhere(const Token& line) const {
    return std::any_of(rows_.begin(), rows_.end(), [&](const RowTokens& row) {
      return std::any_of(row.tokens.begin(), row.tokens.end(),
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

  // The line's tokens, in order, within one clause of `row`, passing over none of its binding words
  // between the first and the last it matches. Each token takes the first match left: a subsequence test,
  // linear in the clause.
  bool lines_up(std::span<const Token> line, const RowTokens& row) const {
    if (line.empty()) return true;
    const auto& tokens = row.tokens;
    for (std::size_t begin = 0; begin < tokens.size();) {
      std::size_t end = begin;
      while (end < tokens.size() && tokens[end].group == tokens[begin].group) ++end;
      if (lines_up_in(line, row, begin, end)) return true;
      begin = end;
    }
    return false;
  }

  bool lines_up_in(std::span<const Token> line, const RowTokens& row, std::size_t begin, std::size_t end) const {
    const auto& tokens = row.tokens;
    std::vector<bool> used(end - begin, false);
    std::optional<std::size_t> first, last;
    std::size_t at = begin;
    for (const Token& word : line) {
      if (word.attribution) {
        const auto& speaker = row.row->speaker;
        if (std::find(speaker.begin(), speaker.end(), word.raw) == speaker.end()) return false;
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
    for (std::size_t k = *first; k <= *last; ++k) {
      if (tokens[k].binding && !used[k - begin]) return false;
    }
    // What binds the clause's fact (a condition, a question, a denial, "rejected", "up to") is carried by
    // the line wherever it stands in the clause.
    for (std::size_t k = begin; k < end && governed_; ++k) {
      if (tokens[k].governing && !used[k - begin]) return false;
    }
    return true;
  }

  const SameValue& same_value_;
  bool governed_ = true;
  std::vector<RowTokens> rows_;
};

// Whether a part of a line says a word of its own: a content word, a name or a person.
bool says_a_word(std::span<const Token> part) {
  return std::any_of(part.begin(), part.end(), [](const Token& token) {
    return (token.kind == Kind::word && token.content) || token.kind == Kind::speaker || token.kind == Kind::addressed ||
           (token.kind == Kind::word && (token.form == "me" || token.form == "we" || token.form == "you"));
  });
}

bool orders_parts(const Token& token) {
  return token.kind == Kind::word &&
         (in(kEnSequence, token.form) || in(kDeSequence, token.form) || in(kZhSequence, token.form));
}

// Whether the line's tokens line up with the aligner's rows: the whole line with one clause (as written,
// or its passives read in the active order), or part by part, each with one clause.
bool lines_up_with(const std::vector<Token>& tokens, const Aligner& aligner) {
  // A stretch of the line lines up as written, or read in the active order.
  const auto lines_up = [&](const std::vector<Token>& stretch) {
    if (aligner.lines_up_anywhere(without_auxiliaries(stretch))) return true;
    const auto active = active_order(stretch);
    return active && aligner.lines_up_anywhere(*active);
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
  const Language language = language_of(line);
  return std::any_of(rows.begin(), rows.end(), [&](const AlignableRow& row) {
    const auto written = sentence_languages(row.said);
    return std::find(written.begin(), written.end(), language) != written.end();
  });
}

Alignment align_line(std::string_view line, std::span<const AlignableRow> rows, const SameValue& same_value) {
  using namespace lining;
  const std::vector<Token> tokens = tokens_of(line, true);
  Aligner aligner(rows, same_value);
  if (lines_up_with(tokens, aligner)) return Alignment::aligned;
  // It would, were it not for a condition, a question, a denial or a measure it leaves out.
  aligner.set_governed(false);
  if (lines_up_with(tokens, aligner)) return Alignment::unbound;
  if (!rows.empty() && !in_rows_language(line, rows)) return Alignment::other_language;
  const bool unmatched = std::any_of(tokens.begin(), tokens.end(), [&](const Token& token) {
    return !token.auxiliary && !token.attribution && !aligner.found_anywhere(token);
  });
  return unmatched ? Alignment::unmatched_word : Alignment::out_of_order;
}

}  // namespace corvalune::discover
