// The ledger's JSON is read by hand rather than through a generic mapper: the reading rules (any order,
// unknown members skipped, named missing members, numbers checked against their types) are the format's
// contract with stored runs of every version.

#include "discover/documents/selected_context.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "discover/documents/chat_documents.h"
#include "discover/documents/command_texts.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Looks up a required member and names it in the error when it is absent. The result points into
// the parsed JSON, so it may be used only while that JSON is alive.
Result<const Json*> member(const Json& object, std::string_view name) {
  const Json* found = base::json::find_member(object, name);
  if (!found) return fail(uncoded, "missing field `" + std::string(name) + "`");
  return found;
}
// A member that may be missing or null.
Result<std::string> text_of(const Json& object, std::string_view name) {
  // The member is required here: absence fails in member(), and a null fails the string test
  // below. optional_text is the reader that accepts both.
  const Json* value = TRY(member(object, name));
  if (!value->is_string())
    return fail(uncoded, "invalid type for field `" + std::string(name) + "`, expected a string");
  return value->get<std::string>();
}
Result<std::uint64_t> unsigned_of(const Json& object, std::string_view name) {
  const Json* value = TRY(member(object, name));
  // The parser keeps 5 as unsigned, -5 as signed and 5.0 as floating point, so only the first
  // passes and nothing is silently converted.
  if (!value->is_number_unsigned()) {
    return fail(uncoded, "invalid value for field `" + std::string(name) + "`, expected u64");
  }
  return value->get<std::uint64_t>();
}
// Takes the value itself rather than its parent, so read_document can pass a meeting_id it has
// already found, while signed_of adds the lookup for required members.
Result<std::int64_t> signed_value(const Json& value, std::string_view name) {
  // is_number_integer is also true for unsigned numbers, hence the second test.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  // Non-negative numbers are parsed as unsigned and need a range check before the cast:
  // 9223372036854775807 passes, 9223372036854775808 falls through to the error.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return fail(uncoded, "invalid value for field `" + std::string(name) + "`, expected i64");
}
Result<std::int64_t> signed_of(const Json& object, std::string_view name) {
  return signed_value(*TRY(member(object, name)), name);
}
Result<const Json*> array_of(const Json& object, std::string_view name) {
  const Json* value = TRY(member(object, name));
  if (!value->is_array())
    return fail(uncoded, "invalid type for field `" + std::string(name) + "`, expected a sequence");
  return value;
}
// Called before the members are read, so that an array or a plain value in place of a record gets
// its own error instead of a missing field one.
Result<void> require_object(const Json& value) {
  if (!value.is_object()) return fail(uncoded, "invalid type, expected a map");
  return {};
}
// A missing or null member gives an empty optional, but a value of another type, such as 5, is
// still an error and is not treated as absent.
Result<std::optional<std::string>> optional_text(const Json& object, std::string_view name) {
  const Json* value = base::json::present_member(object, name);
  if (!value) return std::optional<std::string>();
  if (!value->is_string())
    return fail(uncoded, "invalid type for field `" + std::string(name) + "`, expected a string");
  return std::optional(value->get<std::string>());
}

Result<LedgerDocument> read_document(const Json& item) {
  TRY(require_object(item));
  LedgerDocument d;
  d.id = TRY(signed_of(item, "id"));
  d.name = TRY(text_of(item, "name"));
  d.digest = TRY(text_of(item, "digest"));
  d.bytes = TRY(unsigned_of(item, "bytes"));
  // A document without a meeting_id, or with a null one, is a chat attachment.
  // check_document_sources uses this to choose which table or loader to compare with.
  if (const Json* meeting = base::json::present_member(item, "meeting_id"))
    d.meeting_id = TRY(signed_value(*meeting, "meeting_id"));
  return d;
}
Result<LedgerSection> read_section(const Json& item) {
  TRY(require_object(item));
  // Each field read before the record is built: a failed read inside a braced initializer would leave
  // the fields built before it undestroyed.
  const auto document_id = TRY(signed_of(item, "document_id"));
  auto name = TRY(text_of(item, "name"));
  auto heading = TRY(text_of(item, "heading"));
  const auto start = TRY(unsigned_of(item, "start"));
  const auto end = TRY(unsigned_of(item, "end"));
  auto text = TRY(text_of(item, "text"));
  return LedgerSection{document_id, std::move(name), std::move(heading), start, end, std::move(text)};
}
Result<LedgerFinding> read_finding(const Json& item) {
  TRY(require_object(item));
  const auto document_id = TRY(signed_of(item, "document_id"));
  auto name = TRY(text_of(item, "name"));
  auto heading = TRY(text_of(item, "heading"));
  const auto start = TRY(unsigned_of(item, "start"));
  const auto end = TRY(unsigned_of(item, "end"));
  auto quote = TRY(text_of(item, "quote"));
  auto claim = TRY(text_of(item, "claim"));
  return LedgerFinding{document_id, std::move(name),  std::move(heading), start,
                       end,         std::move(quote), std::move(claim)};
}

