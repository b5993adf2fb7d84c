/*
 * Checks how inline script text is cut out of a page and turned into a hash source for the policy.
 * The text must be exact, because a browser hashes what stands between the tags byte for byte.
 */
#include "app_config/assets/page_scripts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvalune::app_config {
namespace {

TEST(PageScripts, InlineScriptsAreTheExactTextOfScriptsWithoutSrc) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  };
  // Comments, styles and titles hold text, not elements, so a script tag inside them yields
  // nothing. An empty script still counts and gives an empty string.
  const Case cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<script>\n  keep(  'spacing' );\n</script>", {"\n  keep(  'spacing' );\n"}},
      {"<script></script>", {""}},
      {"<script src=x.js></script><script>b()</script>", {"b()"}},
      {"<script defer SRC=\"x.js\"></script>", {}},
      {"<SCRIPT type=\"module\">c()</SCRIPT >", {"c()"}},
      {"<script data-src=\"x.js\">d()</script>", {"d()"}},  // not a src attribute
      {"<script title=\"a>b\">e()</script>", {"e()"}},      // ">" inside a quoted value
      {"<script>x = '</scrip' + '<b>';</script>", {"x = '</scrip' + '<b>';"}},
      {"<!-- <script>hidden()</script> --><script>f()</script>", {"f()"}},
      {"<style>/* <script>no()</script> */</style><script>g()</script>", {"g()"}},
      {"<title><script>no()</script></title>", {}},
      {"<scripts>no()</scripts><p>text</p>", {}},
      {"<head><script>one()</script></head><body><script>two()</script></body>", {"one()", "two()"}},
  };
  for (const Case& c : cases) {
    auto scripts = inline_scripts(c.html);
    ASSERT_TRUE(scripts.has_value()) << c.html << ": " << scripts.error();
    EXPECT_EQ(std::vector<std::string>(scripts->begin(), scripts->end()), c.scripts) << c.html;
  }
}

TEST(PageScripts, UnclosedMarkupFails) {
  // Each text ends inside a script, an attribute value, a comment or a style, and must give an
  // error rather than the scripts found so far.
  for (std::string_view html : {"<script>a()", "<script src=\"x.js", "<!-- open", "<style>a{}"}) {
    EXPECT_FALSE(inline_scripts(html).has_value()) << html;
  }
}

TEST(PageScripts, HashSourceIsBase64Sha256) {
  // A SHA-256 digest has 32 bytes, so its Base64 form is 44 characters ending in one "=". The
  // single quotes are part of the source.
  EXPECT_EQ(csp_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

}  // namespace
}  // namespace corvalune::app_config
