/*
 * Turns a meeting transcript, given as plain text or as parsed JSON, into segments in reading
 * order with a speaker and millisecond times. Plain text is first searched for "[start - end]"
 * ranges and, unless more than one segment comes out, read again line by line by a small state
 * machine. JSON is searched for an array of segment objects, with its longest text field read as
 * plain text when that yields nothing. Both routes gather raw segments whose times and speaker may
 * be absent, and finish_segments then settles them so that no segment overlaps the one before.
 */
#include "transcript_import/transcript.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include <unicode/uchar.h>

#include "base/date_time.h"
#include "base/text.h"

namespace corvalune::transcript_import {
namespace {

// Times beyond this are not meeting times; keeping them out leaves room for the synthetic ends.
constexpr double kLargestMillis = 1e15;
// Compared with the two texts' lengths added together, in Unicode scalars. The joining space is
// not counted, so a joined text reaches 600 at most; a single longer text is still kept whole.
constexpr std::size_t kJoinLimit = 599;
constexpr std::int64_t kMergeGapMs = 1500;

// In this and the next three lists the order is the order of preference: the lookups go from left
// to right and stop at the first usable key.
constexpr std::array kTextKeys = {"text", "raw_text", "transcript", "content", "sentence"};
constexpr std::array kSpeakerKeys = {"speaker_name", "speaker", "speakerName", "speaker_label", "name"};
constexpr std::array kStartKeys = {"start_time", "start",           "startTime",      "start_ms", "startMs",
                                   "start_timestamp", "startTimestamp", "timestamp", "offset",   "begin"};
constexpr std::array kEndKeys = {"end_time", "end", "endTime", "end_ms", "endMs", "end_timestamp", "endTimestamp"};
constexpr std::array kArrayMembers = {"sentences", "transcript", "segments", "utterances",
                                      "results",   "items",      "paragraphs", "data"};
constexpr std::array kLongTextKeys = {"text", "body", "notes", "content", "raw_text", "sentence", "transcript"};

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<const char*, N>& names) {
  return std::any_of(names.begin(), names.end(), [&](const char* candidate) { return name == candidate; });
}

// Trims both ends, then uses the place where the trimmed view begins to cut only the left of the
// original. This relies on the trimmed view pointing into the same text, so blank text is returned
// early.
std::string_view trim_left(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return trimmed;
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// True for empty text, so callers that need at least one digit test for that themselves.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return base::is_ascii_digit(c); });
}

// --- text helpers ---

// Every word begins with an ASCII digit or a letter that is not lower case.
bool capitalised_words(std::string_view name) {
  std::size_t at = 0;
  while (at < name.size()) {
    std::size_t end = name.find(' ', at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view word = name.substr(at, end - at);
    if (!word.empty()) {
      if (base::is_ascii_digit(word[0])) {
        // fine
      } else {
        // Four bytes are enough for the longest UTF-8 sequence, so the first character is decoded
        // whole.
        const std::u32string first = base::decode_utf8(word.substr(0, std::min<std::size_t>(4, word.size())));
        if (first.empty()) return false;
        const auto c = static_cast<UChar32>(first[0]);
        // Letters without case, such as Chinese ones, pass, because only lower case is refused. A
        // word that opens with punctuation fails.
        if (!u_isUAlphabetic(c) || u_isULowercase(c)) return false;
      }
    }
    at = end + 1;
  }
  return true;
}

// The views point into the given text, which must outlive them. Blank lines are kept as empty
// entries because the line reader ends a segment at them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (true) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(base::trim(line));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

// --- first pass: "[start - end] Speaker: text" ---

struct Marker {
  // Times are in milliseconds; open and close are the byte positions of the brackets in the line,
  // from which the text between two markers is cut.
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::size_t open = 0;
  std::size_t close = 0;
};

std::vector<Marker> range_markers(std::string_view line) {
  std::vector<Marker> markers;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = line.find('[', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view inside = line.substr(open + 1, close - open - 1);
    // The dash needs a space on both sides. A bracket that does not hold two clocks, such as
    // "[laughs]", makes no marker and stays in the surrounding text.
    const std::size_t dash = inside.find(" - ");
    if (dash != std::string_view::npos) {
      auto start = parse_clock(inside.substr(0, dash));
      auto end = parse_clock(inside.substr(dash + 3));
      if (start && end) markers.push_back({*start, *end, open, close});
    }
    at = close + 1;
  }
  return markers;
}

// One line may hold several markers, and each owns the text up to the next one or the line's end.
// Text before a line's first marker, and lines with no marker, add nothing.
std::vector<RawSegment> range_segments(const std::vector<std::string_view>& lines) {
  std::vector<RawSegment> segments;
  for (std::string_view line : lines) {
    const std::vector<Marker> markers = range_markers(line);
    for (std::size_t i = 0; i < markers.size(); ++i) {
      const std::size_t from = markers[i].close + 1;
      const std::size_t to = i + 1 < markers.size() ? markers[i + 1].open : line.size();
      const std::string_view region = base::trim(line.substr(from, to - from));
      std::optional<std::string> speaker;
      std::string_view body = region;
      if (const std::size_t colon = region.find(':'); colon != std::string_view::npos) {
        auto name = clean_speaker(region.substr(0, colon));
        // The colon splits off a speaker only if the name is acceptable and something follows. In
        // "[0:05 - 0:09] 10:30 works" the name would be "10", which clean_speaker refuses, so
        // "10:30 works" stays whole as the text.
        if (name && !base::is_blank(region.substr(colon + 1))) {
          speaker = std::move(name);
          body = region.substr(colon + 1);
        }
      }
      std::string text = base::collapse_white_space(body);
      if (text.empty()) continue;
      segments.push_back({markers[i].start, markers[i].end, std::move(text), std::move(speaker)});
    }
  }
  return segments;
}

// --- second pass: speaker and time lines ---

class SpeakerTimeParser {
 public:
  void read(std::string_view line) {
    // A blank line ends the open segment but keeps the speaker and any waiting time for the next
    // one.
    if (line.empty()) return flush();
    // Each of these changes the state only when it matches, so a failed try leaves everything as
    // it was for the next.
    if (header_line(line) || time_line(line) || timed_speaker_line(line)) return;
    std::string_view rest = line;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close != std::string_view::npos) {
        if (auto time = parse_clock(line.substr(1, close - 1))) {
          start_ = time;
          rest = trim_left(line.substr(close + 1));
        }
      }
    }
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      auto name = clean_speaker(rest.substr(0, colon));
      const std::string_view said = rest.substr(colon + 1);
      // Here the name must also be capitalised, unlike in the range pass, because no time marks
      // the line as speech: "Ann: hello" opens a segment while "we agreed: go on" remains ordinary
      // text.
      if (name && !base::is_blank(said) && capitalised_words(*name)) {
        flush();
        pending_ = RawSegment{start_, std::nullopt, base::collapse_white_space(said), name};
        speaker_ = std::move(name);
        // A time belongs to one segment only; left set, it would also be given to the next one.
        start_.reset();
        return;
      }
    }
    std::string text = base::collapse_white_space(rest);
    if (text.empty()) return;
    // A plain line continues the open segment while the limit allows. Past it, the line opens a
    // new segment under the same speaker, so a long speech becomes several segments.
    if (pending_ && base::scalar_count(pending_->text) + base::scalar_count(text) <= kJoinLimit) {
      pending_->text += ' ';
      pending_->text += text;
      return;
    }
    flush();
    pending_ = RawSegment{start_, std::nullopt, std::move(text), speaker_};
    start_.reset();
  }

  // Must be called after the last line, or the segment still open would be lost. It moves the
  // result out, so the reader is spent afterwards.
  std::vector<RawSegment> finish() {
    flush();
    return std::move(segments_);
  }

 private:
  void flush() {
    if (pending_) segments_.push_back(std::move(*pending_));
    pending_.reset();
  }

  // "Name<tab>0:05" or "Name  0:05".
  bool header_line(std::string_view line) {
    std::size_t cut = line.find('\t');
    std::size_t skip = 1;
    if (cut == std::string_view::npos) {
      // Without a tab the last double space is the cut, so wider gaps earlier in the line stay
      // with the name, where clean_speaker collapses them.
      cut = line.rfind("  ");
      skip = 2;
    }
    if (cut == std::string_view::npos) return false;
    auto time = parse_clock(base::trim(line.substr(cut + skip)));
    if (!time) return false;
    flush();
    // A name that clean_speaker refuses leaves no current speaker, so the lines below are not
    // credited to the previous one.
    speaker_ = clean_speaker(line.substr(0, cut));
    start_ = time;
    return true;
  }

  // "0:05", "(0:05)" or "[0:05]" alone.
  bool time_line(std::string_view line) {
    std::string_view inside = line;
    if (line.size() > 1 && ((line.front() == '(' && line.back() == ')') || (line.front() == '[' && line.back() == ']')))
      inside = line.substr(1, line.size() - 2);
    auto time = parse_clock(inside);
    if (!time) return false;
    // The open segment is closed first, since the time applies to the text that follows it. The
    // speaker carries on.
    flush();
    start_ = time;
    return true;
  }

  // "Name (0:05): text", a segment of its own.
  bool timed_speaker_line(std::string_view line) {
    const std::size_t open = line.find('(');
    if (open == std::string_view::npos) return false;
    const std::size_t close = line.find(')', open + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view after = trim_left(line.substr(close + 1));
    if (after.empty() || after.front() != ':') return false;
    const std::string_view said = after.substr(1);
    if (base::is_blank(said)) return false;
    // Time and name are both checked before flush, so a line like "Budget (draft): later" falls
    // through with the open segment untouched.
    auto time = parse_clock(line.substr(open + 1, close - open - 1));
    auto name = clean_speaker(line.substr(0, open));
    if (!time || !name) return false;
    flush();
    // Goes straight to the finished list rather than to pending_, so a following plain line opens
    // its own segment, still under this speaker.
    segments_.push_back({time, std::nullopt, base::collapse_white_space(said), name});
    speaker_ = std::move(name);
    start_.reset();
    return true;
  }

  std::vector<RawSegment> segments_;
  // The segment that later plain lines may still extend; flush moves it to segments_.
  std::optional<RawSegment> pending_;
  // The last speaker seen, given to text lines that name none.
  std::optional<std::string> speaker_;
  // A time read ahead of its text, waiting for the next segment to take it.
  std::optional<std::int64_t> start_;
};

