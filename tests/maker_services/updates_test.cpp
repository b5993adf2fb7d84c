// The update offer against a fake release service: the reply rules, and an offer that is shown in the
// main window and the tray, dismissed through the command, kept hidden across a restart for three days
// and offered again for a newer version.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app_config/version.h"
#include "base/clock.h"
#include "base/environment.h"
#include "commands/call_probe.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/component.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "store/settings.h"
#include "support/fake_maker_service.h"
#include "support/fake_shell.h"
#include "support/module_view.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "tray/tray.h"
#include "ui_language/ui_language.h"
#include "updates/commands.h"
#include "updates/component.h"
#include "updates/update_manager.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;

// Tests release replies at two depths: the UpdateReply tests call the parsing and fetching
// functions directly, while the UpdateOffer fixture wires a whole application to a fake release
// service, a fake shell and a manual clock. In the fixture a check fetches the reply, publish()
// passes the state on, and the shell is drained before its recorded events and tray are read. The
// store, clock and fakes belong to the fixture, not to the application object, so a second start()
// replaces only the application and keeps what was saved. The path below is the one the manager is
// expected to request under the base address.
constexpr std::string_view kReleasePath = "/v1/corvalune/release";

// The note contains bold markup, so the event assertion further down also shows that notes travel
// as literal text, neither escaped nor stripped.
std::string announce(std::string_view version) {
  return nlohmann::json{{"schema", 1},
                        {"release",
                         {{"version", version},
                          {"publishedAt", "2026-03-05"},
                          {"notes", {"Faster <b>start</b>"}},
                          {"localizedNotes", {{"zh-CN", {"启动更快"}}}}}}}
      .dump();
}

// The parse result is dereferenced unchecked, so version_text() has to be a valid semantic
// version. The cases below are written against an installed 0.1.4: if the application moved to
// 0.2.0, the cases that expect 0.2.0 to be offered would no longer hold.
updates::SemanticVersion installed() { return *updates::parse_semantic_version(app_config::version_text()); }

// --- The reply rules ---

