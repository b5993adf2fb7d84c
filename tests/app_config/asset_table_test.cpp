/*
 * Checks the built-in page table against hashes worked out afresh from the pages and scripts it
 * serves, then checks lookup and decoding on small tables made with FakeAssets. Entries are stored
 * brotli-compressed under a path with a leading "/", and get() returns the decoded text or
 * nothing. hashes() gives the script sources for a page's content security policy: those of the
 * shared shell scripts first, then the page's own. A browser refuses an inline script whose hash
 * does not match, so both sides must agree exactly.
 */
#include "app_config/assets/asset_table.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_config/assets/page_scripts.h"
#include "app_config/fake_assets.h"

namespace corvalune::app_config {
namespace {

using testing::FakeAssets;
using testing::FakeFile;

// Keeps the table's order, since the tests compare whole lists and not sets.
std::vector<std::string> shell_hashes() {
  std::vector<std::string> out;
  for (const ShellScript& script : shell_scripts()) out.emplace_back(script.hash);
  return out;
}

TEST(AssetTable, BuiltInPagesCarryTheHashesOfTheirInlineScripts) {
  // Pages and how many inline scripts of their own each must have.
  const std::map<std::string, std::size_t> pages = {
      {"/index.html", 2},
      {"/reminder.html", 0},  // the reminder pages share reminder.js
      {"/recording-stop-reminder.html", 0},
      {"/follow-up-reminder.html", 0},
      {"/detected-meeting.html", 0},  // its scripts are files
      {"/dictation.html", 0},
  };
  // The counts are fixed so that an inline script added to or lost from a page fails here, even if
  // its hash is right.
  for (const auto& [path, own] : pages) {
    auto page = get(path);
    ASSERT_TRUE(page.has_value()) << path;
    auto scripts = inline_scripts(*page);
    ASSERT_TRUE(scripts.has_value()) << path;
    ASSERT_EQ(scripts->size(), own) << path;
    std::vector<std::string> expected = shell_hashes();
    for (std::string_view script : *scripts) expected.push_back(csp_hash_source(script));
    EXPECT_EQ(hashes(path), expected) << path;
    // The placeholder must still be in the stored page, or there would be no place to put the
    // style nonce.
    EXPECT_NE(page->find(kStyleNoncePlaceholder), std::string::npos) << path << " has no style nonce";
  }
}

TEST(AssetTable, BuiltInShellScriptsAreHashedWholeAndInNameOrder) {
  auto scripts = shell_scripts();
  for (const ShellScript& script : scripts)
    EXPECT_EQ(script.hash, csp_hash_source(script.text)) << script.name;
  EXPECT_TRUE(std::ranges::is_sorted(scripts, {}, &ShellScript::name));
}

TEST(AssetTable, BuiltInEntriesAllDecompressAndLookupIsByExactKey) {
  std::vector<std::string> paths;
  // iterate() hands out the stored bytes, while get() decodes them, so calling it here tries each
  // entry once.
  iterate([&](std::string_view path, std::span<const unsigned char> compressed) {
    paths.emplace_back(path);
    EXPECT_TRUE(path.starts_with('/')) << path;
    EXPECT_FALSE(compressed.empty()) << path;
    EXPECT_TRUE(get(path).has_value()) << path;
  });
  EXPECT_TRUE(std::ranges::is_sorted(paths));
  EXPECT_NE(std::ranges::find(paths, "/editor/summary-editor.js"), paths.end());
  // The editor is the bundle the build made, with the notices of what it contains beside it.
  const auto editor = get("/editor/summary-editor.js");
  ASSERT_TRUE(editor);
  EXPECT_NE(editor->find("define(\"summaryEditor\""), std::string::npos);
  const auto notices = get("/editor/summary-editor.notices.txt");
  ASSERT_TRUE(notices);
  for (std::string_view package : {"@tiptap/core", "@tiptap/markdown", "@tiptap/extension-table", "prosemirror-view"}) {
    EXPECT_NE(notices->find(package), std::string::npos) << package;
  }

  EXPECT_FALSE(get("index.html").has_value());  // keys carry their leading "/"
  EXPECT_FALSE(get("/missing.html").has_value());
  EXPECT_FALSE(get("/").has_value());
  // A path that is no page, or is not in the table, still gets the shell hashes rather than an
  // empty list.
  EXPECT_EQ(hashes("/editor/summary-editor.js"), shell_hashes());
  EXPECT_EQ(hashes("/missing.html"), shell_hashes());
}

TEST(AssetTable, CorruptEntriesReadAsMissing) {
  std::string good = testing::brotli_compress("plain text");
  // stored_raw puts the bytes in as they are; otherwise FakeAssets compresses them. So
  // "/empty.txt" has no stream at all and reads as missing, while "/empty-file.txt" is a valid
  // stream that decodes to "".
  FakeAssets assets({
      {.path = "/good.txt", .data = "plain text"},
      {.path = "/garbage.txt", .data = "not a brotli stream", .stored_raw = true},
      {.path = "/truncated.txt", .data = good.substr(0, good.size() / 2), .stored_raw = true},
      {.path = "/trailing.txt", .data = good + "x", .stored_raw = true},
      {.path = "/empty.txt", .data = "", .stored_raw = true},
      {.path = "/empty-file.txt", .data = ""},
  });
  EXPECT_EQ(assets.table().get("/good.txt"), "plain text");
  EXPECT_EQ(assets.table().get("/empty-file.txt"), "");
  for (std::string_view path : {"/garbage.txt", "/truncated.txt", "/trailing.txt", "/empty.txt"}) {
    EXPECT_FALSE(assets.table().get(path).has_value()) << path;
  }
}

TEST(AssetTable, LargeEntriesDecodeThroughTheWindow) {
  std::string large;
  // Changing numbers rather than one repeated character, so that wrongly ordered or repeated
  // output would show in the comparison.
  for (int i = 0; large.size() < 100'000; ++i) large += std::to_string(i * 7919) + ' ';
  FakeAssets assets({{.path = "/large.txt", .data = large}});
  EXPECT_EQ(assets.table().get("/large.txt"), large);
}

TEST(AssetTable, ShellHashesComeBeforeThePageOwn) {
  // Made-up hashes that do not match the script texts: the table must return what is stored, not
  // work it out again.
  const ShellScript shell[] = {{"a.js", "one()", "'sha256-one'"}, {"b.js", "two()", "'sha256-two'"}};
  FakeAssets assets({{.path = "/page.html", .data = "<p>", .script_hashes = {"'sha256-page'"}}},
                    {std::begin(shell), std::end(shell)});
  EXPECT_EQ(assets.table().hashes("/page.html"),
            (std::vector<std::string>{"'sha256-one'", "'sha256-two'", "'sha256-page'"}));
  EXPECT_EQ(assets.table().hashes("/other.html"), (std::vector<std::string>{"'sha256-one'", "'sha256-two'"}));
}

}  // namespace
}  // namespace corvalune::app_config
