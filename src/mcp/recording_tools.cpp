/*
 * Builds the JSON replies of the two recording tools. Each tool first settles on one recording,
 * named by the call or the newest one visible, and hands it to recording_view, which adds the
 * parts that the grant's scopes and the call's include flags let through. A part that is held back
 * stays null, so the reply keeps its shape. Summary text loses its citation marks first and then,
 * for clients without speaker names, has names replaced by aliases. An error from any step ends
 * the call without a partial reply.
 */
#include "mcp/recording_tools.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "base/json_record.h"
#include "base/text.h"
#include "mcp/app_view.h"
#include "mcp/service.h"
#include "mcp/texts.h"
#include "mcp/tool_support.h"
#include "mcp/transcript_page.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::mcp {
namespace {

using nlohmann::json;
using wire::ApplicationError;
namespace codes = wire::codes;

// --- Name hiding ---

bool alnum(char32_t c) {
  return u_isalnum(static_cast<UChar32>(c));
}

// Maximal runs of letters and digits, two characters or more.
std::vector<std::u32string> label_words(const std::u32string& label) {
  std::vector<std::u32string> words;
  std::u32string current;
  // The added space closes the last run, so nothing has to be flushed after the loop. "Ann B. Lee"
  // gives "Ann" and "Lee"; the single letter "B" is dropped.
  for (const char32_t c : label + U' ') {
    if (alnum(c)) {
      current.push_back(c);
    } else {
      if (current.size() >= 2) words.push_back(current);
      current.clear();
    }
  }
  return words;
}

bool name_matches_at(const std::u32string& text, std::size_t at, const std::u32string& name, bool word) {
  if (at + name.size() > text.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char32_t a = text[at + i];
    const char32_t b = name[i];
    // Code points are compared one to one in lower case, so the matched text always has the length
    // of `name` and the caller can skip exactly that many characters.
    if (a != b && u_tolower(static_cast<UChar32>(a)) != u_tolower(static_cast<UChar32>(b))) return false;
  }
  // A letter or digit on either side means the name is part of a longer word: "Ann" matches in
  // "Ann's" but not in "Anna" or "Joann".
  if (at > 0 && alnum(text[at - 1])) return false;
  if (at + name.size() < text.size() && alnum(text[at + name.size()])) return false;
  // Many name words are also ordinary words. A single word therefore has to start without a
  // lower-case letter: "Will" matches in "Will agreed" and not in "they will agree". Whole labels
  // match in any case.
  if (word && u_islower(static_cast<UChar32>(text[at]))) return false;
  return true;
}

// One replacement that is left once ambiguous texts are dropped: where `text` is found, `alias`
// takes its place.
struct NameEntry {
  bool word = false;  // false: a whole label
  std::u32string text;
  std::u32string alias;
};

}  // namespace

// Collects every label and label word with its aliases, keeps those that stand for one alias, and
// replaces them one entry at a time. With "Ann Lee" as "Speaker 1" and "Bob Ray" as "Speaker 2",
// "Ann Lee asked Bob" becomes "Speaker 1 asked Speaker 2".
std::string hide_speaker_names(std::string_view summary, const std::map<std::string, std::string>& aliases) {
  // (kind, text) -> the aliases it stands for, in first-seen order of keys.
  std::vector<std::pair<std::pair<bool, std::u32string>, std::set<std::u32string>>> table;
  const auto add = [&](bool word, const std::u32string& text, const std::u32string& alias) {
    for (auto& [key, set] : table) {
      if (key.first == word && key.second == text) {
        set.insert(alias);
        return;
      }
    }
    table.push_back({{word, text}, {alias}});
  };
  for (const auto& [label_text, alias_text] : aliases) {
    // A label that is its own alias has nothing to hide, and neither it nor its words enter the
    // table.
    if (label_text == alias_text) continue;
    const std::u32string label = base::decode_utf8(label_text);
    const std::u32string alias = base::decode_utf8(alias_text);
    add(false, label, alias);
    for (const std::u32string& word : label_words(label)) {
      // A one-word label is already in the table as a whole label, which matches in any case, and
      // a word equal to the alias would only replace itself.
      if (word != label && word != alias) add(true, word, alias);
    }
  }
  std::vector<NameEntry> entries;
  for (const auto& [key, set] : table) {
    // A text with two aliases can't be given to one speaker: with "Ann Lee" and "Bob Lee", the
    // word "Lee" gets no entry, while "Ann" and "Bob" do.
    if (set.size() == 1) entries.push_back(NameEntry{key.first, key.second, *set.begin()});
  }
  // Longer names first, so a whole name wins over its words; labels before words of the same text.
  std::stable_sort(entries.begin(), entries.end(), [](const NameEntry& a, const NameEntry& b) {
    // With "Ann" ahead of "Ann Lee", the text would end up as "Speaker 1 Lee", and the whole label
    // would no longer be found.
    if (a.text.size() != b.text.size()) return a.text.size() > b.text.size();
    if (a.text != b.text) return a.text < b.text;
    return !a.word && b.word;
  });

  std::u32string text = base::decode_utf8(summary);
  // Runs parallel to `text` and marks the characters that came from an alias. Without it, a later
  // entry such as "Speaker" could match inside an alias already put in.
  std::vector<bool> replaced(text.size(), false);
  for (const NameEntry& entry : entries) {
    // An empty text could match without moving `at`, and the loop below would not end.
    if (entry.text.empty()) continue;
    std::u32string rebuilt;
    std::vector<bool> rebuilt_replaced;
    std::size_t at = 0;
    while (at < text.size()) {
      if (!replaced[at] && name_matches_at(text, at, entry.text, entry.word)) {
        rebuilt += entry.alias;
        // An alias may be longer or shorter than the name, so the flags are rebuilt with the text
        // and both keep the same length.
        rebuilt_replaced.insert(rebuilt_replaced.end(), entry.alias.size(), true);
        at += entry.text.size();
      } else {
        rebuilt.push_back(text[at]);
        rebuilt_replaced.push_back(replaced[at]);
        ++at;
      }
    }
    text = std::move(rebuilt);
    replaced = std::move(rebuilt_replaced);
  }
  return base::encode_utf8(text);
}