TEST(UpdateReply, VersionsAndNotesAreChosenAndCleanedByTheRules) {
  // `offered` is the cleaned version text, not the announced one; nullopt means the reply was read
  // but there is nothing to offer.
  struct Case {
    std::string version;
    std::optional<std::string> offered;
  };
  // Offered texts lose their spaces, the leading v and the build metadata. Build metadata does not
  // take part in ranking, so 0.1.4+other equals the installed version and is not newer. A leading
  // zero, as in 1.02.0, makes the version invalid.
  const Case cases[] = {
      {"  v0.2.0 ", "0.2.0"},
      {"0.2.0+build.7", "0.2.0"},
      {"0.1.4", std::nullopt},
      {"0.1.4+other", std::nullopt},
      {"0.1.3", std::nullopt},
      {"0.2.0-beta.1", "0.2.0-beta.1"},
      {"0.1.4-rc.1", std::nullopt},  // a pre-release of the installed version ranks below it
      {"0.2.0-" + std::string(35, 'a'), std::nullopt},  // 41 characters
      {"1.02.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only schema and version are sent, so this also shows that the date and both kinds of notes
    // are optional.
    const std::string body = nlohmann::json{{"schema", 1}, {"release", {{"version", c.version}}}}.dump();
    auto offer = updates::read_announcement(body, installed());
    // There are two layers: the outer result fails only for an unreadable reply, the inner
    // optional says whether there is an offer. Even a malformed version such as 1.02.0 must pass
    // this assertion and end as an empty offer.
    ASSERT_TRUE(offer) << c.version << ": " << offer.error();
    EXPECT_EQ(*offer ? std::optional<std::string>((*offer)->version) : std::nullopt, c.offered) << c.version;
  }

  // Thirty notes go in. The second holds only control characters and white space and is dropped,
  // leaving 29, of which 24 are kept. The drop has to come before the cut: cutting to 24 first and
  // then dropping the blank one would leave 23.
  std::vector<std::string> notes(30, "");
  notes[0] = std::string(300, 'x');
  notes[1] = " \x01\x02 \t ";
  for (int i = 2; i < 30; ++i) notes[static_cast<std::size_t>(i)] = "line  " + std::to_string(i) + "\x07";
  // The date lacks its leading zeros. Of the localized notes, the empty language key, the
  // 17-character key and the language whose only line is blank must all disappear, leaving zh-CN.
  nlohmann::json release{{"version", "0.3.0"},
                         {"publishedAt", "2026-1-5"},
                         {"notes", notes},
                         {"localizedNotes", {{"", {"a"}}, {std::string(17, 'k'), {"b"}}, {"de", {"  "}}, {"zh-CN", {"中"}}}}};
  auto offer = updates::read_announcement(nlohmann::json{{"schema", 1}, {"release", release}}.dump(), installed());
  ASSERT_TRUE(offer && *offer);
  const auto& kept = **offer;
  // A bad date costs only the date; the rest of the offer is still used.
  EXPECT_EQ(kept.published_at, std::nullopt);
  ASSERT_EQ(kept.notes.size(), 24u);
  // 300 characters become 279 plus the ellipsis, 280 in all.
  EXPECT_EQ(kept.notes[0], std::string(279, 'x') + "…");
  // Index 1 now holds what was note 2: the blank note is gone, the double space is collapsed and
  // the trailing control character is removed.
  EXPECT_EQ(kept.notes[1], "line 2");
  EXPECT_EQ(kept.localized_notes, (std::map<std::string, std::vector<std::string>>{{"zh-CN", {"中"}}}));

  // Surrounding spaces are trimmed before the date is judged, but a full timestamp, tried next, is
  // not shortened to its date.
  release["publishedAt"] = " 2026-01-05 ";
  offer = updates::read_announcement(nlohmann::json{{"schema", 1}, {"release", release}}.dump(), installed());
  EXPECT_EQ((*offer)->published_at, "2026-01-05");
  release["publishedAt"] = "2026-01-05T10:00:00Z";
  offer = updates::read_announcement(nlohmann::json{{"schema", 1}, {"release", release}}.dump(), installed());
  EXPECT_EQ((*offer)->published_at, std::nullopt);
}

TEST(UpdateReply, RefusedRepliesGiveTheirTexts) {
  FakeMakerService fake;
  const std::string url = fake.base_url() + std::string(kReleasePath);
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The text around the padding is 19 characters in front and 2 behind, 21 in all, so the body is
  // exactly 65536 bytes and one more space puts it over the limit.
  const std::string at_limit = R"({"schema":1,"pad":")" + std::string(65536 - 21, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 65536u);
  // Errors are compared as prefixes. For broken JSON and for a repeated key the expectation stops
  // after the colon, because the rest is the parser's own wording. A repeated version is refused
  // rather than letting one of the two win, and 204 is refused although it is a success status.
  const Case cases[] = {
      {404, "{}", "recommended release returned HTTP 404"},
      {204, "", "recommended release returned HTTP 204"},
      {200, R"({"schema":2})", "recommended release schema 2 is not the expected 1"},
      {200, "{\"schema\":1,", "recommended release: "},
      {200, R"({"schema":1,"release":{"version":"1.0.0","version":"2.0.0"}})", "recommended release: "},
      {200, R"({"schema":1,"release":{"notes":[]}})", "recommended release: missing field `version`"},
      {200, at_limit + " ", "recommended release reply is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    fake.set_reply(std::string(kReleasePath), {c.status, c.body});
    auto offer = updates::fetch_offer(url, installed());
    ASSERT_FALSE(offer) << c.body.substr(0, 60);
    EXPECT_TRUE(offer.error().text().starts_with(c.error)) << offer.error();
  }
  // A reply of exactly the limit is read.
  fake.set_reply(std::string(kReleasePath), {200, at_limit});
  // This body has no release in it, so what counts is that the fetch succeeds, not that it yields
  // an offer.
  EXPECT_TRUE(updates::fetch_offer(url, installed()));

  // Plain http only to loopback.
  auto refused = updates::fetch_offer("http://example.org/v1/corvalune/release", installed());
  EXPECT_EQ(refused.error().text(), "release URL must be https, not http");
  // A loopback host does not excuse other schemes; the exception is for http alone.
  EXPECT_EQ(updates::fetch_offer("ftp://127.0.0.1/x", installed()).error().text(),
            "release URL must be https, not ftp");
  EXPECT_TRUE(updates::fetch_offer("not a url", installed()).error().text().starts_with("release URL: "));
  // The request asks for JSON and names the application.
  const auto sent = fake.requests().back();
  EXPECT_NE(sent.headers.find("Accept: application/json"), std::string::npos);
  EXPECT_NE(sent.headers.find("User-Agent: Corvalune/" + app_config::version_text()), std::string::npos);
}

// A sign is accepted on either side of zero, while a fraction or exponent is not. The last input
// has 20 digits, beyond the 19-digit maximum of a signed 64-bit integer, and must give nullopt
// instead of a wrapped or clamped value.
TEST(UpdateReply, DismissalTimesParseAsSignedDecimals) {
  EXPECT_EQ(updates::parse_dismissal_time("+1700000000"), 1700000000);
  EXPECT_EQ(updates::parse_dismissal_time("-5"), -5);
  EXPECT_EQ(updates::parse_dismissal_time("1.7e9"), std::nullopt);
  EXPECT_EQ(updates::parse_dismissal_time(""), std::nullopt);
  EXPECT_EQ(updates::parse_dismissal_time("99999999999999999999"), std::nullopt);
}

// --- The offer in the application ---

class UpdateOffer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened once per test and kept in the fixture, so every start() in a test sees the settings
    // saved by the application before it.
    store_ = std::shared_ptr<store::StoreHandle>(open_store(temp_.path()));
    start();
  }

  // A new application on the same store, as after a restart.
  void start() {
    // This destroys the previous application. handler_ was made from that object, so it must not
    // be called again until it is rebuilt near the end of start().
    app_ = std::make_unique<lib::Services>();
    app_->shell.set(&shell_);
    // Has to be set before UpdateManager::create() below, which takes the release address from
    // this environment.
    app_->environment.set("CORVALUNE_RELEASE_BASE_URL", fake_.base_url());
    app_->store.set(store_);
    app_->ui_language.set(std::make_shared<ui_language::UiLanguageState>(ui_language::UiLanguagePreference::english));
    app_->tray.set(*tray::build(shell_, false));
    auto manager = updates::UpdateManager::create(app_->environment);
    ASSERT_TRUE(manager);
    app_->updates.set(*manager);
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    ASSERT_TRUE(updates::install_update_commands(*dispatcher, update_view()));
    app_->dispatcher = dispatcher;
    handler_ = lib::make_command_handler(*app_);
    // Loads the dismissed version and time that an earlier application saved. It runs before the
    // first check, so that check can already judge the offer as dismissed.
    app_->updates.get()->restore_dismissal(store_.get());
  }

  // One shutdown per test is enough: all applications started in a test share this runtime. It
  // comes before the fixture's members are destroyed.
  void TearDown() override { runtime_->shutdown(); }

  lib::testing::Answer call(const std::string& name) {
    return lib::testing::one_answer(handler_, name, "main", "{}");
  }

  // The update module's view, as assembly builds it from the shared services.
  updates::Services& update_view() { return *lib::ModuleLine<updates::kModule>::view(*app_).value(); }

  // A check as the thread runs it: publish when the state changed.
  void check() {
    auto manager = app_->updates.get();
    ASSERT_TRUE(manager->check_once());
    manager->publish(update_view());
    // Callers look at events and the tray straight after check(), so the shell's pending work is
    // finished here.
    shell_.drain();
  }

  // Returns nullopt when the menu has no update item, which is how the tests see that an offer is
  // hidden.
  std::optional<std::string> tray_update_item() const {
    for (const auto& item : shell_.tray().items) {
      if (item.id == tray::kUpdateItem) return item.text;
    }
    return std::nullopt;
  }

  // Walks the events in the order they were emitted and lets later ones overwrite earlier ones.
  // The result is a JSON null if the main window has received no update event.
  nlohmann::json last_update_event() const {
    nlohmann::json last;
    for (const auto& emitted : shell_.emitted()) {
      if (emitted.event == "corvalune://update" && emitted.label == "main") last = nlohmann::json::parse(emitted.payload);
    }
    return last;
  }

  // Declaration order matters, since members are destroyed in reverse: the application keeps a
  // plain pointer to shell_, the clock override refers to clock_, and the store lives in temp_'s
  // folder, so each of these is declared before its user.
  FakeMakerService fake_;
  // In milliseconds; the dismissal time is saved in whole seconds, so this start value is stored
  // as 1780000000.
  base::ManualClock clock_{1'780'000'000'000};
  base::ScopedClockOverride clock_override_{clock_};
  TempDir temp_;
  FakeShell shell_;
  std::shared_ptr<store::StoreHandle> store_;
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(1);
  std::unique_ptr<lib::Services> app_;
  lib::CommandHandler handler_;
};

