// The selected-context ledger over a real store file: its JSON reading rules, the source check every save
// passes, the first ledger a run start writes, and the cut of a document into sections.

#include "discover/documents/selected_context.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "discover/documents/chat_documents.h"
#include "discover/documents/command_texts.h"
#include "store/store_handle.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::discover::ledger_tests {
namespace {

using Json = nlohmann::json;

// Written exactly as to_json() writes it: fixed member order, no spaces, and null spelled out for
// a missing meeting. Offsets are bytes with an exclusive end, so the section "# A\n" runs from 0
// to 4 and the finding "# A", without its line break, from 0 to 3.
constexpr const char* kFullLedger =
    R"({"documents":[{"id":3,"name":"a.md","digest":"d","bytes":4,"meeting_id":null}],)"
    R"("plan":{"mode":"full","transcripts":true},"sections":[{"document_id":3,"name":"a.md","heading":"# A",)"
    R"("start":0,"end":4,"text":"# A\n"}],"cursor":1,"offset":0,"findings":[{"document_id":3,"name":"a.md",)"
    R"("heading":"# A","start":0,"end":3,"quote":"# A","claim":"A"}],"state":"partial","passes":2,)"
    R"("transcript_state":"answered","transcript_detail":"done","unresolved":1})";

TEST(SelectedContextLedger, ReadsByItsRulesAndWritesInItsOrder) {
  auto full = Ledger::from_json(kFullLedger);
  ASSERT_TRUE(full) << full.error();
  // Compares text, not parsed values, so a change in member order fails as well.
  EXPECT_EQ(full->to_json(), kFullLedger);

  // Any member order; unknown members skipped; plan and the transcript members may be missing.
  auto sparse = Ledger::from_json(
      R"({"unresolved":0,"state":"pending","extra":[1,2],"passes":0,"findings":[],"offset":0,"cursor":0,)"
      R"("sections":[],"documents":[]})");
  ASSERT_TRUE(sparse) << sparse.error();
  // The absent plan and transcript members come back as explicit nulls, and `extra` is gone.
  EXPECT_EQ(
      sparse->to_json(),
      R"({"documents":[],"plan":null,"sections":[],"cursor":0,"offset":0,"findings":[],"state":"pending",)"
      R"("passes":0,"transcript_state":null,"transcript_detail":null,"unresolved":0})");

  // Each pair holds a ledger text and a word the error must contain. The cases are a missing
  // `cursor`, a document without `bytes`, a negative `cursor` and a repeated member, which is
  // refused instead of letting the last value win.
  const std::pair<std::string, std::string> broken[] = {
      {R"({"documents":[],"sections":[],"offset":0,"findings":[],"state":"s","passes":0,"unresolved":0})",
       "`cursor`"},
      {R"({"documents":[{"id":1,"name":"n","digest":"d"}],"sections":[],"cursor":0,"offset":0,"findings":[],)"
       R"("state":"s","passes":0,"unresolved":0})",
       "`bytes`"},
      {R"({"documents":[],"sections":[],"cursor":-1,"offset":0,"findings":[],"state":"s","passes":0,"unresolved":0})",
       "`cursor`"},
      {R"({"documents":[],"documents":[],"sections":[],"cursor":0,"offset":0,"findings":[],"state":"s","passes":0,)"
       R"("unresolved":0})",
       "documents"},
  };
  for (const auto& [json, named] : broken) {
    auto read = Ledger::from_json(json);
    // Has to be fatal, because the next line reads the error, which exists only when the read
    // failed.
    ASSERT_FALSE(read) << json;
    EXPECT_NE(read.error().text().find(named), std::string::npos) << read.error();
  }
}

TEST(SelectedContextLedger, SectionsAreBoundedAndCarryTheirHeading) {
  const auto cut = [](const std::string& text) { return split_document_sections(7, "doc.md", text); };
  EXPECT_TRUE(cut("").empty());
  // 3200 bytes is the largest section: one byte more opens a second one that starts at 3200 and
  // holds just that byte.
  ASSERT_EQ(cut(std::string(3200, 'a')).size(), 1u);
  const auto two = cut(std::string(3201, 'a'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].start, 3200u);
  // A line break too early in the section does not end it.
  std::string early = std::string(1000, 'a') + "\n" + std::string(3000, 'b');
  // The break sits at byte 1000, so the section runs on to the full 3200 bytes.
  EXPECT_EQ(cut(early)[0].end, 3200u);
  std::string late = std::string(2000, 'a') + "\n" + std::string(3000, 'b');
  // A break at byte 2000 is late enough to end the section. The line break stays with the section
  // it closes, hence 2001.
  EXPECT_EQ(cut(late)[0].end, 2001u);
  // A character across byte 3200 stays whole.
  const auto straddled = cut(std::string(3199, 'a') + "é" + "z");
  // In UTF-8 "é" takes two bytes, here 3199 and 3200. A cut at 3200 would split it, so the section
  // stops one byte short and the whole letter moves to the next one.
  EXPECT_EQ(straddled[0].end, 3199u);
  EXPECT_EQ(straddled[1].text, "éz");

  const std::string long_heading = "## " + std::string(200, 'h');
  // The first break after the y run ends section one at byte 1730, and the break after the z run
  // ends section two at 4731. The long heading is left as a third section.
  const auto headed = cut("intro\n## Budget\nx\n### Detail\n" + std::string(1700, 'y') + "\n" +
                          std::string(3000, 'z') + "\n" + long_heading + "\n");
  ASSERT_EQ(headed.size(), 3u);
  // This section also contains "### Detail", but the earlier heading line is the one it carries.
  EXPECT_EQ(headed[0].heading, "## Budget");
  EXPECT_EQ(headed[1].heading, "## Budget");  // no heading line of its own
  // The heading line is 203 bytes long. Only the heading field is shortened to 160; the section
  // text keeps the full line, as the size check below needs.
  EXPECT_EQ(headed[2].heading, long_heading.substr(0, 160));
  std::string joined;
  for (const auto& section : headed) joined += section.text;
  // The text sizes add up to the last end offset, so the cut neither loses nor repeats bytes.
  EXPECT_EQ(joined.size(), headed.back().end);
}

class SelectedContextStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::open_store(temp_.path());
    ASSERT_TRUE(store_);
  }
  // Inserts a new run on each call and returns its ID, taking the highest ID in the table to be
  // the row just added.
  std::int64_t run() {
    testing::execute_sql(*store_,
                         "INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state) "
                         "VALUES(1, 'q', 'all', '[]', 'planning')");
    return testing::query_int(*store_, "SELECT MAX(id) FROM research_runs");
  }
  // The new document is taken to be the last one in the returned list. EXPECT is used because
  // ASSERT cannot appear in a function that returns a value.
  std::int64_t attach_text(const std::string& key, const std::string& name, const std::string& markdown) {
    auto listed = attach_imported(*store_, key, ImportedFile{name, markdown, markdown});
    EXPECT_TRUE(listed) << listed.error();
    return listed->back().id;
  }
  // The read has two layers: it can fail, or succeed with no ledger. Both mark the test as failed
  // and give an empty Ledger, so callers need no check of their own.
  Ledger ledger_of(std::int64_t run_id) {
    auto read = read_document_ledger(*store_, run_id);
    EXPECT_TRUE(read && *read);
    return read && *read ? (*read)->second : Ledger{};
  }

  // Declared before the store so that it is destroyed after it: the store closes while its
  // directory still exists.
  testing::TempDir temp_;
  std::unique_ptr<store::StoreHandle> store_;
};

