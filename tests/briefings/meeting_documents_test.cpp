// Documents attached to a saved recording, through the command guard and the dispatcher with the file
// dialog answered by the fake shell: what the import and the store refuse, the per-recording limits, the
// duplicate rule, removal, and the meeting sources a Discover run freezes (agenda included), which a
// removal makes stale.

#include <gtest/gtest.h>

#include "briefings/workspace_fixture.h"
#include "discover/documents/command_texts.h"
#include "discover/documents/selected_context.h"
#include "support/discover_view.h"

namespace corvalune::meeting_workspace {
namespace {

using lib::testing::Answer;
using lib::testing::rejected;
using Json = nlohmann::json;

// Limits are tested in binary units: 20 of these are 20,971,520 bytes, although the refusal text
// speaks of 20 MB.
constexpr std::size_t kMiB = 1'048'576;
constexpr std::string_view kGone = "This meeting is no longer available.";

// Each test starts with one recording that has no calendar link. Files go in through the real
// command, while stored() writes rows directly and rows() reads them back, so the limits can be
// reached without many imports.
class MeetingDocuments : public corvalune::testing::WorkspaceCommands {
 protected:
  void SetUp() override {
    WorkspaceCommands::SetUp();
    recording_ = recording(std::nullopt);
  }

  // Attaches the file as if chosen in the dialog.
  Answer attach(const std::filesystem::path& path, std::int64_t to) {
    // The dialog's answer has to be set before the call, because the command opens the dialog
    // while it runs.
    shell_.answer_file_dialogs(path);
    return call("attach_meeting_document", {{"sessionId", to}});
  }
  Answer attach(const std::filesystem::path& path) { return attach(path, recording_); }
  // The view carries its length, so bytes after an embedded NUL are kept when it is copied to a
  // string.
  std::filesystem::path file(const std::string& name, std::string_view bytes) {
    const auto path = temp_.path() / "chosen" / name;
    write(path, std::string(bytes));
    return path;
  }
  std::int64_t recording(const std::optional<std::string>& calendar_key) {
    return linked_recording(calendar_key, std::nullopt);
  }
  // Stored rows of `bytes` zero bytes each, as earlier attaches would have left them.
  void stored(std::int64_t to, int rows, std::int64_t bytes) {
    // These inserts bypass the import and its limits. SQLite's zeroblob makes the content from a
    // size alone, so tens of mebibytes need no buffer in the test.
    auto db = store_->connection();
    for (int row = 0; row < rows; ++row) {
      auto insert = (*db)->prepare(
          "INSERT INTO meeting_documents(session_id,name,digest,original,markdown) "
          "VALUES(?1,'filler.pdf',?2,zeroblob(?3),'# Filler')");
      // The counter runs across calls, so two batches in one recording do not share a digest and
      // cannot be taken for the same document.
      EXPECT_TRUE(insert && insert->bind_all(to, "filler-" + std::to_string(++fillers_), bytes) && insert->execute());
    }
  }
  std::string rows(std::int64_t of) {
    auto db = store_->connection();
    // Over no rows group_concat yields NULL, which reads back here as an empty text. SQL does not
    // promise the order of the names, so the checks use this where at most one document is stored.
    auto query = (*db)->prepare("SELECT group_concat(name, ',') FROM meeting_documents WHERE session_id=?1");
    EXPECT_TRUE(query && query->bind(1, of) && query->step());
    return query ? query->column_text(0) : "";
  }
  // A refused command is reported with its text and yields a null value, rather than an exception
  // from parsing a message that is not JSON.
  static Json context(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? Json::parse(answer.text) : Json();
  }

  std::int64_t recording_ = 0;
  int fillers_ = 0;  // each filler row has its own digest
};

TEST_F(MeetingDocuments, AnAttachOffersTheMeetingFilterAndAnswersTheContext) {
  const auto attached = context(attach(file("Notes.MD", "# Notes\n- Budget\n")));
  // The expected text is parsed and dumped again, so both sides have the same key order and
  // spacing. The upper-case extension is accepted and the name is kept as written.
  EXPECT_EQ(attached.dump(),
            Json::parse(R"({"agenda":null,"documents":[{"id":1,"name":"Notes.MD","markdown":"# Notes\n- Budget\n"}]})")
                .dump());
  const auto requests = shell_.file_dialog_requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].name, "Meeting documents");
  EXPECT_EQ(requests[0].filters[0].extensions, (std::vector<std::string>{"pdf", "docx", "xlsx", "md", "txt"}));