TEST_F(UpdateOffer, IsShownDismissedForThreeDaysAcrossARestartAndOfferedAgainWhenNewer) {
  // last_update_event() accepts only events for the label main, so the window with that label
  // exists before the first check.
  shell::WindowOptions main;
  main.label = "main";
  ASSERT_TRUE(shell_.create_window(main));
  const std::string installed_text = app_config::version_text();

  // Before any check: nothing offered, not checked.
  EXPECT_EQ(call("update_state"),
            resolved(R"({"installedVersion":")" + installed_text +
                     R"(","installedBuild":"15","release":null,"dismissed":false,"checked":false})"));
  // Dismissing without an offer changes nothing and saves nothing.
  EXPECT_EQ(call("dismiss_update").ok, true);
  // The outer value() shows that the read itself worked; the inner nullopt means the setting was
  // not written.
  EXPECT_EQ(store::load_setting(*store_, "update_dismissed_version").value(), std::nullopt);

  fake_.set_reply(std::string(kReleasePath), {200, announce("0.2.0")});
  check();
  const auto event = last_update_event();
  EXPECT_EQ(event["release"]["version"], "0.2.0");
  EXPECT_EQ(event["release"]["notes"], nlohmann::json::array({"Faster <b>start</b>"}));
  EXPECT_EQ(event["dismissed"], false);
  EXPECT_EQ(event["checked"], true);
  EXPECT_EQ(tray_update_item(), "Update to Corvalune 0.2.0…");

  // The interface language switches: the item follows.
  app_->ui_language.get()->set_preference(ui_language::UiLanguagePreference::chinese);
  // The flag picks the language, true for Chinese and false for English. The preference is set to
  // match before each call.
  view_of<updates::kSurfacesModule>(*app_).source().relabel(true);
  shell_.drain();
  EXPECT_EQ(tray_update_item(), "更新到 Corvalune 0.2.0…");
  app_->ui_language.get()->set_preference(ui_language::UiLanguagePreference::english);
  // Back to English, because the tray texts expected later in this test are English.
  view_of<updates::kSurfacesModule>(*app_).source().relabel(false);
  shell_.drain();

  const auto dismissed = call("dismiss_update");
  ASSERT_TRUE(dismissed.ok) << dismissed.text;
  shell_.drain();
  // The reply already carries the new state, and the event emitted to the main window has to agree
  // with it.
  EXPECT_EQ(nlohmann::json::parse(dismissed.text)["dismissed"], true);
  EXPECT_EQ(last_update_event()["dismissed"], true);
  EXPECT_EQ(tray_update_item(), std::nullopt);
  EXPECT_EQ(store::load_setting(*store_, "update_dismissed_version").value(), "0.2.0");
  EXPECT_EQ(store::load_setting(*store_, "update_dismissed_at").value(), "1780000000");

  // A restart two days later: the same offer stays hidden.
  clock_.advance(std::chrono::hours(48));
  start();
  check();
  EXPECT_EQ(last_update_event()["dismissed"], true);
  EXPECT_EQ(tray_update_item(), std::nullopt);

  // Three days after the dismissal the offer shows again.
  clock_.advance(std::chrono::hours(24));
  // Exactly 72 hours have now passed since the dismissal, 1780259200 against 1780000000 in
  // seconds. The end is exclusive: at 259200 seconds the offer is no longer hidden. No restart is
  // involved, so each check judges the dismissal anew.
  check();
  EXPECT_EQ(last_update_event()["dismissed"], false);
  EXPECT_EQ(tray_update_item(), "Update to Corvalune 0.2.0…");

  // Dismissed again, then a newer version is announced: it is offered at once.
  ASSERT_TRUE(call("dismiss_update").ok);
  shell_.drain();
  EXPECT_EQ(tray_update_item(), std::nullopt);
  // The clock stands still here. The fresh dismissal belongs to 0.2.0 and does not match 0.3.0, so
  // the version alone brings the offer back.
  fake_.set_reply(std::string(kReleasePath), {200, announce("0.3.0")});
  check();
  EXPECT_EQ(last_update_event()["release"]["version"], "0.3.0");
  EXPECT_EQ(last_update_event()["dismissed"], false);
  EXPECT_EQ(tray_update_item(), "Update to Corvalune 0.3.0…");

  // A reply without a release clears the offer and the item.
  fake_.set_reply(std::string(kReleasePath), {200, R"({"schema":1})"});
  check();
  EXPECT_TRUE(last_update_event()["release"].is_null());
  EXPECT_EQ(tray_update_item(), std::nullopt);

  // A failed check changes nothing.
  fake_.set_reply(std::string(kReleasePath), {500, "{}"});
  // Called directly, because the helper check() asserts success.
  EXPECT_EQ(app_->updates.get()->check_once().error().text(), "recommended release returned HTTP 500");
  EXPECT_EQ(app_->updates.get()->state().checked, true);

  // The download page is the build's own address, never one from a reply.
  EXPECT_EQ(call("open_download_page"), resolved("null"));
  // Built from the base address in the environment, the same one the release request uses.
  EXPECT_EQ(shell_.opened_urls().back(), fake_.base_url() + "/download");
}

TEST_F(UpdateOffer, DismissalNeedsTheStore) {
  fake_.set_reply(std::string(kReleasePath), {200, announce("0.2.0")});
  check();
  // Has to be replaced before start(), which hands store_ to the new application and restores the
  // dismissal from it. Starting and checking must both work with a store that failed to open.
  store_ = std::shared_ptr<store::StoreHandle>(store::StoreHandle::failed("disk I/O error"));
  start();
  check();
  EXPECT_EQ(call("dismiss_update"), rejected("Transcript storage is unavailable: disk I/O error"));
  // The offer stays visible when saving fails: the state in memory must not claim a dismissal that
  // was not stored.
  EXPECT_EQ(app_->updates.get()->state().dismissed, false);
}

TEST(UpdateBuild, WithoutAReleaseAddressNothingIsChecked) {
  base::Environment no_release;
  no_release.set("CORVALUNE_RELEASE_BASE_URL", "");
  // Having no release address is not a creation error: the manager is still built, and callers see
  // the lack of an address in its release_url().
  auto manager = updates::UpdateManager::create(no_release);
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->release_url(), "");
  EXPECT_EQ(updates::download_page_url(no_release), "");
}

}  // namespace
}  // namespace corvalune::testing
