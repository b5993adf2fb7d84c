// A calendar meeting's agenda through the command guard and the dispatcher: file names from calendar
// keys, saving against the text last read, the size limits (the expected items included), importing a
// chosen file, opening and deleting, the default draft, and the agenda in a recording's meeting context.

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "briefings/workspace_fixture.h"

namespace corvalune::agenda {
namespace {

using lib::testing::Answer;
using lib::testing::rejected;
using lib::testing::resolved;
using Json = nlohmann::json;

// Readers answer with this text alone, while a save of too long a text gets its own wording and
// the code agenda_too_large.
constexpr std::string_view kTooLargeText = "The agenda exceeds 256 KB. Shorten it before using meeting context.";

using Agendas = corvalune::testing::WorkspaceCommands;

// A name is the slug, a hyphen, sixteen hex digits of the hash and ".md"; the slug is for people
// and the hash tells keys apart.
TEST_F(Agendas, AKeyNamesItsFileBySlugAndByAHashOfTheExactKey) {
  EXPECT_EQ(file_name("a"), "a-af63dc4c8601ec8c.md");  // FNV-1a of "a"
  EXPECT_TRUE(file_name("Team Sync").starts_with("team-sync-"));
  EXPECT_TRUE(file_name("team-sync").starts_with("team-sync-"));
  // Both keys give the slug "team-sync", so without the hash of the exact key two meetings would
  // share one file.
  EXPECT_NE(file_name("Team Sync"), file_name("team-sync"));
  // These keys leave no slug, so the hyphen goes too: 16 hex digits plus ".md" make 19 characters,
  // and the first that is not a hex digit is the dot at index 16.
  for (const std::string key : {"!!!", "日本語の会議", " "}) {
    const std::string name = file_name(key);
    EXPECT_EQ(name.size(), 19u) << key;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u) << key;
  }
  // A slug is cut at 48 characters, and a "-" at the cut stays.
  EXPECT_TRUE(file_name(std::string(47, 'a') + " bcd").starts_with(std::string(47, 'a') + "--")) << file_name(std::string(47, 'a') + " bcd");