namespace {

// The length of the citation mark opening `text` ("[#17800]", "[#3, #4]": row numbers of the
// application's own store; "[S1]": a source of the chat edit that wrote the line), or 0 for other text.
std::size_t citation_mark_length(std::string_view text) {
  // The shortest text accepted below is "[#]", three characters.
  if (text.size() < 3 || text[0] != '[') return 0;
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return 0;
  const std::string_view inside = text.substr(1, close - 1);
  const auto digits_only = [](std::string_view run) {
    return !run.empty() && std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Only digits may follow the "S": "[S12]" gives 5, while "[Smith]" gives 0 and stays in the
  // summary.
  if (inside.starts_with('S')) return digits_only(inside.substr(1)) ? close + 1 : 0;
  if (!inside.starts_with('#')) return 0;
  const bool references =
      std::all_of(inside.begin(), inside.end(), [](char c) { return c == '#' || c == ',' || c == ' ' || (c >= '0' && c <= '9'); });
  return references ? close + 1 : 0;
}

// The summary without its citation marks, which no tool takes: an assistant reads the points, and finds
// their lines with search_transcripts or get_transcript_range.
std::string without_citation_marks(std::string_view text) {
  // `at` is the start of the text not yet copied. "Done [#1] [#2]." copies "Done", then nothing
  // between the marks, then ".", and gives "Done.".
  std::string out;
  std::size_t at = 0;
  for (std::size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
    if (open < at) continue;
    const std::size_t length = citation_mark_length(text.substr(open));
    // Other bracketed text is not cut; it is copied along with the next piece.
    if (length == 0) continue;
    // The spaces before a mark go with it, or "Done [#1]." would become "Done .". The walk back
    // stops at `at`, so it never reaches into an earlier mark.
    std::size_t keep_to = open;
    while (keep_to > at && text[keep_to - 1] == ' ') --keep_to;
    out.append(text.substr(at, keep_to - at));
    at = open + length;
  }
  out.append(text.substr(at));
  return out;
}

// A stored attendee label as the meeting tools give an attendee: "Name · address", a name alone, an address
// alone, or "You" for the user known by neither. The recording keeps no reply, so each reads "Unknown".
json participant_json(const std::string& label) {
  constexpr std::string_view kBetween = " \u00B7 ";
  json name = nullptr;
  json email = nullptr;
  bool is_self = false;
  // The separator is tested first, because a label with both parts also contains an "@". Only the
  // first separator splits.
  if (const auto at = label.find(kBetween); at != std::string::npos) {
    name = label.substr(0, at);
    email = label.substr(at + kBetween.size());
  } else if (label == "You") {
    is_self = true;
  } else if (label.find('@') != std::string::npos && label.find(' ') == std::string::npos) {
    email = label;
  } else {
    name = label;
  }
  return json{{"name", std::move(name)}, {"email", std::move(email)}, {"response", "Unknown"}, {"is_self", is_self}};
}

}  // namespace

// Tests scopes but not whether the client may see `recording`; callers settle that before they
// call.
ToolResult<json> recording_view(const Host& host, const AuthorizedGrant& grant, const RecordingMeta& recording,
                                const json& arguments) {
  store::StoreHandle& store = *host.store;
  const bool want_summary = base::json::bool_member(arguments, "include_summary").value_or(false);
  const bool want_participants = base::json::bool_member(arguments, "include_participants").value_or(false);
  const bool want_agenda = base::json::bool_member(arguments, "include_agenda").value_or(false);
  const bool want_transcript = base::json::bool_member(arguments, "include_transcript").value_or(false);

  // Summary.
  json summary = nullptr;
  if (want_summary && grant.has_scope("summaries:read") && recording.summary) {
    // The marks have to go before names are replaced: a label word "S1" would turn "[S1]" into
    // bracketed alias text that no longer reads as a mark.
    std::string text = without_citation_marks(*recording.summary);
    if (!grant.expose_speaker_names) {
      auto aliases = speaker_aliases(store, recording.id);
      // Without the aliases the names can't be hidden, so the call fails instead of sending the
      // text as it is.
      if (!aliases) return std::unexpected(aliases.error());
      text = hide_speaker_names(text, *aliases);
    }
    // "edited": the person rewrote the summary in Corvalune, and this is their text.
    summary = json{{"text", std::move(text)},
                   {"generated_at", format_utc_seconds(recording.summary_updated_at.value_or(recording.updated_at))},
                   {"edited", recording.summary_edited}};
  }

  // Calendar.
  json calendar = nullptr;
  // The meeting itself needs no include flag, only the scope; participants and agenda each need a
  // flag and a scope of their own.
  if (recording.calendar_key && grant.has_scope("meetings:read")) {
    json participants = nullptr;
    // Null means not asked for or not granted; an empty array means that the recording lists
    // nobody.
    if (want_participants && grant.has_scope("participants:read")) {
      participants = json::array();
      for (const std::string& label : recording.participants) participants.push_back(participant_json(label));
    }
    json description = nullptr;
    json agenda = nullptr;
    if (want_agenda && grant.has_scope("agenda:read")) {
      // Unlike the titles and participants, the agenda is held as stored, so its links are removed
      // here.
      if (recording.calendar_agenda) description = strip_links(*recording.calendar_agenda);
      // The application and its agenda callback are both optional; without them `agenda` stays
      // null and the stored description still goes out.
      if (host.app && host.app->agenda_items) {
        if (auto items = host.app->agenda_items(*recording.calendar_key)) agenda = strip_links(*items);
      }
    }
    calendar = json{{"meeting_id", "calendar:" + *recording.calendar_key},
                    {"title", recording.calendar_title ? json(*recording.calendar_title) : json(nullptr)},
                    {"participants", std::move(participants)},
                    {"description", std::move(description)},
                    {"agenda", std::move(agenda)}};
  }

  // Transcript.
  json transcript = nullptr;
  if (want_transcript && grant.has_scope("transcripts:read")) {
    auto page = read_transcript_page(store, *host.service, grant, recording.id, arguments, "get_recording",
                                     std::nullopt, 50);
    if (!page) return std::unexpected(page.error());
    transcript = json{{"utterances", std::move((*page)["utterances"])}, {"next_cursor", std::move((*page)["next_cursor"])}};
  }

  // These fields don't depend on the include flags, so has_summary can be true while the summary
  // part is null.
  json record{{"recording_id", std::to_string(recording.id)},
              {"title", recording.title},
              {"started_at", format_utc_seconds(recording.started_at)},
              {"ended_at", format_utc_seconds(recording.ended_at)},
              {"duration_ms", saturating_duration_ms(recording.started_at, recording.ended_at)},
              {"has_transcript", recording.utterance_count > 0},
              {"has_summary", recording.summary && !base::is_blank(*recording.summary)},
              {"has_calendar_context", recording.calendar_key.has_value()},
              {"created_at", format_utc_seconds(recording.created_at)},
              {"updated_at", format_utc_seconds(recording.updated_at)}};
  return json{{"calendar", std::move(calendar)},
              {"recording", std::move(record)},
              {"summary", std::move(summary)},
              {"transcript", std::move(transcript)}};
}

ToolResult<json> tool_get_recording(const Host& host, const AuthorizedGrant& grant, const json& arguments) {
  auto recording = recording_argument(*host.store, grant, arguments);
  if (!recording) return std::unexpected(recording.error());
  return recording_view(host, grant, *recording, arguments);
}

ToolResult<json> tool_get_latest_recording(const Host& host, const AuthorizedGrant& grant, const json& arguments) {
  // The newest finished recording the client may see.
  const auto newest = newest_visible_recording(*host.store, grant, std::nullopt, texts::kReadLatest);
  if (!newest) return std::unexpected(newest.error());
  const std::optional<std::int64_t> chosen = *newest;
  // Having no visible recording is an ordinary answer, not an error.
  if (!chosen) return json{{"recording", nullptr}, {"summary", nullptr}, {"transcript", nullptr}};
  auto recording = read_recording(*host.store, *chosen);
  if (!recording) return std::unexpected(recording.error());
  // The id came from an earlier read, so an empty result means that the recording has gone since
  // then.
  if (!*recording) return refuse(codes::kNotFound, texts::kRecordingNotFound);

  // The view's arguments: the call's, bound to this recording, without participants or agenda.
  json view_arguments = arguments.is_object() ? arguments : json::object();
  // The three assignments overwrite whatever the call sent under these names.
  view_arguments["recording_id"] = std::to_string(*chosen);
  view_arguments["include_participants"] = false;
  view_arguments["include_agenda"] = false;
  auto view = recording_view(host, grant, **recording, view_arguments);
  if (!view) return std::unexpected(view.error());
  // The view also holds a calendar part, which this tool leaves out.
  return json{{"recording", std::move((*view)["recording"])},
              {"summary", std::move((*view)["summary"])},
              {"transcript", std::move((*view)["transcript"])}};
}

}  // namespace corvalune::mcp