TEST_F(SelectedContextStore, FirstLedgersFollowTheChatItsParentOrItsMeeting) {
  const std::int64_t plain = run();
  ASSERT_TRUE(write_selected_context(*store_, plain, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(*read_document_ledger(*store_, plain), std::nullopt);  // no chat, parent or meeting: no ledger

  const std::int64_t doc = attach_text("chat-aaaa", "a.md", "# A\nalpha");
  const std::int64_t first = run();
  ASSERT_TRUE(write_selected_context(*store_, first, "chat-aaaa", std::nullopt, std::nullopt));
  const Ledger frozen = ledger_of(first);
  ASSERT_EQ(frozen.documents.size(), 1u);
  EXPECT_EQ(frozen.documents[0].id, doc);
  EXPECT_EQ(frozen.documents[0].digest, content_digest("# A\nalpha"));
  EXPECT_EQ(frozen.state, LedgerState::pending);
  ASSERT_EQ(frozen.sections.size(), 1u);
  EXPECT_EQ(frozen.sections[0].heading, "# A");

  // A follow-up without a key takes its parent's chat and freezes that chat's current documents.
  attach_text("chat-aaaa", "b.md", "beta");
  const std::int64_t follow = run();
  ASSERT_TRUE(write_selected_context(*store_, follow, std::nullopt, first, std::nullopt));
  EXPECT_EQ(ledger_of(follow).documents.size(), 2u);
  EXPECT_EQ(*selected_context_chat_key(*store_, follow), "chat-aaaa");
  const std::int64_t moved = run();
  // The parent run belongs to chat-aaaa, so naming another chat is refused. Nothing is written,
  // which the next check relies on, and the same run can be tried again with a malformed key.
  EXPECT_EQ(write_selected_context(*store_, moved, "chat-bbbb", first, std::nullopt).error().text(),
            kChangeWorkspaceText);
  EXPECT_EQ(*read_document_ledger(*store_, moved), std::nullopt);
  EXPECT_EQ(write_selected_context(*store_, moved, "bad key", std::nullopt, std::nullopt).error().text(),
            kInvalidChatText);

  // A meeting: its documents, then its agenda under id 0, each digest the SHA-256 of its Markdown.
  const MeetingSourcesLoader meeting = [](store::StoreHandle&, std::int64_t) -> Result<MeetingSources> {
    return MeetingSources{"1. Budget", {{4, "minutes.md", "Minutes"}, {9, "slides.md", "Slides"}}};
  };
  const std::int64_t about = run();
  ASSERT_TRUE(write_selected_context(*store_, about, std::nullopt, std::nullopt, 5, meeting));
  // A meeting run without a chat gets a key built from the meeting ID, here 5.
  EXPECT_EQ(*selected_context_chat_key(*store_, about), "meeting-5");
  const Ledger sources = ledger_of(about);
  ASSERT_EQ(sources.documents.size(), 3u);
  EXPECT_EQ(sources.documents[2].id, 0);
  EXPECT_EQ(sources.documents[2].name, kAgendaName);
  EXPECT_EQ(sources.documents[2].digest, content_digest("1. Budget"));
  EXPECT_EQ(sources.documents[2].meeting_id, 5);
  // The size counts bytes of Markdown: "Slides" is 6.
  EXPECT_EQ(sources.documents[1].bytes, 6u);
}

TEST_F(SelectedContextStore, SavesCheckTheFrozenSourcesFirst) {
  const std::int64_t doc = attach_text("chat-aaaa", "a.md", "alpha");
  const std::int64_t run_id = run();
  ASSERT_TRUE(write_selected_context(*store_, run_id, "chat-aaaa", std::nullopt, std::nullopt));
  Ledger next = ledger_of(run_id);
  next.state = "reading";
  next.passes = 1;
  ASSERT_TRUE(check_document_sources(*store_, run_id, next));
  // A passed check also stores the ledger, so the new state and pass count must read back
  // unchanged.
  EXPECT_EQ(ledger_of(run_id), next);

  Ledger replaced = next;
  // The attached file itself is untouched here. The save fails because the ledger handed in no
  // longer carries the digest that was frozen for the document.
  replaced.documents[0].digest = content_digest("other bytes");
  EXPECT_EQ(check_document_sources(*store_, run_id, replaced).error().text(), kAttachmentRemovedText);
  // Adding 100 to the newest ID gives a run that does not exist, and that is reported as a deleted
  // chat.
  EXPECT_EQ(check_document_sources(*store_, run() + 100, next).error().text(), kChatDeletedText);

  // A removal while the run reads: its next save fails and the stored ledger stays invalidated.
  ASSERT_TRUE(remove_chat_document(*store_, "chat-aaaa", doc));
  // This same ledger was accepted above, so only the removal can make it fail. The refused save
  // must not put `reading` back over the invalidated state.
  EXPECT_EQ(check_document_sources(*store_, run_id, next).error().text(), kAttachedFilesChangedText);
  EXPECT_EQ(ledger_of(run_id).state, LedgerState::invalidated);

  // Meeting sources: a changed byte or a missing agenda is a change; a new name is not.
  MeetingSources now{"agenda", {{4, "minutes.md", "Minutes"}}};
  // Captures the sources by reference, so each edit to `now` below acts as a change in the meeting
  // between two saves.
  const MeetingSourcesLoader meeting = [&](store::StoreHandle&, std::int64_t) -> Result<MeetingSources> {
    return now;
  };
  const std::int64_t about = run();
  ASSERT_TRUE(write_selected_context(*store_, about, std::nullopt, std::nullopt, 5, meeting));
  const Ledger frozen = ledger_of(about);
  now.documents[0].name = "renamed.md";
  EXPECT_TRUE(check_document_sources(*store_, about, frozen, meeting));
  // Has the same length as "Minutes", so the byte count cannot reveal the change; the digest has
  // to.
  now.documents[0].markdown = "Minutez";
  EXPECT_EQ(check_document_sources(*store_, about, frozen, meeting).error().text(),
            kMeetingDocumentsChangedText);
  // Puts the text back so that the missing agenda is the only difference that matters. The new
  // name stays, as it was just shown to be accepted.
  now.documents[0].markdown = "Minutes";
  now.agenda.reset();
  EXPECT_EQ(check_document_sources(*store_, about, frozen, meeting).error().text(),
            kMeetingDocumentsChangedText);
}

}  // namespace
}  // namespace corvalune::discover::ledger_tests
