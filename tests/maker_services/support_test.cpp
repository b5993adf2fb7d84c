// Support through the dispatcher against a fake support service: a ticket round trip that sends exactly
// the trimmed subject and text, the field and reply rules, opening a ticket's page, and the problem
// details with and without a failed capture-service start.

#include <nlohmann/json.hpp>
#include <set>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "commands/call_probe.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/component.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "support/component.h"
#include "support/fake_maker_service.h"
#include "support/fake_shell.h"
#include "telemetry/events.h"
#include "telemetry/manager.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;

constexpr std::string_view kTickets = "/v1/support/tickets";
// "st_" and 32 lower-case hex digits, 35 characters in all; the malformed numbers below are cut
// from it.
const std::string kTicket = "st_0123456789abcdef0123456789abcdef";

// Each test gets its own fixture. A call runs from handler_ through the dispatcher installed in
// SetUp to the support commands; their HTTP requests end in fake_, and the pages and events they
// raise end in shell_.
class SupportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.shell.set(&shell_);
    // Tests change this variable again later, and the commands must follow the new value without a
    // new handler.
    app_.environment.set("CORVALUNE_SUPPORT_BASE_URL", fake_.base_url());
    app_.telemetry.set(telemetry_);
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // commands.
    ASSERT_TRUE(lib::ModuleLine<support::kModule>::install(*dispatcher, app_));
    // handler_ was already built from app_ by now, so no call may be made before this assignment.
    app_.dispatcher = dispatcher;
  }
  // gtest runs TearDown before it destroys the fixture, so the runtime is shut down while the
  // fakes and app_ still exist.
  void TearDown() override { runtime_->shutdown(); }

  lib::testing::Answer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return lib::testing::one_answer(handler_, name, "main", args.dump());
  }

  FakeMakerService fake_;
  FakeShell shell_;
  lib::Services app_;
  // Has an empty environment of its own; what SetUp puts into app_.environment does not reach it.
  std::shared_ptr<telemetry::TelemetryManager> telemetry_ =
      std::make_shared<telemetry::TelemetryManager>(base::Environment{});
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(2);
  // Must stay declared after app_, because members are initialised in declaration order and this
  // one reads app_.
  lib::CommandHandler handler_ = lib::make_command_handler(app_);
};

TEST_F(SupportCommands, ATicketRoundTripSendsExactlyWhatWasShown) {
  // The service says "pending", yet the command must answer "open"; the "closed" further down is
  // passed on unchanged.
  fake_.set_reply(std::string(kTickets), {201, R"({"id":")" + kTicket + R"(","status":"pending"})"});
  const std::string text = "Describe what happened:\n\nDiagnostic details:\n{\n  \"platform\": \"linux\"\n}";
  // Only the outer white space may go: the spaces around the subject and the final line end and
  // space of the body. The line breaks inside the text must survive.
  EXPECT_EQ(call("create_support_ticket", {{"subject", "  Report a transcription problem "}, {"body", text + "\n "}}),
            resolved(R"({"id":")" + kTicket + R"(","status":"open"})"));
  const auto sent = fake_.wait_for(std::string(kTickets), 1);
  // Stops the test here if nothing arrived, since sent[0] would then be out of range.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // Comparing parsed JSON ignores key order but still fails on any field beyond these two.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body),
            (nlohmann::json{{"subject", "Report a transcription problem"}, {"body", text}}));

  fake_.set_reply(std::string(kTickets), {200, R"({"id":")" + kTicket + R"(","status":"closed"})"});
  EXPECT_EQ(call("create_support_ticket", {{"subject", "s"}, {"body", "b"}}),
            resolved(R"({"id":")" + kTicket + R"(","status":"closed"})"));

  EXPECT_EQ(call("open_support_ticket", {{"ticketId", kTicket}}), resolved("null"));
  EXPECT_EQ(shell_.opened_urls().back(), fake_.base_url() + "/support/" + kTicket);
}