// --- JSON ---

struct TimeValue {
  // Exactly one of the two is set. The number's unit is not known here; unit_context decides it
  // for the whole array.
  std::optional<double> number;
  std::optional<std::int64_t> absolute_ms;
};

// The whole text is checked before strtod sees it, because strtod also takes "inf", "nan" and
// hexadecimal and ignores trailing characters. ".5" and "5." pass; "1e" and "5s" do not.
std::optional<double> read_number_text(std::string_view text) {
  // Digits with an optional sign, fraction and exponent; nothing else.
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t digits = 0;
  while (at < text.size() && base::is_ascii_digit(text[at])) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && base::is_ascii_digit(text[at])) ++at, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t exponent = 0;
    while (at < text.size() && base::is_ascii_digit(text[at])) ++at, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return std::strtod(std::string(text).c_str(), nullptr);
}

std::optional<TimeValue> read_time_value(const nlohmann::json& value) {
  if (value.is_number()) return TimeValue{value.get<double>(), std::nullopt};
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = base::trim(value.get_ref<const std::string&>());
  if (auto number = read_number_text(text)) return TimeValue{number, std::nullopt};
  if (auto absolute = base::parse_rfc3339(text, "Tt "))
    return TimeValue{std::nullopt, absolute->unix_millis()};
  return std::nullopt;
}