// Uses the ordered JSON type, which keeps members in the order they are assigned, so these lines
// fix the order in the stored text.
Ordered document_json(const LedgerDocument& d) {
  Ordered o;
  o["id"] = d.id;
  o["name"] = d.name;
  o["digest"] = d.digest;
  o["bytes"] = d.bytes;
  // An absent meeting is written as null rather than left out, and read_document reads null back
  // as no value.
  o["meeting_id"] = d.meeting_id ? Ordered(*d.meeting_id) : Ordered(nullptr);
  return o;
}

// Works on a connection the caller already holds. A run without a context row is a normal result,
// an empty optional, and only database failures are errors.
Result<std::optional<std::string>> parent_chat_key(store::Connection& db, std::int64_t run_id) {
  auto statement = TRY(db.prepare("SELECT chat_key FROM discover_selected_context WHERE run_id=?1"));
  TRY(statement.bind(1, run_id));
  if (!TRY(statement.step())) return std::optional<std::string>();
  return std::optional(statement.column_text(0));
}

Result<MeetingSources> load_meeting_sources(store::StoreHandle& store, std::int64_t recording,
                                            const MeetingSourcesLoader& loader) {
  // A supplied loader replaces the query entirely. It receives the store and takes the connection
  // itself, so no caller may hold one at this point.
  if (loader) return loader(store, recording);
  MeetingSources sources;
  auto db = TRY(store.connection());
  // The ORDER BY gives the ascending ids that MeetingSources promises. The agenda stays empty on
  // this path.
  auto statement =
      TRY(db->prepare("SELECT id,name,markdown FROM meeting_documents WHERE session_id=?1 ORDER BY id"));
  TRY(statement.bind(1, recording));
  while (TRY(statement.step())) {
    sources.documents.push_back(
        {statement.column_int64(0), statement.column_text(1), statement.column_text(2)});
  }
  return sources;
}

}  // namespace