TEST_F(SupportCommands, FieldsRepliesAndTicketNumbersAreChecked) {
  // This reply carries no status, and the ticket is still accepted.
  fake_.set_reply(std::string(kTickets), {200, R"({"id":")" + kTicket + R"("})"});
  EXPECT_TRUE(call("create_support_ticket", {{"subject", std::string(200, 's')}, {"body", "b"}}).ok);
  // 200 characters passed just above; one more is refused.
  EXPECT_EQ(call("create_support_ticket", {{"subject", std::string(201, 's')}, {"body", "b"}}),
            rejected(support::kSubjectTooLongText));
  EXPECT_EQ(call("create_support_ticket", {{"subject", "   "}, {"body", "b"}}), rejected(support::kSubjectEmptyText));
  std::string two_byte;
  // Each "é" takes two bytes in UTF-8, so the body is 8000 characters but 16000 bytes.
  for (int i = 0; i < 8000; ++i) two_byte += "é";
  EXPECT_EQ(call("create_support_ticket", {{"subject", "s"}, {"body", two_byte}}),
            rejected(support::kDescriptionTooLongText));
  // Counted after the refused fields, so that the loop below can be checked for one request per
  // reply, with no retry.
  const std::size_t before = fake_.requests().size();

  struct Reply {
    int status;
    std::string body;
    std::string error;
  };
  const Reply replies[] = {
      {200, R"({"id":"st_0123456789ABCDEF0123456789ABCDEF"})", "The support server returned an invalid ticket number."},
      {200, "not json", "The support server returned an invalid ticket number."},
      {500, "{}", "The support server answered 500 Internal Server Error."},
  };
  for (const auto& reply : replies) {
    fake_.set_reply(std::string(kTickets), {reply.status, reply.body});
    EXPECT_EQ(call("create_support_ticket", {{"subject", "s"}, {"body", "b"}}), rejected(reply.error));
  }
  EXPECT_EQ(fake_.requests().size(), before + 3);

  // In turn: 34 characters, one too few; a wrong prefix; and full length with a last character
  // that is no hex digit.
  for (const std::string& bad : std::vector<std::string>{kTicket.substr(0, 34), "sx" + kTicket.substr(2), kTicket.substr(0, 34) + "g"}) {
    EXPECT_EQ(call("open_support_ticket", {{"ticketId", bad}}), rejected("The support ticket number is invalid."));
  }
  // Nothing opens the ticket's page: the main window offers its link instead.
  shell_.fail_open_url = "no browser";
  // The command still succeeds when the page cannot be opened; the failure shows only in the event
  // checked below.
  EXPECT_EQ(call("open_support_ticket", {{"ticketId", kTicket}}), resolved("null"));
  EXPECT_EQ(shell_.opened_urls().size(), 0u);
  // back() on an empty list is undefined, hence the fatal check first.
  ASSERT_FALSE(shell_.emitted().empty());
  EXPECT_EQ(shell_.emitted().back().event, "corvalune://browser-link");
  EXPECT_EQ(shell_.emitted().back().payload,
            R"({"url":")" + fake_.base_url() + "/support/" + kTicket + R"(","offered":true})");
}

TEST_F(SupportCommands, WithoutASupportAddressNothingIsSent) {
  EXPECT_EQ(call("support_state"), resolved(R"({"configured":true})"));
  app_.environment.set("CORVALUNE_SUPPORT_BASE_URL", "");
  // The page asks before anybody writes a ticket.
  EXPECT_EQ(call("support_state"), resolved(R"({"configured":false})"));
  EXPECT_EQ(call("create_support_ticket", {{"subject", "s"}, {"body", "b"}}),
            rejected("Support is not configured in this build."));
  EXPECT_EQ(call("open_support_ticket", {{"ticketId", kTicket}}), rejected("Support is not configured in this build."));
  // Unlike the calls above, this one has an address, and it is refused for its scheme.
  app_.environment.set("CORVALUNE_SUPPORT_BASE_URL", "http://support.example");
  EXPECT_EQ(call("create_support_ticket", {{"subject", "s"}, {"body", "b"}}),
            rejected("Support URL must be https, not http"));
  // The fake's address was set at first, so this also shows that support_state answers without
  // contacting the service.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(SupportCommands, ProblemDetailsShowTheLastFailedStart) {
  auto details = nlohmann::json::parse(call("capture_problem_details").text);
  std::set<std::string> keys;
  // Collecting the keys in a set makes the comparison below exact: an extra detail fails it as
  // surely as a lost one.
  for (const auto& [key, value] : details.items()) keys.insert(key);
  keys.erase("osVersion");  // only where the system names itself
  EXPECT_EQ(keys, (std::set<std::string>{"appVersion", "architecture", "platform"}));

  // This is the manager that SetUp put into app_, so the command sees the failure. Nothing here
  // calls enable(), and the details must show it all the same.
  telemetry_->record_capture_startup_failure(
      [] {
        auto properties = telemetry::base_properties();
        properties["stage"] = "spawn";
        properties["reason"] = "spawn_failed";
        properties["protocol"] = 2;
        properties["hostTerminated"] = false;
        return properties;
      }());
  details = nlohmann::json::parse(call("capture_problem_details").text);
  EXPECT_EQ(details["stage"], "spawn");
  // The properties set above hold no time, so it has to be added when the failure is kept.
  EXPECT_TRUE(details.contains("occurredAt"));
  // The failure's fields join the general details instead of replacing them.
  EXPECT_TRUE(details.contains("architecture"));
}

}  // namespace
}  // namespace corvalune::testing