template <std::size_t N>
const nlohmann::json* first_present(const nlohmann::json& object, const std::array<const char*, N>& keys) {
  for (const char* key : keys) {
    auto found = object.find(key);
    if (found != object.end()) return &*found;
  }
  return nullptr;
}

// How to read the times of one array: plain numbers are milliseconds or else seconds, and base_ms,
// the earliest absolute time, counts as zero.
struct UnitContext {
  bool millis = false;
  std::optional<std::int64_t> base_ms;
};

// Looks through the whole array before any time is converted, so that every segment is read in the
// same unit and from the same zero point.
UnitContext unit_context(const nlohmann::json& array) {
  std::optional<double> largest;
  bool all_whole = true;
  bool millis_key = false;
  std::optional<std::int64_t> base;
  auto count = [&](const nlohmann::json* value) {
    if (!value) return;
    auto time = read_time_value(*value);
    if (!time) return;
    if (time->number) {
      largest = largest ? std::max(*largest, *time->number) : *time->number;
      if (!std::isfinite(*time->number) || std::trunc(*time->number) != *time->number) all_whole = false;
    } else if (time->absolute_ms) {
      base = base ? std::min(*base, *time->absolute_ms) : *time->absolute_ms;
    }
  };
  for (const nlohmann::json& element : array) {
    if (!element.is_object()) continue;
    count(first_present(element, kStartKeys));
    count(first_present(element, kEndKeys));
    // A numeric value under one of these names settles milliseconds, however small the numbers
    // are.
    for (const char* key : {"start_ms", "startMs", "endMs"}) {
      auto found = element.find(key);
      if (found != element.end()) {
        auto time = read_time_value(*found);
        if (time && time->number) millis_key = true;
      }
    }
  }
  // Without such a key, numbers are milliseconds only if the largest is above 36000, which would
  // be ten hours in seconds, and all are whole. So 0, 4000 and 65000 end at 65 seconds, while one
  // 12.5 among them makes them all seconds.
  return {millis_key || (largest && *largest > 36000 && all_whole), base};
}

