#pragma once
// The application with the capture service bridge and the real capture-service stand-in (tests/sidecar's
// fixture), plus the phone link created as start-up creates it: bound to loopback, with an in-memory
// keychain, a recorded DNS-SD advertisement and shortened limits.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "lib/component.h"
#include "phone_link/component.h"
#include "phone_link/services.h"
#include "phone_link/texts.h"
#include "sidecar/sidecar_fixture.h"
#include "store/settings.h"
#include "support/phone_standin.h"

namespace corvalune::testing {

class PhoneLinkFixture : public SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    // Its view as the application builds it: the capture service's phone hooks reach it.
    auto view = lib::ModuleLine<phone_link::kModule>::view(app_);
    ASSERT_TRUE(view) << view.error();
    phone_ = *view;
    ASSERT_TRUE(lib::ModuleLine<phone_link::kModule>::install(*app_.dispatcher, app_));
    auto& options = phone_->options;
    options.bind_address = "127.0.0.1";
    options.keychain = keychain_;
    options.advertise = [this](const platform::DnsSdService& service) {
      advertised_.push_back(service);
      if (advertise_error_) return std::expected<platform::DnsSdResult, int>(std::unexpect, advertise_error_);
      return std::expected<platform::DnsSdResult, int>(platform::DnsSdResult{});
    };
    // Far longer than an ordinary request needs, even on a loaded machine running sanitized builds (a TLS
    // handshake there has taken over a second); the tests of the deadlines themselves shorten them.
    options.timings.request_read = std::chrono::seconds(10);
    options.timings.transfer_read = std::chrono::seconds(10);
    options.timings.request_total = std::chrono::seconds(15);
    options.timings.tls_handshake = std::chrono::seconds(15);
    options.timings.connection_total = std::chrono::seconds(30);
    options.timings.accept_poll = std::chrono::milliseconds(10);
  }

  void TearDown() override {
    phone_link::shutdown(*phone_);
    SidecarFixture::TearDown();
  }

  // A manual clock for the rest of the test, installed until the fixture ends: the link's threads read the
  // clock until TearDown has shut the link down, so it outlives the test body.
  base::ManualClock& manual_clock(std::int64_t unix_millis) {
    clock_.emplace(unix_millis);
    use_clock_.emplace(*clock_);
    return *clock_;
  }

  // Creates the link as start-up does (after any settings rows the test wrote).
  void create_link() {
    phone_link::create_phone_link(*phone_, temp_.path());
    link_ = phone_->link.get();
    ASSERT_TRUE(link_);
  }

  nlohmann::json command(const std::string& name, const std::string& args = "{}") {
    const auto answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.ok ? nlohmann::json::parse(answer.text) : nlohmann::json();
  }

  // Switches the link on and opens a pairing window; the stand-in that scanned its code.
  PhoneStandIn scanned_phone() {
    EXPECT_EQ(command("set_phone_link_enabled", R"({"enabled":true})")["status"], "ready");
    const auto view = command("start_phone_pairing");
    auto link = scan_pairing_link(view["pairing"]["url"].get<std::string>());
    EXPECT_TRUE(link);
    return PhoneStandIn(link.value_or(PairingLink{}));
  }

  // The phone's reply, or a failure naming why there was none (a refused connection, no reply in time).
  static nlohmann::json replied(const Result<nlohmann::json>& reply) {
    if (!reply) {
      ADD_FAILURE() << "the phone got no reply: " << reply.error();
      return nlohmann::json();
    }
    return *reply;
  }

  PhoneStandIn paired_phone(const std::string& name = "Ana's phone") {
    PhoneStandIn phone = scanned_phone();
    auto paired = phone.pair(name);
    EXPECT_TRUE(paired && (*paired)["ok"] == true) << (paired ? paired->dump() : paired.error().text());
    return phone;
  }

  std::string setting(std::string_view key) {
    auto value = store::load_setting(*store_, key);
    return value && *value ? **value : std::string();
  }

  // Every file name in the inbox folder, sorted.
  std::vector<std::string> inbox_files() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(temp_ / "phone-inbox", ignored))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::optional<base::ManualClock> clock_;
  std::optional<base::ScopedClockOverride> use_clock_;
  std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
  std::vector<platform::DnsSdService> advertised_;
  int advertise_error_ = 0;  // a daemon's error code for the next registrations
  phone_link::Services* phone_ = nullptr;
  std::shared_ptr<phone_link::PhoneLink> link_;
};

}  // namespace corvalune::testing