  // A null or blank key names no file, so the path is null. A real key gets its path even before
  // the file exists.
  EXPECT_EQ(ok_json("agenda_state", {{"eventKey", nullptr}}), (Json{{"text", nullptr}, {"path", nullptr}, {"exists", false}}));
  EXPECT_EQ(ok_json("agenda_state", {{"eventKey", "  "}})["path"], nullptr);
  EXPECT_EQ(ok_json("agenda_state", {{"eventKey", "a"}}),
            (Json{{"text", nullptr}, {"path", (temp_.path() / "agendas" / "a-af63dc4c8601ec8c.md").string()}, {"exists", false}}));
}

TEST_F(Agendas, ASaveMustNameTheTextItLastRead) {
  // A null `expected` claims there is no agenda yet. That holds for the first save; the same call
  // repeated finds "- Budget\n" on disk and is refused.
  const Json first = {{"eventKey", "evt-1"}, {"text", "- Budget\n"}, {"expected", nullptr}};
  EXPECT_EQ(call("save_agenda", first), resolved("null"));
  EXPECT_EQ(call("save_agenda", first), rejected("The agenda changed elsewhere. Copy your edits before reloading it.", "agenda_changed_elsewhere"));
  EXPECT_EQ(call("save_agenda", {{"eventKey", "evt-1"}, {"text", "- Menu\n"}, {"expected", "- Other\n"}}),
            rejected("The agenda changed elsewhere. Copy your edits before reloading it.", "agenda_changed_elsewhere"));
  // Here `expected` equals the stored text byte for byte, final newline included, so the save
  // replaces it.
  EXPECT_EQ(call("save_agenda", {{"eventKey", "evt-1"}, {"text", "- Menu\n"}, {"expected", "- Budget\n"}}), resolved("null"));
  EXPECT_EQ(ok_json("editable_agenda", {{"eventKey", "evt-1"}}), "- Menu\n");
  // A finished save leaves no ".pending" file beside the agenda.
  EXPECT_FALSE(std::filesystem::exists(agenda_file("evt-1").string() + ".pending"));
  EXPECT_EQ(ok_json("editable_agenda", {{"eventKey", "evt-2"}}), nullptr);

  // 262144 is 256 * 1024, the largest size accepted; one byte more is refused. Leaving `expected`
  // out works like null for a meeting that has no file.
  EXPECT_EQ(call("save_agenda", {{"eventKey", "evt-2"}, {"text", std::string(262144, 'x')}}), resolved("null"));
  EXPECT_EQ(call("save_agenda", {{"eventKey", "evt-3"}, {"text", std::string(262145, 'x')}}),
            rejected("Keep the agenda under 256 KB.", "agenda_too_large"));
  EXPECT_EQ(call("save_agenda", {{"eventKey", " "}, {"text", "- x"}}), rejected("An agenda belongs to a calendar meeting.", "agenda_needs_calendar_meeting"));
}

TEST_F(Agendas, AnOversizedFileIsRefusedByEveryReaderWithOneMessage) {
  // The first line is 7 bytes, so the file holds 262145, one over the limit. It is written
  // straight to disk because save_agenda would refuse it.
  write(agenda_file("big"), "- item\n" + std::string(262145 - 7, 'x'));
  EXPECT_EQ(call("editable_agenda", {{"eventKey", "big"}}), rejected(kTooLargeText));
  // The new text is tiny; the refusal comes from the file already there, which a save must read to
  // compare with `expected`.
  EXPECT_EQ(call("save_agenda", {{"eventKey", "big"}, {"text", "- x"}, {"expected", "- x"}}), rejected(kTooLargeText));
  EXPECT_EQ(call("agenda_state", {{"eventKey", "big"}}), rejected(kTooLargeText));
  // Live assistance and briefings get no agenda from it.
  EXPECT_EQ(agenda::prompt_items(app_.data_folder, std::string("big")), std::nullopt);
  // This recording has no invitation agenda, yet its context fails as a whole instead of leaving
  // the file's part out.
  const auto recording = linked_recording("big", std::nullopt);
  EXPECT_EQ(call("meeting_context", {{"sessionId", recording}}), rejected(kTooLargeText));

  write(agenda_file("limit"), std::string(262144, '-'));
  EXPECT_EQ(ok_json("editable_agenda", {{"eventKey", "limit"}}).get<std::string>().size(), 262144u);
  // With no file the answer is null. Once written, the lone byte E9 followed by a newline is not
  // well-formed UTF-8, so the same call is refused.
  EXPECT_EQ(call("editable_agenda", {{"eventKey", "latin"}}), resolved("null"));
  write(agenda_file("latin"), "- caf\xe9\n");
  EXPECT_EQ(call("editable_agenda", {{"eventKey", "latin"}}), rejected("The agenda must be a UTF-8 text file."));
}

TEST_F(Agendas, ExpectedItemsAreTheTrimmedTextCutAtTwoThousandCharacters) {
  // 2 + 1996 + 1 characters, but 2000 bytes, since "ö" takes two. Adding "é" gives exactly 2000
  // characters in 2002 bytes, so a limit counted in bytes would cut it. The white space around it
  // is trimmed before counting.
  const std::string exact = "- " + std::string(1996, 'x') + "ö";  // 1999 characters
  write(agenda_file("exact"), "\n  " + exact + "é\n\n");
  EXPECT_EQ(ok_json("agenda_state", {{"eventKey", "exact"}})["text"], exact + "é");
  // At 2001 characters the "z" is dropped, and a newline with an ellipsis marks the cut after the
  // 2000 that are kept.
  write(agenda_file("long"), exact + "éz");
  EXPECT_EQ(ok_json("agenda_state", {{"eventKey", "long"}})["text"], exact + "é\n\u2026");
  // Headings and bullets with nothing after them are not items, so the text is null although the
  // file exists.
  write(agenda_file("headings"), "# Weekly\n\n## Expected\n\n-\n - - \n");
  EXPECT_EQ(ok_json("agenda_state", {{"eventKey", "headings"}}),
            (Json{{"text", nullptr}, {"path", agenda_file("headings").string()}, {"exists", true}}));
  EXPECT_EQ(agenda::prompt_items(app_.data_folder, std::string("exact")), exact + "é");
}

TEST_F(Agendas, AChosenFileBecomesTheAgendaOnlyWhenItHoldsItems) {
  const auto folder = temp_.path() / "picked";
  // The upper-case extension shows that the kind is matched without regard to case.
  write(folder / "plan.MARKDOWN", "# Plan\n\n- Budget\n");
  write(folder / "empty.md", "# Plan\n\n## Expected\n\n-\n");
  // It holds a real item, so only its extension can be the reason for refusing it.
  write(folder / "notes.rtf", "- Budget\n");
  struct Case {
    // No value stands for a dialog the person cancelled, which answers null and is not an error.
    std::optional<std::filesystem::path> chosen;
    std::string key;
    Answer answer;
  };
  // The folder is refused by kind because its name has no accepted extension, while missing.md
  // passes that check and fails only when the file is inspected.
  const std::vector<Case> cases = {
      {std::nullopt, "evt", resolved("null")},
      {std::filesystem::path("relative.md"), "evt", rejected("The selected agenda is not a local file.", "agenda_not_local")},
      {folder / "plan.MARKDOWN", "  ", rejected("An agenda belongs to a meeting from your calendar.", "agenda_needs_calendar_meeting")},
      {folder / "notes.rtf", "evt", rejected("Choose a Markdown or text agenda.", "agenda_wrong_kind")},
      {folder / "empty.md", "evt", rejected("That file has no agenda in it.", "agenda_empty")},
      {folder, "evt", rejected("Choose a Markdown or text agenda.", "agenda_wrong_kind")},
      {folder / "missing.md", "evt", rejected("inspect " + (folder / "missing.md").string() + ": No such file or directory")},
  };
  for (const auto& c : cases) {
    shell_.answer_file_dialogs(c.chosen);
    EXPECT_EQ(call("choose_agenda", {{"eventKey", c.key}}), c.answer) << c.chosen.value_or("cancelled");
  }
  // None of the refused or cancelled choices under the key "evt" may leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(agenda_file("evt")));

  shell_.answer_file_dialogs(folder / "plan.MARKDOWN");
  // The key is trimmed, so " evt " reaches the file of "evt". The answer carries the trimmed text,
  // while the file keeps its final newline.
  EXPECT_EQ(ok_json("choose_agenda", {{"eventKey", " evt "}}),
            (Json{{"text", "# Plan\n\n- Budget"}, {"path", agenda_file("evt").string()}, {"exists", true}}));
  EXPECT_EQ(read(agenda_file("evt")), "# Plan\n\n- Budget\n");
  EXPECT_EQ(call("choose_agenda", {{"eventKey", "evt"}}), rejected("This meeting already has an agenda. Delete it first.", "agenda_exists"));

  // The key is trimmed here as well, and deleting an agenda that is already gone succeeds with the
  // same answer.
  EXPECT_EQ(ok_json("delete_agenda", {{"eventKey", " evt"}})["exists"], false);
  EXPECT_EQ(ok_json("delete_agenda", {{"eventKey", "evt"}})["exists"], false);
  EXPECT_EQ(call("delete_agenda", {{"eventKey", ""}}), rejected("An agenda belongs to a meeting from your calendar.", "agenda_needs_calendar_meeting"));
}

// A chosen agenda is read from what was checked: a kernel file behind a link (the process's environment,
// which holds its secrets), a device, or text holding a NUL byte is refused, and nothing is written.
TEST_F(Agendas, AChosenAgendaIsARegularTextFileOfThePersonsOwn) {
  const auto folder = temp_.path() / "picked";
  // The explicit length keeps the bytes after the NUL, which building the string from a plain
  // literal would drop.
  write(folder / "nul.md", std::string("- Budget\n\0- hidden\n", 20));
  // Both links end in ".md", so the extension does not stop them. A file under /proc reports size
  // zero and /dev/zero never ends, so a reported size alone would not reveal either.
  std::filesystem::create_symlink("/proc/self/environ", folder / "environ.md");
  std::filesystem::create_symlink("/dev/zero", folder / "zero.md");
  const std::string refused = "Choose a Markdown or text agenda smaller than 256 KB.";
  const std::vector<std::pair<std::filesystem::path, Answer>> cases = {
      {folder / "nul.md", rejected("read " + (folder / "nul.md").string() + ": the text holds a NUL byte")},
      {folder / "environ.md", rejected(refused, "agenda_file_too_large")},
      {folder / "zero.md", rejected(refused, "agenda_file_too_large")},
  };
  for (const auto& [chosen, answer] : cases) {
    shell_.answer_file_dialogs(chosen);
    // Each case has its own key, so a file written by one cannot be mistaken for another's.
    const std::string key = chosen.stem().string();
    EXPECT_EQ(call("choose_agenda", {{"eventKey", key}}), answer) << chosen;
    EXPECT_FALSE(std::filesystem::exists(agenda_file(key))) << chosen;
  }
}

// A link that flips between a small agenda and /dev/zero while agendas are chosen through it: each choice
// takes the agenda or refuses the device, and none reads on without end.
TEST_F(Agendas, AChosenAgendaIsCheckedAndReadOnOneOpening) {
  const auto folder = temp_.path() / "picked";
  write(folder / "plan.md", "- Budget\n");
  const auto link = folder / "agenda.md";
  std::filesystem::create_symlink(folder / "plan.md", link);
  std::atomic<bool> done = false;
  // The new link is made under another name and renamed over the old one. Removing and recreating
  // it in place would leave moments with no link, and a choice made then would fail with a missing
  // file. The error_code overloads matter too: an exception leaving this thread would end the
  // process.
  std::thread flipper([&] {
    const auto next = folder / "next.md";
    for (bool zero = true; !done; zero = !zero) {
      std::error_code ignored;
      std::filesystem::remove(next, ignored);
      std::filesystem::create_symlink(zero ? std::filesystem::path("/dev/zero") : folder / "plan.md", next, ignored);
      std::filesystem::rename(next, link, ignored);  // the link changes in one step
    }
  });
  shell_.answer_file_dialogs(link);
  for (int i = 0; i < 120; ++i) {
    // A fresh key each round, because a meeting that already has an agenda refuses another choice.
    const std::string key = "flip-" + std::to_string(i);
    const Answer answer = call("choose_agenda", {{"eventKey", key}});
    // Only two outcomes pass: this refusal, or a success whose stored text is the whole small
    // agenda.
    if (answer == rejected("Choose a Markdown or text agenda smaller than 256 KB.", "agenda_file_too_large")) continue;
    EXPECT_TRUE(answer.ok) << i << ": " << answer.text;
    EXPECT_EQ(read(agenda_file(key)), "- Budget\n") << i;
  }
  // The flag must be set before the join, or the thread would loop on forever. The rounds use
  // EXPECT, since an ASSERT returning early would destroy a joinable thread and terminate the
  // process.
  done = true;
  flipper.join();
}

TEST_F(Agendas, OpeningWritesTheDefaultDraftOnceAndNeverOverwrites) {
  // Title and names are trimmed and the blank participant is dropped. With no arguments the title
  // falls back to "Agenda" and the Expected list keeps one empty bullet.
  const std::string draft = ok_json("agenda_draft", {{"title", "  Weekly sync "}, {"participants", {"Ana", " ", " Malik "}}});
  EXPECT_EQ(draft, "# Weekly sync\n\n## Expected\n\n- Ana\n- Malik\n\n## To cover\n\n-\n\n## Questions\n\n-\n");
  EXPECT_EQ(ok_json("agenda_draft", Json::object()),
            "# Agenda\n\n## Expected\n\n-\n\n## To cover\n\n-\n\n## Questions\n\n-\n");

  EXPECT_EQ(call("open_agenda", {{"eventKey", nullptr}}), rejected("An agenda belongs to a meeting from your calendar.", "agenda_needs_calendar_meeting"));
  EXPECT_EQ(call("open_agenda", {{"eventKey", "evt"}, {"title", "Weekly sync"}, {"participants", {"Ana"}}}), resolved("null"));
  EXPECT_EQ(read(agenda_file("evt")), "# Weekly sync\n\n## Expected\n\n- Ana\n\n## To cover\n\n-\n\n## Questions\n\n-\n");
  // The person's own text replaces the draft, so the second open, under another title, must leave
  // it as it is.
  write(agenda_file("evt"), "- Mine\n");
  EXPECT_EQ(call("open_agenda", {{"eventKey", "evt"}, {"title", "Other"}}), resolved("null"));
  EXPECT_EQ(read(agenda_file("evt")), "- Mine\n");
  const auto opened = shell_.opened_urls();
  // The two successful opens each gave a URL and the one refused for its null key gave none.
  // ASSERT guards the indexing below.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(opened[0].starts_with("file://") && opened[0].ends_with(file_name("evt"))) << opened[0];
}

TEST_F(Agendas, AMeetingContextJoinsTheInvitationAndTheAgendaFile) {
  write(agenda_file("evt"), "- Budget\n");
  write(agenda_file("bare"), "# Heading\n-\n");
  // An empty invitation adds nothing, not even the blank line that otherwise separates the two
  // parts.
  const auto plain = linked_recording("evt", std::string());
  const auto invited = linked_recording("evt", std::string("Invitation agenda"));
  // The file has only a heading and an empty bullet, so the invitation stands alone with no
  // separator after it.
  const auto headings = linked_recording("bare", std::string("Invitation agenda"));
  const auto unlinked = linked_recording(std::nullopt, std::nullopt);
  EXPECT_EQ(ok_json("meeting_context", {{"sessionId", plain}}), (Json{{"agenda", "- Budget\n"}, {"documents", Json::array()}}));
  EXPECT_EQ(ok_json("meeting_context", {{"sessionId", invited}})["agenda"], "Invitation agenda\n\n- Budget\n");
  EXPECT_EQ(ok_json("meeting_context", {{"sessionId", headings}})["agenda"], "Invitation agenda");
  EXPECT_EQ(ok_json("meeting_context", {{"sessionId", unlinked}})["agenda"], nullptr);
  EXPECT_EQ(call("meeting_context", {{"sessionId", 999}}), rejected("This meeting is no longer available."));
}

}  // namespace
}  // namespace corvalune::agenda