// The first key with a readable value decides, and unreadable values are passed over. The units
// must come from unit_context on the same array, or numbers and absolute times would be misplaced.
template <std::size_t N>
std::optional<std::int64_t> read_segment_time(const nlohmann::json& element, const std::array<const char*, N>& keys,
                                              const UnitContext& units) {
  for (const char* key : keys) {
    auto found = element.find(key);
    if (found == element.end()) continue;
    auto time = read_time_value(*found);
    if (!time) continue;
    if (time->number) {
      const double scaled = units.millis ? *time->number : *time->number * 1000.0;
      // Checked before rounding, since a NaN or huge value has no valid integer result. An
      // out-of-range value counts as no time, and later keys are not tried.
      if (!std::isfinite(scaled) || scaled < 0 || scaled > kLargestMillis) return std::nullopt;
      return static_cast<std::int64_t>(std::llround(scaled));
    }
    if (!units.base_ms) return std::nullopt;
    // With an earliest time of 10:00:00, a segment at 10:00:05 gets 5000.
    return *time->absolute_ms - *units.base_ms;
  }
  return std::nullopt;
}

std::optional<RawSegment> read_json_segment(const nlohmann::json& element, const UnitContext& units) {
  if (!element.is_object()) return std::nullopt;
  std::optional<std::string> text;
  for (const char* key : kTextKeys) {
    auto found = element.find(key);
    if (found != element.end() && found->is_string()) {
      // Tags go first, so the double spaces they leave behind are collapsed too. Only the first
      // string among the keys is used; if nothing remains of it, the element is dropped.
      text = base::collapse_white_space(strip_tags(found->get_ref<const std::string&>()));
      break;
    }
  }
  if (!text || text->empty()) return std::nullopt;
  std::optional<std::string> speaker;
  for (const char* key : kSpeakerKeys) {
    auto found = element.find(key);
    if (found == element.end()) continue;
    const nlohmann::json* name = &*found;
    if (found->is_object()) {
      auto inner = found->find("name");
      name = inner != found->end() ? &*inner : nullptr;
    }
    if (!name || !name->is_string()) continue;
    // Assigns and tests at once: a refused name leaves the speaker empty and the next key is
    // tried.
    if ((speaker = clean_speaker(name->get_ref<const std::string&>()))) break;
  }
  // The source is consulted only when no name was found. Its two labels are the ones
  // finish_segments looks for: "Me" marks the user's own speech and "Them" becomes no speaker.
  if (!speaker) {
    auto source = element.find("source");
    if (source != element.end() && source->is_string() && !base::is_blank(source->get_ref<const std::string&>())) {
      const std::string word = base::ascii_lower(base::trim(source->get_ref<const std::string&>()));
      if (word == "me" || word == "mic" || word == "microphone") speaker = "Me";
      if (word == "them" || word == "other" || word == "system" || word == "speaker") speaker = "Them";
    }
  }
  return RawSegment{read_segment_time(element, kStartKeys, units), read_segment_time(element, kEndKeys, units),
                    std::move(*text), std::move(speaker)};
}

