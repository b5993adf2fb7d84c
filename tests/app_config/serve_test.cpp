/*
 * Follows a request URL through serve_asset: the path is resolved to a stored entry, the entry is
 * decompressed, and a page gets fresh style nonces and a policy that lists them with its script
 * hashes. Tests of the built-in pages undo the nonces or parse the policy before comparing,
 * because both differ between responses. Tests of corrupt data, odd file types and exact policy
 * text pass a small FakeAssets table instead.
 */
#include "app_config/assets/serve.h"

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_config/assets/page_scripts.h"
#include "app_config/context.h"
#include "app_config/fake_assets.h"

namespace corvalune::app_config {
namespace {

using testing::FakeAssets;

const std::string kPolicy = content_security_policy(bridge_origins(4173));

// Returns the digits alone, in document order, which is also the order in which the policy lists
// the nonces.
std::vector<std::string> nonces_in(const std::string& body) {
  static const std::regex nonce(R"(nonce="(\d+)\")");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), nonce); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The body with every served nonce turned back into the placeholder, to compare with the stored page.
std::string with_placeholders(const std::string& body) {
  static const std::regex nonce(R"(nonce="\d+")");
  return std::regex_replace(body, nonce, "nonce=\"" + std::string(kStyleNoncePlaceholder) + "\"");
}

// Directive name → its sources, in order; also records the order of the directive names.
struct Policy {
  // Kept apart because the map sorts its keys and so loses the order of the text.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> sources;
};

// Splits at "; " and takes the first word of each part as the name. For "a b; c" the first part
// ends at 3 and the next starts at 5; no separator follows, so end becomes 6, start becomes 8 and
// the loop stops. A directive without sources appears in order but gets no entry in sources.
Policy parse_policy(const std::string& text) {
  Policy policy;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find("; ", start);
    if (end == std::string::npos) end = text.size();
    std::istringstream words(text.substr(start, end - start));
    std::string name, source;
    words >> name;
    policy.order.push_back(name);
    while (words >> source) policy.sources[name].push_back(source);
    start = end + 2;
  }
  return policy;
}

TEST(ServeAsset, PathsResolveThroughTheFallbacks) {
  struct Case {
    std::string url;
    std::string served;
  };
  // Query and fragment do not take part in the lookup, escapes are decoded, and a trailing slash
  // or a missing ".html" is tolerated. Names are case-sensitive. Whatever matches nothing gets the
  // main page with status 200, even a script path, so a wrong link does not show up as a 404.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/?lang=en#top", "/index.html"},
      {"/reminder.html?key=k1&title=Stand%20up&when=11%3A00", "/reminder.html"},
      {"/reminder", "/reminder.html"},
      {"/reminder.html/", "/reminder.html"},
      {"/%72eminder.html", "/reminder.html"},
      {"/dictation.html#x", "/dictation.html"},
      {"/editor/summary-editor.js", "/editor/summary-editor.js"},
      {"/editor/summary-editor.js?v=2", "/editor/summary-editor.js"},
      {"/no-such-page", "/index.html"},
      {"/no-such-script.js", "/index.html"},
      {"/REMINDER.html", "/index.html"},
      {"/editor", "/index.html"},
      {"/a..b.html", "/index.html"},  // ".." inside a name is not a segment
      {"/%zz", "/index.html"},        // a malformed escape is kept as text
  };
  for (const Case& c : cases) {
    shell::AssetResponse response = serve_asset(c.url, kPolicy);
    ASSERT_EQ(response.status, 200) << c.url;
    auto stored = get(c.served);
    ASSERT_TRUE(stored.has_value()) << c.served;
    if (c.served.ends_with(".html")) {
      // The stored page still holds the placeholders, so the served nonces are undone first;
      // everything else must match byte for byte.
      EXPECT_EQ(with_placeholders(response.body), *stored) << c.url;
      EXPECT_EQ(response.content_type, "text/html; charset=utf-8") << c.url;
      EXPECT_FALSE(response.content_security_policy.empty()) << c.url;
    } else {
      EXPECT_EQ(response.body, *stored) << c.url;
      EXPECT_EQ(response.content_type, "text/javascript; charset=utf-8") << c.url;
      EXPECT_EQ(response.content_security_policy, "") << c.url;
    }
  }
}

