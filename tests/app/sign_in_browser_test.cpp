// The browser of every sign-in is the shell's: the integrations' browser (which the web calendars and the
// note-taker imports sign in with as well) opens through the shell's looking open, so a shell that opened
// nothing makes the sign-in offer its link to the main window, and one that opened the page offers none.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "integrations/component.h"
#include "integrations/oauth_loopback.h"
#include "lib/component.h"

namespace corvalune::testing {
namespace {

class SignInBrowser : public AppFixture {
 protected:
  const integrations::oauth::BrowserHost* browser() {
    auto view = lib::ModuleLine<integrations::kModule>::view(app_);
    if (!view) {
      ADD_FAILURE() << view.error();
      return nullptr;
    }
    return &(*view)->browser;
  }

  std::vector<std::string> links_to_main() const {
    std::vector<std::string> payloads;
    for (const auto& emitted : shell_.emitted()) {
      if (emitted.event == "corvalune://browser-link" && emitted.label == "main")
        payloads.push_back(emitted.payload);
    }
    return payloads;
  }
};

constexpr std::string_view kPage = "https://auth.example/authorize?state=s";

TEST_F(SignInBrowser, APageTheShellOpenedOffersNoLink) {
  const auto* host = browser();
  ASSERT_NE(host, nullptr);
  {
    auto pending = integrations::oauth::open_authorization_page(*host, "Atlassian", std::string(kPage));
    EXPECT_FALSE(pending->offered());
  }
  EXPECT_EQ(shell_.opened_urls(), std::vector<std::string>{std::string(kPage)});
  EXPECT_TRUE(links_to_main().empty());
}

TEST_F(SignInBrowser, APageTheShellCouldNotOpenIsOfferedAndWithdrawnAfterwards) {
  shell_.fail_open_url = std::string(shell::kNothingOpenedText);
  const auto* host = browser();
  ASSERT_NE(host, nullptr);
  {
    auto pending = integrations::oauth::open_authorization_page(*host, "Atlassian", std::string(kPage));
    EXPECT_TRUE(pending->offered());
    EXPECT_EQ(links_to_main(),
              (std::vector<std::string>{
                  R"({"brand":"Atlassian","url":"https://auth.example/authorize?state=s","offered":true})"}));
  }
  const auto links = links_to_main();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1],
            R"({"brand":"Atlassian","url":"https://auth.example/authorize?state=s","offered":false})");
}

}  // namespace
}  // namespace corvalune::testing