bool is_valid_chat_key(std::string_view key) {
  // The length is counted in bytes: 7 and 81 fail, 8 and 80 pass. Bytes of non-ASCII letters are
  // rejected by the loop below.
  if (key.size() < 8 || key.size() > 80) return false;
  for (char c : key) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Result<void> check_chat_key(std::string_view key) {
  if (!is_valid_chat_key(key)) return fail(uncoded, std::string(kInvalidChatText));
  return {};
}

// Writes the members in the order Ledger declares them. from_json reads the same names, so a new
// or renamed member has to be changed in both, and texts already stored will lack it.
std::string Ledger::to_json() const {
  Ordered o;
  Ordered docs = Ordered::array();
  for (const auto& d : documents) docs.push_back(document_json(d));
  o["documents"] = std::move(docs);
  if (plan) {
    Ordered p;
    p["mode"] = plan->mode.text();
    p["transcripts"] = plan->transcripts;
    o["plan"] = std::move(p);
  } else {
    // The plan member is written even before a plan exists, and from_json turns the null back into
    // an empty optional.
    o["plan"] = nullptr;
  }
  Ordered secs = Ordered::array();
  for (const auto& s : sections) {
    Ordered item;
    item["document_id"] = s.document_id;
    item["name"] = s.name;
    item["heading"] = s.heading;
    item["start"] = s.start;
    item["end"] = s.end;
    item["text"] = s.text;
    secs.push_back(std::move(item));
  }
  o["sections"] = std::move(secs);
  o["cursor"] = cursor;
  o["offset"] = offset;
  Ordered finds = Ordered::array();
  for (const auto& f : findings) {
    Ordered item;
    item["document_id"] = f.document_id;
    item["name"] = f.name;
    item["heading"] = f.heading;
    item["start"] = f.start;
    item["end"] = f.end;
    item["quote"] = f.quote;
    item["claim"] = f.claim;
    finds.push_back(std::move(item));
  }
  o["findings"] = std::move(finds);
  o["state"] = state.text();
  o["passes"] = passes;
  o["transcript_state"] = transcript_state ? Ordered(*transcript_state) : Ordered(nullptr);
  o["transcript_detail"] = transcript_detail ? Ordered(*transcript_detail) : Ordered(nullptr);
  o["unresolved"] = unresolved;
  return base::json::to_compact_string(o);
}

// Builds the ledger member by member and returns at the first failure, so a caller gets a whole
// ledger or an error, never a partly filled one.
Result<Ledger> Ledger::from_json(std::string_view json) {
  const Json root = TRY(base::json::parse(json));
  TRY(require_object(root));
  Ledger ledger;
  // The array is a pointer into root, which outlives the loops over documents, sections and
  // findings.
  for (const auto& item : *TRY(array_of(root, "documents")))
    ledger.documents.push_back(TRY(read_document(item)));
  if (const Json* plan = base::json::present_member(root, "plan")) {
    TRY(require_object(*plan));
    const Json* transcripts = TRY(member(*plan, "transcripts"));
    if (!transcripts->is_boolean()) return fail(uncoded, "invalid type for field `transcripts`, expected a boolean");
    // The mode is the first field inside the braces, so no field has been built yet if reading it
    // fails. The boolean was checked beforehand for the same reason.
    ledger.plan = LedgerPlan{TRY(text_of(*plan, "mode")), transcripts->get<bool>()};
  }
  for (const auto& item : *TRY(array_of(root, "sections")))
    ledger.sections.push_back(TRY(read_section(item)));
  ledger.cursor = TRY(unsigned_of(root, "cursor"));
  ledger.offset = TRY(unsigned_of(root, "offset"));
  for (const auto& item : *TRY(array_of(root, "findings")))
    ledger.findings.push_back(TRY(read_finding(item)));
  ledger.state = TRY(text_of(root, "state"));
  ledger.passes = TRY(unsigned_of(root, "passes"));
  ledger.transcript_state = TRY(optional_text(root, "transcript_state"));
  ledger.transcript_detail = TRY(optional_text(root, "transcript_detail"));
  ledger.unresolved = TRY(unsigned_of(root, "unresolved"));
  return ledger;
}

// Two different results must be kept apart: a run without a row gives an empty optional, while a
// row whose JSON cannot be read gives an error.
Result<std::optional<std::pair<std::string, Ledger>>> read_document_ledger(store::StoreHandle& store,
                                                                           std::int64_t run_id) {
  std::string chat_key, text;
  {
    // The inner block ends the statement and lets go of the connection before parsing, which is
    // why both columns are copied into strings declared outside it.
    auto db = TRY(store.connection());
    auto statement =
        TRY(db->prepare("SELECT chat_key,ledger FROM discover_selected_context WHERE run_id=?1"));
    TRY(statement.bind(1, run_id));
    if (!TRY(statement.step())) return std::optional<std::pair<std::string, Ledger>>();
    chat_key = statement.column_text(0);
    text = statement.column_text(1);
  }
  return std::optional(std::pair(std::move(chat_key), TRY(Ledger::from_json(text))));
}

// Saves only after every frozen source has been confirmed. The order is meeting sources, stored
// state, chat attachments, then the update; the last three share one held connection. A failure at
// any step leaves the stored ledger as it was.
Result<void> check_document_sources(store::StoreHandle& store, std::int64_t run_id, const Ledger& ledger,
                                    const MeetingSourcesLoader& meeting_sources) {
  // Meeting sources are compared before the store lock is taken: the loader takes it itself.
  for (const auto& document : ledger.documents) {
    // write_selected_context gives all documents of a meeting ledger the same recording, so the
    // first one found stands for the rest. The sources are loaded once, all documents are
    // compared, and the break ends the outer loop.
    if (!document.meeting_id) continue;
    const MeetingSources sources = TRY(load_meeting_sources(store, *document.meeting_id, meeting_sources));
    for (const auto& d : ledger.documents) {
      const std::string* text = nullptr;
      // Id 0 marks the agenda, the id write_selected_context freezes it under. Other ids are
      // looked up among the meeting's documents.
      if (d.id == 0) {
        if (sources.agenda) text = &*sources.agenda;
      } else {
        for (const auto& source : sources.documents) {
          if (source.id == d.id) text = &source.markdown;
        }
      }
      // A source that is gone and one whose text differs end in the same sentence. Only frozen
      // documents are looked up, so a document added to the meeting later does not fail the check.
      if (!text || content_digest(*text) != d.digest) return fail(uncoded, std::string(kMeetingDocumentsChangedText));
    }
    break;
  }
  auto db = TRY(store.connection());
  std::string stored;
  {
    // TRY is not used here on purpose of the result: a failed prepare, bind or step and a missing
    // row are all reported as a deleted chat. Without the row, the update at the end would match
    // nothing.
    auto statement = db->prepare("SELECT ledger FROM discover_selected_context WHERE run_id=?1");
    if (!statement || !statement->bind(1, run_id)) return fail(uncoded, std::string(kChatDeletedText));
    auto row = statement->step();
    if (!row || !*row) return fail(uncoded, std::string(kChatDeletedText));
    stored = statement->column_text(0);
  }
  // The state is taken from the stored row, not from the ledger passed in. The caller's copy may
  // predate the invalidation, and saving it would overwrite that mark.
  if (TRY(Ledger::from_json(stored)).state == LedgerState::invalidated)
    return fail(uncoded, std::string(kAttachedFilesChangedText));
  for (const auto& document : ledger.documents) {
    if (document.meeting_id) continue;
    // Id and digest must match together, so an attachment whose content changed under the same id
    // fails just like a deleted one. EXISTS yields one row holding 0 or 1, so the value is tested
    // and not the presence of a row.
    auto statement =
        TRY(db->prepare("SELECT EXISTS(SELECT 1 FROM discover_chat_documents WHERE id=?1 AND digest=?2)"));
    TRY(statement.bind_all(document.id, document.digest));
    TRY(statement.step());
    if (statement.column_int64(0) == 0) return fail(uncoded, std::string(kAttachmentRemovedText));
  }
  auto update = TRY(db->prepare("UPDATE discover_selected_context SET ledger=?2 WHERE run_id=?1"));
  TRY(update.bind_all(run_id, ledger.to_json()));
  TRY(update.execute());
  return {};
}

Result<std::optional<std::string>> selected_context_chat_key(store::StoreHandle& store, std::int64_t run_id) {
  auto db = TRY(store.connection());
  return parent_chat_key(*db, run_id);
}

Result<void> write_selected_context(store::StoreHandle& store, std::int64_t run_id,
                                    std::optional<std::string> chat_key,
                                    std::optional<std::int64_t> parent_run_id,
                                    std::optional<std::int64_t> meeting_recording,
                                    const MeetingSourcesLoader& meeting_sources) {
  std::optional<MeetingSources> meeting;
  // The meeting is loaded before the connection is taken below, because the loader takes it
  // itself. A chat key given by the caller wins over the generated one; recording 7 otherwise
  // gives meeting-7, which at 9 characters meets the minimum of 8.
  if (meeting_recording) {
    meeting = TRY(load_meeting_sources(store, *meeting_recording, meeting_sources));
    if (!chat_key) chat_key = "meeting-" + std::to_string(*meeting_recording);
  }
  if (parent_run_id) {
    // A follow-up run stays in its parent's chat: it inherits the key when it has none, and a
    // different key is refused. A parent without a context row sets no condition.
    const auto parent_key = TRY(selected_context_chat_key(store, *parent_run_id));
    if (parent_key) {
      if (!chat_key) {
        chat_key = parent_key;
      } else if (*chat_key != *parent_key) {
        return fail(uncoded, std::string(kChangeWorkspaceText));
      }
    }
  }
  if (!chat_key) return {};
  // Checked once the key is final, so given, generated and inherited keys all pass the same test.
  TRY(check_chat_key(*chat_key));

  auto db = TRY(store.connection());
  Ledger ledger;
  if (!meeting) {
    ledger.documents = TRY(list_chat_documents(*db, *chat_key));
    for (const auto& document : ledger.documents) {
      // The text is fetched per document, and only its sections are kept in the ledger. A listed
      // document without a row fails the whole write, so no ledger is stored with some of its
      // sections absent.
      auto statement = TRY(db->prepare("SELECT markdown FROM discover_chat_documents WHERE id=?1"));
      TRY(statement.bind(1, document.id));
      if (!TRY(statement.step())) return fail(uncoded, std::string("Query returned no rows"));
      auto sections = split_document_sections(document.id, document.name, statement.column_text(0));
      ledger.sections.insert(ledger.sections.end(), sections.begin(), sections.end());
    }
  } else {
    auto add = [&](std::int64_t id, const std::string& name, const std::string& markdown) {
      // The digest comes from the same function check_document_sources applies later. Changing how
      // it is computed would make ledgers already stored look changed.
      ledger.documents.push_back({id, name, content_digest(markdown), markdown.size(), meeting_recording});
      auto sections = split_document_sections(id, name, markdown);
      ledger.sections.insert(ledger.sections.end(), sections.begin(), sections.end());
    };
    for (const auto& source : meeting->documents) add(source.id, source.name, source.markdown);
    // The agenda comes after the documents and takes id 0, which the later source check reads as
    // the agenda.
    if (meeting->agenda) add(0, std::string(kAgendaName), *meeting->agenda);
  }
  // Inserts the first ledger only; saves that follow go through the UPDATE in
  // check_document_sources.
  auto insert =
      TRY(db->prepare("INSERT INTO discover_selected_context(run_id,chat_key,ledger) VALUES(?1,?2,?3)"));
  TRY(insert.bind_all(run_id, *chat_key, ledger.to_json()));
  TRY(insert.execute());
  return {};
}

// Cuts the text into adjoining byte ranges. 8000 ASCII bytes without a line feed give 0 to 3200,
// 3200 to 6400 and 6400 to 8000. Empty text gives no sections.
std::vector<LedgerSection> split_document_sections(std::int64_t document_id, std::string_view name,
                                                   std::string_view markdown) {
  constexpr std::size_t kMaxBytes = 3200;
  constexpr std::size_t kMinCut = 1600;
  constexpr std::size_t kHeadingChars = 160;
  std::vector<LedgerSection> sections;
  std::string heading;
  std::size_t start = 0;
  while (start < markdown.size()) {
    std::size_t end = std::min(markdown.size(), start + kMaxBytes);
    // Moves the cut back off UTF-8 continuation bytes so that no character is split. For a
    // three-byte character at offsets 3199 to 3201, the end goes from 3200 to 3199.
    while (end < markdown.size() && end > start && (static_cast<unsigned char>(markdown[end]) & 0xC0) == 0x80)
      --end;
    if (end < markdown.size()) {
      const std::size_t line_feed = markdown.substr(start, end - start).rfind('\n');
      // Prefers to cut just after the last line feed, but only past the minimum, so that sections
      // do not become tiny. A last line feed at offset 3000 gives a 3001-byte section; one at 1500
      // is ignored and the full length is kept.
      if (line_feed != std::string_view::npos && line_feed > kMinCut) end = start + line_feed + 1;
    }
    const std::string_view text = markdown.substr(start, end - start);
    // Takes the first line in the section that starts with #. When there is none, heading keeps
    // its value from the section before, so a long passage stays under the heading it began with.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t next = text.find('\n', at);
      std::string_view line =
          text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with('#')) {
        const std::string_view trimmed = base::trim(line);
        // Cut at a character boundary: the heading keeps its first 160 characters.
        std::size_t bytes = 0;
        // Each round takes one lead byte and its continuation bytes, so the limit counts
        // characters while bytes holds the length to cut at. A # followed by a space and é is 3
        // characters but 4 bytes.
        for (std::size_t chars = 0; bytes < trimmed.size() && chars < kHeadingChars; ++chars) {
          ++bytes;
          while (bytes < trimmed.size() && (static_cast<unsigned char>(trimmed[bytes]) & 0xC0) == 0x80)
            ++bytes;
        }
        heading = std::string(trimmed.substr(0, bytes));
        break;
      }
      if (next == std::string_view::npos) break;
      at = next + 1;
    }
    // Start and end are byte offsets into the whole document, with end exclusive, so text is
    // exactly that range of the Markdown.
    sections.push_back({document_id, std::string(name), heading, start, end, std::string(text)});
    start = end;
  }
  return sections;
}

}  // namespace corvalune::discover