TEST(ServeAsset, TraversalAndNulAreRefused) {
  // The escaped forms show that segments are checked after decoding. "/editor/../reminder.html" is
  // refused although it would end at an existing page: dot segments are rejected, not resolved.
  for (std::string_view url : {"/..", "/../index.html", "/%2e%2e/index.html", "/editor/%2E%2E/index.html",
                               "/editor/../reminder.html", "/index.html%00", "/index%00.html"}) {
    shell::AssetResponse response = serve_asset(url, kPolicy);
    // The refusal has to come before the fallbacks, or these would be answered with the main page
    // and status 200.
    EXPECT_EQ(response.status, 404) << url;
    EXPECT_EQ(response.body, "asset not found") << url;
  }
}

TEST(ServeAsset, EachResponseCarriesFreshNoncesThatItsPolicyNames) {
  shell::AssetResponse first = serve_asset("/reminder.html", kPolicy);
  shell::AssetResponse second = serve_asset("/reminder.html", kPolicy);
  auto first_nonces = nonces_in(first.body);
  auto second_nonces = nonces_in(second.body);
  ASSERT_EQ(first_nonces.size(), 1u);
  ASSERT_EQ(second_nonces.size(), 1u);
  EXPECT_NE(first_nonces[0], second_nonces[0]);

  // Browsers ignore 'unsafe-inline' once a source list holds a nonce, so a policy naming any nonce
  // but the one in its own body would block the page's style element.
  auto first_style = parse_policy(first.content_security_policy).sources["style-src"];
  auto second_style = parse_policy(second.content_security_policy).sources["style-src"];
  EXPECT_EQ(first_style,
            (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + first_nonces[0] + "'"}));
  EXPECT_EQ(second_style,
            (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + second_nonces[0] + "'"}));
}

TEST(ServeAsset, PagePolicyExtendsTheConfiguredOneWithTheInlineScriptHashes) {
  shell::AssetResponse response = serve_asset("/", kPolicy);
  Policy served = parse_policy(response.content_security_policy);
  Policy configured = parse_policy(kPolicy);
  EXPECT_EQ(served.order, configured.order);
  for (const std::string& name : configured.order) {
    // These two are the directives that serving extends; the rest must pass through unchanged.
    if (name == "script-src" || name == "style-src") continue;
    EXPECT_EQ(served.sources[name], configured.sources[name]) << name;
  }

  // Find the inline scripts of the served page independently of the packer's parser: the main page's
  // scripts are plain <script> elements.
  std::vector<std::string> expected = {"'self'"};
  // The order matters in the final comparison: 'self', then the shell script hashes, then the
  // page's own scripts as they appear.
  for (const ShellScript& script : shell_scripts()) expected.emplace_back(script.hash);
  const std::string& body = response.body;
  for (std::size_t at = body.find("<script>"); at != std::string::npos; at = body.find("<script>", at + 1)) {
    // 8 is the length of "<script>". The hash is taken over the served text, so a nonce
    // replacement that altered a script would show up as a mismatch.
    std::size_t begin = at + 8;
    expected.push_back(
        csp_hash_source(std::string_view(body).substr(begin, body.find("</script>", begin) - begin)));
  }
  // 3 stands for 'self' and the main page's two inline scripts. Without this check, a search that
  // found no scripts could go unnoticed.
  ASSERT_EQ(expected.size(), 3 + shell_scripts().size());
  EXPECT_EQ(served.sources["script-src"], expected);
}

TEST(ServeAsset, EveryPlaceholderGetsItsOwnNonce) {
  std::string page = "<style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\"></style><style nonce=\"" +
                     std::string(kStyleNoncePlaceholder) + "\"></style>";
  // The hash is a made-up text that must reach the policy as it is; the page has no script to
  // match it.
  FakeAssets assets({{.path = "/index.html", .data = page, .script_hashes = {"'sha256-x'"}}});
  shell::AssetResponse response = serve_asset("/", "default-src 'self'; style-src 'self'", assets.table());
  auto nonces = nonces_in(response.body);
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
  // A directive the configured policy lacks is added at the end.
  EXPECT_EQ(response.content_security_policy, "default-src 'self'; style-src 'self' 'nonce-" + nonces[0] +
                                                  "' 'nonce-" + nonces[1] + "'; script-src 'sha256-x'");
}