  // Closing the dialog without a choice resolves to null and is no error. The relative path after
  // it is refused, and neither adds a row.
  shell_.answer_file_dialogs(std::nullopt);
  EXPECT_EQ(call("attach_meeting_document", {{"sessionId", recording_}}), lib::testing::resolved("null"));
  EXPECT_EQ(attach("notes.md"), rejected("Choose a local file."));
  EXPECT_EQ(rows(recording_), "Notes.MD");
}

TEST_F(MeetingDocuments, WhatTheImportAndTheStoreRefuseLeavesNothingStored) {
  const std::string twenty_mib(20 * kMiB, 'a');
  // The cases separate refusals by name, by encoding and by size. A name such as ".md" has no
  // extension under std::filesystem rules. The NUL case gives its length, 16, because a string
  // built from the bare literal would end at the NUL and be a valid note.
  struct Case {
    std::string name;
    std::string bytes;
    std::string_view error;
  } cases[] = {
      {".md", "# Hidden name\n", "Choose a PDF, DOCX, XLSX, Markdown or text file."},
      {"notes", "# No extension\n", "Choose a PDF, DOCX, XLSX, Markdown or text file."},
      {"notes.rtf", "{\\rtf1}", "Choose a PDF, DOCX, XLSX, Markdown or text file."},
      {"latin1.txt", "caf\xe9", "Use a UTF-8 text file."},
      // Exactly 20 MiB passes the import; as text it is far over the Markdown limit when stored.
      {"exact.txt", twenty_mib, kImportLimitText},
      {"over.txt", twenty_mib + "a", "Choose a file smaller than 20 MB."},
      {"long.md", std::string(512 * 1024 + 1, 'a'), kImportLimitText},
      {"blank.md", " \n\t\n", kImportLimitText},
      {"nul.md", std::string("# Notes\n\0hidden\n", 16), "Use a UTF-8 text file."},
  };
  for (const auto& c : cases) EXPECT_EQ(attach(file(c.name, c.bytes)), rejected(c.error)) << c.name;
  // A link to a kernel file (this process's environment, with its secrets) or a device is no document.
  for (const char* target : {"/proc/self/environ", "/dev/zero"}) {
    // The ".txt" name gets the link past the extension check, so the refusal must come from what
    // it points to. Size would not stop these two: proc files report a size of 0 and /dev/zero has
    // no end.
    const auto link = temp_.path() / (std::filesystem::path(target).filename().string() + ".txt");
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(attach(link), rejected("Choose a regular file.")) << target;
  }
  EXPECT_EQ(attach(temp_.path() / "missing.md"), rejected("The selected file could not be read."));
  // The file is acceptable here and the recording does not exist, so the refusal is about the
  // recording.
  EXPECT_EQ(attach(file("ok.md", "# Fine\n"), 999), rejected(kGone));
  EXPECT_EQ(rows(recording_), "");

  // The largest Markdown that is stored.
  EXPECT_TRUE(attach(file("limit.md", std::string(512 * 1024, 'a'))).ok);
}

TEST_F(MeetingDocuments, TheSameBytesAreStoredOncePerRecordingEvenWhenItIsFull) {
  const auto notes = file("notes.md", "# Notes\n");
  EXPECT_EQ(context(attach(notes))["documents"].size(), 1u);
  // Sameness goes by content, not by name. The attach succeeds with the list unchanged, and the
  // first name stays, as rows() confirms below.
  EXPECT_EQ(context(attach(file("renamed copy.md", "# Notes\n")))["documents"].size(), 1u);
  const auto other = recording(std::nullopt);
  EXPECT_EQ(context(attach(notes, other))["documents"].size(), 1u);
  EXPECT_EQ(rows(recording_), "notes.md");
  EXPECT_EQ(rows(other), "notes.md");

  // Ten documents: an eleventh is refused, the same bytes again are not.
  stored(recording_, 9, 1);
  // Nine fillers and notes.md make ten.
  EXPECT_EQ(attach(file("eleventh.md", "# Eleventh\n")), rejected(kMeetingFullText));
  // The duplicate must be recognised before the count is checked; in the other order a full
  // recording would refuse a file it already holds.
  EXPECT_EQ(context(attach(notes))["documents"].size(), 10u);
}

TEST_F(MeetingDocuments, TheOriginalsOfARecordingHoldAtMostFiftyMebibytes) {
  constexpr std::int64_t kLimit = 52'428'800;
  const std::string five = "# 5\n\n";
  // The first filler is 52,428,800 - 20,971,520 - 5 = 31,457,275 bytes and the second 20,971,520,
  // which leaves room for exactly the 5 bytes of the next file. Reaching the limit is allowed, and
  // the single "#" after it is one byte too many.
  stored(recording_, 1, kLimit - 20 * kMiB - static_cast<std::int64_t>(five.size()));
  stored(recording_, 1, 20 * kMiB);
  EXPECT_EQ(context(attach(file("fits.md", five)))["documents"].size(), 3u);
  EXPECT_EQ(attach(file("one more.md", "#")), rejected(kMeetingFullText));
  // A recording's limit leaves the other recordings alone.
  EXPECT_TRUE(attach(file("one more.md", "#"), recording(std::nullopt)).ok);
}

TEST_F(MeetingDocuments, ARemovalTouchesOnlyTheRecordingsOwnDocument) {
  const auto other = recording(std::nullopt);
  const auto first = context(attach(file("a.md", "# A\n")))["documents"][0]["id"].get<std::int64_t>();
  const auto foreign = context(attach(file("b.md", "# B\n"), other))["documents"][0]["id"].get<std::int64_t>();

  // A document of another recording is treated like an unknown id: the command succeeds, answers
  // with this recording's unchanged list and leaves the other's row in place.
  const auto unchanged = context(call("remove_meeting_document", {{"sessionId", recording_}, {"documentId", foreign}}));
  EXPECT_EQ(unchanged["documents"].size(), 1u);
  EXPECT_EQ(context(call("remove_meeting_document", {{"sessionId", recording_}, {"documentId", 12345}}))["documents"].size(), 1u);
  EXPECT_EQ(rows(other), "b.md");

  // Removing the last document leaves an empty list, not null.
  EXPECT_EQ(context(call("remove_meeting_document", {{"sessionId", recording_}, {"documentId", first}})),
            Json::parse(R"({"agenda":null,"documents":[]})"));
  // A missing recording is refused, unlike a missing document.
  EXPECT_EQ(call("remove_meeting_document", {{"sessionId", 999}, {"documentId", first}}), rejected(kGone));
}

TEST_F(MeetingDocuments, ARunFreezesTheMeetingContextAndARemovalMakesItStale) {
  // The agenda is found through the calendar key, so the file and the recording must both use
  // "evt".
  write(agenda_file("evt"), "- Budget\n");
  const auto meeting = recording(std::string("evt"));
  const auto kept = context(attach(file("kept.md", "# Kept\n"), meeting))["documents"][0]["id"].get<std::int64_t>();
  // The answer lists documents in the order they were attached, so the second one is at index 1.
  const auto gone = context(attach(file("gone.md", "# Gone\n"), meeting))["documents"][1]["id"].get<std::int64_t>();

  const discover::MeetingSourcesLoader loader = corvalune::testing::discover_view(app_).meeting_sources;
  // The run's row is inserted by hand, which lets the sources be frozen and checked without a run
  // doing any work.
  corvalune::testing::execute_sql(*store_,
                                  "INSERT INTO research_runs(id, created_at, question, scope_kind, scope_sessions, state) "
                                  "VALUES(7, 1, 'q', 'sessions', '[]', 'planning')");
  ASSERT_TRUE(discover::write_selected_context(*store_, 7, std::nullopt, std::nullopt, meeting, loader));
  const auto ledger = discover::read_document_ledger(*store_, 7);
  ASSERT_TRUE(ledger && *ledger);
  EXPECT_EQ((*ledger)->first, "meeting-" + std::to_string(meeting));
  std::vector<std::pair<std::int64_t, std::string>> frozen;
  for (const auto& document : (*ledger)->second.documents) frozen.emplace_back(document.id, document.name);
  // The agenda is frozen after the attached documents as an entry with id 0, as it has no row of
  // its own in the documents table.
  EXPECT_EQ(frozen, (decltype(frozen){{kept, "kept.md"}, {gone, "gone.md"}, {0, std::string(discover::kAgendaName)}}));
  // The check must pass before the removal; otherwise the failure below would not show that the
  // removal caused it.
  ASSERT_TRUE(discover::check_document_sources(*store_, 7, (*ledger)->second, loader));

  ASSERT_TRUE(call("remove_meeting_document", {{"sessionId", meeting}, {"documentId", gone}}).ok);
  // The same frozen ledger is checked again, and the loader now finds one document fewer than it
  // lists.
  EXPECT_EQ(discover::check_document_sources(*store_, 7, (*ledger)->second, loader).error().text(),
            discover::kMeetingDocumentsChangedText);
}

}  // namespace
}  // namespace corvalune::meeting_workspace