// One object with a text string is enough; read_json_segment later skips the elements that do not
// fit. An empty array never qualifies.
bool is_segment_array(const nlohmann::json& array) {
  return std::any_of(array.begin(), array.end(), [](const nlohmann::json& element) {
    if (!element.is_object()) return false;
    return std::any_of(kTextKeys.begin(), kTextKeys.end(), [&](const char* key) {
      auto found = element.find(key);
      return found != element.end() && found->is_string();
    });
  });
}

// Returns a pointer into the given value, or null. Objects are opened down to two levels below the
// top, so an array under three nested keys is still found. Arrays are judged as they stand and not
// searched inside.
const nlohmann::json* find_segment_array(const nlohmann::json& value, int depth) {
  if (value.is_array()) return is_segment_array(value) ? &value : nullptr;
  if (!value.is_object() || depth >= 3) return nullptr;
  for (const char* key : kArrayMembers) {
    auto found = value.find(key);
    if (found == value.end()) continue;
    if (auto array = find_segment_array(*found, depth + 1)) return array;
  }
  // The well-known names were tried first, so this wider search over every member only decides
  // when none of them led to an array.
  for (const auto& member : value.items())
    if (auto array = find_segment_array(member.value(), depth + 1)) return array;
  return nullptr;
}

// The result is a view into the JSON value, which must stay alive and unchanged while it is used.
// Length is compared in bytes, and on a tie the first one found stays.
void longest_text_field(const nlohmann::json& value, int depth, std::optional<std::string_view>& best) {
  if (!value.is_object()) return;
  for (const auto& member : value.items()) {
    if (is_one_of(member.key(), kLongTextKeys)) {
      if (!member.value().is_string()) continue;
      const std::string& text = member.value().get_ref<const std::string&>();
      if (base::is_blank(text)) continue;
      if (!best || text.size() > best->size()) best = text;
    } else if (depth <= 1) {
      longest_text_field(member.value(), depth + 1, best);
    }
  }
}

}  // namespace

std::optional<std::int64_t> parse_clock(std::string_view text) {
  text = base::trim(text);
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t colon = text.find(':', at);
    parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  // Two parts are minutes and seconds, three add hours. A lone number is refused, so ordinary
  // figures are not taken for times.
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  std::int64_t fraction = 0;
  // A reference into the list, so cutting off the fraction below also changes what the loop over
  // the parts reads.
  std::string_view& last = parts.back();
  if (const std::size_t dot = last.find_first_of(".,"); dot != std::string_view::npos) {
    const std::string_view digits = last.substr(dot + 1);
    if (digits.empty() || !all_digits(digits)) return std::nullopt;
    // Takes exactly three digits, padding with zeros and dropping the rest: "5" gives 500 and
    // "1234" gives 123.
    for (std::size_t i = 0; i < 3; ++i) fraction = fraction * 10 + (i < digits.size() ? digits[i] - '0' : 0);
    last = last.substr(0, dot);
  }
  std::int64_t value = 0;
  for (std::string_view part : parts) {
    // Two digits per part keep the sum far from overflow. Values above 59 are allowed, so "75:30"
    // is 4530 seconds.
    if (part.empty() || part.size() > 2 || !all_digits(part)) return std::nullopt;
    value = value * 60 + std::stoi(std::string(part));
  }
  // For "1:02:03,5" the loop gives 1, then 62, then 3723, and the result is 3723500.
  return value * 1000 + fraction;
}

// Decides for every input form whether a piece of text can be a speaker's name, and returns it
// with its white space collapsed. Text that is too long, has more than five words, looks like a
// clock or number, or contains "//" gives nothing.
std::optional<std::string> clean_speaker(std::string_view text) {
  std::string name = base::collapse_white_space(text);
  if (name.empty() || base::scalar_count(name) > 60) return std::nullopt;
  if (std::count(name.begin(), name.end(), ' ') + 1 > 5) return std::nullopt;
  const bool only_clock = std::all_of(name.begin(), name.end(), [](char c) {
    return c == '.' || c == ':' || base::is_ascii_digit(c);
  });
  if (only_clock || name.find("//") != std::string::npos) return std::nullopt;
  return name;
}