TEST(ServeAsset, CorruptEntriesFallThrough) {
  // Without its last two bytes this is a stream that starts well but ends early, unlike "not
  // brotli", which is no stream at all. Neither may be served, not even the part that decodes.
  std::string folder_page = testing::brotli_compress("<p>folder page</p>");
  FakeAssets assets({
      {.path = "/index.html", .data = "<p>main</p>"},
      {.path = "/reminder.html", .data = "not brotli", .stored_raw = true},
      {.path = "/folder.html", .data = folder_page.substr(0, folder_page.size() - 2), .stored_raw = true},
      {.path = "/folder/index.html", .data = "<p>folder page</p>"},
  });
  // An entry that cannot be decoded counts as missing, so the next candidate is tried: the
  // folder's index page for "/folder", the main page for "/reminder.html".
  EXPECT_EQ(serve_asset("/reminder.html", kPolicy, assets.table()).body, "<p>main</p>");
  EXPECT_EQ(serve_asset("/folder", kPolicy, assets.table()).body, "<p>folder page</p>");

  // With the main page itself corrupt there is nothing left to fall back on.
  FakeAssets broken({{.path = "/index.html", .data = "garbage", .stored_raw = true}});
  shell::AssetResponse response = serve_asset("/", kPolicy, broken.table());
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "asset not found");
}

TEST(ServeAsset, ContentTypeFollowsTheExtensionElseTheContent) {
  struct Case {
    std::string path;
    std::string data;
    std::string content_type;
  };
  const std::string png = "\x89PNG\r\n\x1A\nIHDR";
  // A known extension decides alone. For the others the content does: the PNG signature gives
  // image/png, readable UTF-8 gives plain text, and other bytes give octet-stream.
  const Case cases[] = {
      {"/index.html", "<p>", "text/html; charset=utf-8"},
      {"/a.js", "a()", "text/javascript; charset=utf-8"},
      {"/a.css", "p{}", "text/css; charset=utf-8"},
      {"/a.png", png, "image/png"},
      {"/notice.txt", "MIT", "text/plain; charset=utf-8"},
      {"/a.json", "{}", "application/json"},
      {"/logo", png, "image/png"},
      {"/notes.md", "# caf\xC3\xA9", "text/plain; charset=utf-8"},
      {"/page.htm", "<!doctype html><script>x()</script>",
       "text/plain; charset=utf-8"},  // never sniffed as HTML
      {"/blob.bin", std::string("\0\x01\xFF", 3), "application/octet-stream"},
  };
  std::vector<testing::FakeFile> files;
  for (const Case& c : cases) files.push_back({.path = c.path, .data = c.data});
  FakeAssets assets(std::move(files));
  for (const Case& c : cases) {
    shell::AssetResponse response = serve_asset(c.path, kPolicy, assets.table());
    EXPECT_EQ(response.content_type, c.content_type) << c.path;
    // Files other than pages must come back byte for byte, including the 0xFF in "/blob.bin" that
    // a page would have replaced.
    if (!c.path.ends_with(".html")) {
      EXPECT_EQ(response.body, c.data) << c.path;
      EXPECT_EQ(response.content_security_policy, "") << c.path;
    }
  }
}

TEST(ServeAsset, InvalidUtf8InAPageIsReplaced) {
  const std::string replacement = "\xEF\xBF\xBD";
  // The literal is split after \xFF because a following "b" would be read as another hex digit.
  // 0xFF gives one replacement, and so does 0xC3, whose "(" is kept. The three bytes from 0xE6 are
  // valid. The encoded surrogate from 0xED gives three, one for each byte, and the cut-off
  // sequence from 0xF0 gives one, which makes the four at the end.
  const std::string page =
      "a\xFF"
      "b\xC3(\xE6\x97\xA5\xED\xA0\x80\xF0\x9F\x98";
  FakeAssets assets({{.path = "/index.html", .data = page}});
  EXPECT_EQ(serve_asset("/", kPolicy, assets.table()).body, "a" + replacement + "b" + replacement +
                                                                "(\xE6\x97\xA5" + replacement + replacement +
                                                                replacement + replacement);
}

}  // namespace
}  // namespace corvalune::app_config