// Keeps the given order and never sorts. Each segment starts no earlier than the previous one
// ended and ends after it starts, which merge_neighbours relies on when it measures gaps.
ImportedTranscript finish_segments(std::vector<RawSegment> raw) {
  ImportedTranscript transcript;
  std::int64_t previous_end = 0;
  for (RawSegment& segment : raw) {
    if (segment.text.empty()) continue;
    if (segment.start_ms) transcript.timed = true;
    const std::int64_t start = segment.start_ms ? std::max(*segment.start_ms, previous_end) : previous_end;
    // An estimated length of 400 ms a word, at least one second: ten words give 4000, two words
    // give 1000 rather than 800.
    const std::int64_t spoken = std::max<std::int64_t>(1000, 400 * static_cast<std::int64_t>(base::count_words(segment.text)));
    // The given end counts only if it lies after the adjusted start. With a previous end of 9000,
    // a segment from 5000 to 8000 starts at 9000 and gets the estimated length instead.
    const std::int64_t end = segment.end_ms && *segment.end_ms > start ? *segment.end_ms : start + spoken;
    ImportedSegment finished{std::move(segment.text), std::move(segment.speaker), start, end, false};
    if (finished.speaker == "Them") finished.speaker.reset();
    else if (finished.speaker == "Me") finished.is_self = true;
    previous_end = end;
    transcript.segments.push_back(std::move(finished));
  }
  return transcript;
}

std::vector<ImportedSegment> merge_neighbours(std::vector<ImportedSegment> segments) {
  std::vector<ImportedSegment> merged;
  for (ImportedSegment& segment : segments) {
    if (!merged.empty()) {
      ImportedSegment& last = merged.back();
      // Both the speaker and the self mark must agree. The gap limit is inclusive: after an end of
      // 4000, a start at 5500 still joins and one at 5501 does not.
      if (last.speaker == segment.speaker && last.is_self == segment.is_self &&
          segment.start_ms - last.end_ms <= kMergeGapMs &&
          base::scalar_count(last.text) + base::scalar_count(segment.text) <= kJoinLimit) {
        last.text += ' ';
        last.text += segment.text;
        last.end_ms = std::max(last.end_ms, segment.end_ms);
        continue;
      }
    }
    merged.push_back(std::move(segment));
  }
  return merged;
}

ImportedTranscript parse_text_lines(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<RawSegment> ranged = range_segments(lines);
  // A single range is not enough to treat the text as this format; its line is then read again by
  // the second pass with all the others.
  if (ranged.size() > 1) {
    ImportedTranscript transcript = finish_segments(std::move(ranged));
    transcript.segments = merge_neighbours(std::move(transcript.segments));
    return transcript;
  }
  SpeakerTimeParser reader;
  for (std::string_view line : lines) reader.read(line);
  // Not merged further, so the breaks made by blank lines, time lines and speaker lines survive.
  return finish_segments(reader.finish());
}

ImportedTranscript parse_text(std::string_view text) {
  // Removed before the lines are split, because a mark left at the front would hide an opening "["
  // or become part of the first speaker's name.
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return parse_text_lines(text);
}

ImportedTranscript parse_json(const nlohmann::json& value) {
  if (const nlohmann::json* array = find_segment_array(value, 0)) {
    const UnitContext units = unit_context(*array);
    std::vector<RawSegment> raw;
    for (const nlohmann::json& element : *array)
      if (auto segment = read_json_segment(element, units)) raw.push_back(std::move(*segment));
    // An array that yields no usable segment does not end the search; the longest text field is
    // tried next. If that is missing too, the result is an empty transcript.
    if (!raw.empty()) {
      ImportedTranscript transcript = finish_segments(std::move(raw));
      transcript.segments = merge_neighbours(std::move(transcript.segments));
      return transcript;
    }
  }
  std::optional<std::string_view> longest;
  longest_text_field(value, 0, longest);
  if (longest) return parse_text_lines(*longest);
  return {};
}

// Works byte by byte, which suits UTF-8, as "<" and ">" never occur inside a multi-byte character.
// Nothing is put in a tag's place, so "a<b>c" becomes "ac".
std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace corvalune::transcript_import
