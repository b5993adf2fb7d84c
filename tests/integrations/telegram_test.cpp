// Telegram against the fake Bot API over HTTPS: connecting a bot, finding chats in its updates and adding
// one by reference, the saved list's rules, the bot's links, a sent message read back into the fake's
// message id, and the bot token (which the Bot API puts in every address) kept out of every error text and
// log line.

#include "integrations/providers/telegram.h"

#include <future>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "integrations/provider_fixture.h"
#include "integrations/providers/reply_reference.h"

namespace corvalune::integrations {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using corvalune::testing::FakeOAuthServer;
using telegram::TelegramChat;

Json group(std::int64_t id, std::string title) {
  return {{"id", id}, {"type", "group"}, {"title", title}};
}
// The kind is the key that holds the message inside the update, so one helper can build ordinary
// messages, channel posts and edited posts.
Json message_in(const Json& chat, const char* kind = "message") {
  return {{"update_id", 1}, {kind, {{"message_id", 1}, {"chat", chat}}}};
}
// The status tells whether the bot is now in the chat: "left" takes the chat off the list,
// "administrator" puts it on.
Json membership(const Json& chat, std::string status) {
  return {{"update_id", 2}, {"my_chat_member", {{"chat", chat}, {"new_chat_member", {{"status", status}}}}}};
}

// The fake bot is declared first because the services are built with its CA file, which lets HTTPS
// to the fake pass verification. The constructor then points the Telegram endpoint at the fake.
struct TelegramFixture : ::testing::Test {
  corvalune::testing::FakeTelegram bot;
  provider_testing::ProviderServices app{bot.ca_file()};

  TelegramFixture() { app.services.endpoints.telegram_api = bot.api_url(); }

  // Needs an existing Telegram connection, since at() throws without one.
  std::vector<TelegramChat> saved() {
    return telegram::saved_chats(app.configuration().connections.at(IntegrationProvider::telegram).fields);
  }
  // The token is part of the path and is read at each call, so after a test changes bot.token the
  // result is a different path.
  std::string path(const std::string& method) { return "/bot" + bot.token + "/" + method; }
};

TEST_F(TelegramFixture, ConnectTrimsTheTokenAndCarriesChatsOverOnlyForTheSameBot) {
  auto connected = app.call("connect_telegram", {{"token", "  " + bot.token + "\t"}});
  ASSERT_TRUE(connected) << connected.error().text();
  // The reply goes back to the caller, so the token may not appear in it even though it was just
  // accepted.
  EXPECT_EQ(connected->find(bot.token), std::string::npos);
  const Connection connection = app.configuration().connections.at(IntegrationProvider::telegram);
  EXPECT_EQ(connection.secret, bot.token);
  EXPECT_EQ(connection.label, "@corvalune_fake_bot");
  EXPECT_EQ(connection.fields,
            (std::map<std::string, std::string>{{"bot", "corvalune_fake_bot"}, {"chats", "[]"}}));

  // An older connection with only "chat_id": reconnecting the same token keeps that chat in "chats".
  app.replace([](Configuration& c) {
    // Only the fields are replaced; the secret stays, so the next connect sees the same bot. A
    // bare "chat_id" has no title or kind, which is why the migrated record uses the id as its
    // title and "chat" as its kind.
    c.connections[IntegrationProvider::telegram].fields = {{"bot", "corvalune_fake_bot"},
                                                           {"chat_id", "-100123"}};
  });
  ASSERT_TRUE(app.call("connect_telegram", {{"token", bot.token}}));
  EXPECT_EQ(app.configuration().connections.at(IntegrationProvider::telegram).fields.at("chats"),
            R"([{"id":"-100123","title":"-100123","kind":"chat"}])");
  EXPECT_FALSE(app.configuration().connections.at(IntegrationProvider::telegram).fields.contains("chat_id"));

  // A new token of the same bot keeps them; another bot starts empty.
  bot.token = "123456789:AAF-renewed";
  ASSERT_TRUE(app.call("connect_telegram", {{"token", bot.token}}));
  EXPECT_EQ(saved().size(), 1u);
  // Above, the token changed but the username did not, and the one chat survived. Now both change,
  // and chats of the old bot would be of no use to the new one.
  bot.username = "another_bot";
  bot.token = "987654321:other";
  ASSERT_TRUE(app.call("connect_telegram", {{"token", bot.token}}));
  EXPECT_EQ(saved().size(), 0u);
}

TEST_F(TelegramFixture, MalformedTokensAndChatReferencesAreRefusedBeforeAnyRequest) {
  // In order: two colons, 33 digits before the colon, nothing after it, a dot after it, and no
  // colon at all.
  for (const std::string& token :
       std::vector<std::string>{"1:a:b", std::string(33, '1') + ":abc", "123:", "123:a.b", "nodigits"}) {
    EXPECT_EQ(app.call("connect_telegram", {{"token", token}}).error().code(), "invalid_input") << token;
  }
  ASSERT_TRUE(app.call("connect_telegram", {{"token", bot.token}}));
  // In order: 21 digits after the minus, an "@" with no name, 65 letters after the "@", and a word
  // that is neither a number nor an "@" name.
  for (const std::string& chat :
       std::vector<std::string>{"-" + std::string(21, '1'), "@", "@" + std::string(65, 'a'), "chat"}) {
    EXPECT_EQ(app.call("telegram_add_chat", {{"chat", chat}}).error().code(), "invalid_input") << chat;
  }
  // The count covers the whole server, so it proves that none of the malformed values above caused
  // a request.
  EXPECT_EQ(bot.server().requests().size(), 1u);  // the one getMe
  // "@" and one letter is a reference of the right form: Telegram decides.
  EXPECT_EQ(app.call("telegram_add_chat", {{"chat", "@a"}}).error().text(),
            "invalid_input: Bad Request: chat not found");
  EXPECT_EQ(bot.server().requests_to(path("getChat")).size(), 1u);
}

TEST_F(TelegramFixture, FindingChatsReadsUpdatesWithoutConfirmingThem) {
  ASSERT_TRUE(app.call("connect_telegram", {{"token", bot.token}}));
  const Json left_group = group(-1001, "Leaving");
  const Json channel = {{"id", -1002}, {"type", "channel"}, {"title", "News"}};
  // The group -1001 is seen and then left, so it disappears. Chat 7 is listed by its username
  // rather than the first name. Chat -1003 appears twice and the later title wins. The id 1.5 is
  // not a whole number, and chat 9 has a blank title, which its username does not make up for, so
  // both are skipped.
  bot.updates = Json::array(
      {message_in(left_group), membership(left_group, "left"), membership(channel, "administrator"),
       message_in({{"id", 7}, {"type", "private"}, {"first_name", "Ann"}, {"username", "ann"}}),
       message_in(group(-1003, "Old name"), "channel_post"),
       message_in(group(-1003, "New name"), "edited_channel_post"),
       message_in({{"id", 1.5}, {"type", "group"}, {"title", "fraction"}}),
       message_in({{"id", 9}, {"type", "group"}, {"title", "  "}, {"username", "x"}})});
  ASSERT_TRUE(app.call("telegram_find_chats"));
  const std::vector<TelegramChat> expected = {
      {"-1002", "News", "channel"}, {"7", "@ann", "private"}, {"-1003", "New name", "group"}};
  EXPECT_EQ(saved(), expected);
  const auto query = FakeOAuthServer::decode_form(bot.server().requests_to(path("getUpdates")).at(0).query);
  // There must be no "offset" here: with one, Telegram treats earlier updates as confirmed and
  // stops returning them, and the second search below would find nothing.
  EXPECT_EQ(query, (std::map<std::string, std::string>{{"limit", "100"}, {"timeout", "0"}}));
  // Again: the same updates give the same list.
  ASSERT_TRUE(app.call("telegram_find_chats"));
  EXPECT_EQ(saved(), expected);

  // Telegram does not serve getUpdates while a webhook is set, so this case has its own error
  // code.
  bot.webhook = true;
  EXPECT_EQ(app.call("telegram_find_chats").error().code(), "telegram_webhook");
}

TEST_F(TelegramFixture, TheListKeepsTheLastFiftyChats) {
  std::vector<TelegramChat> chats;
  for (int i = 0; i < 50; ++i) chats.push_back({std::to_string(-i - 1), "chat", "group"});
  // The list starts with ids -1 to -50. Removing -2 and adding -99 leaves 50 again, so nothing is
  // cut and -1 keeps its place with the new title.
  const auto merged =
      telegram::merge_chats(chats, {{"-1", "renamed", "group"}, {"-99", "new", "group"}}, {"-2"});
  ASSERT_EQ(merged.size(), 50u);
  EXPECT_EQ(merged.front(), (TelegramChat{"-1", "renamed", "group"}));  // replaced in place, then kept
  EXPECT_EQ(merged.back().id, "-99");
  // 49 chats and three new ones make 52, so the two oldest, -1 and -2, are dropped and -3 comes
  // first.
  const auto three_more =
      telegram::merge_chats(std::vector<TelegramChat>(chats.begin(), chats.begin() + 49),
                            {{"1", "a", "group"}, {"2", "b", "group"}, {"3", "c", "group"}}, {});
  EXPECT_EQ(three_more.size(), 50u);
  EXPECT_EQ(three_more.front().id, "-3");
  // A stored list that is not JSON still gets a valid "chat_id".
  EXPECT_EQ(telegram::saved_chats({{"chats", "not json"}, {"chat_id", "@news"}}),
            (std::vector<TelegramChat>{{"@news", "@news", "chat"}}));
}

TEST_F(TelegramFixture, AFindOverlappingAReconnectOfAnotherBotSavesNothing) {
  ASSERT_TRUE(app.call("connect_telegram", {{"token", bot.token}}));
  bot.updates = Json::array({message_in(group(-5, "Team"))});
  // The delayed reply keeps the search waiting long enough for the connection to change. It
  // contains a valid group, so an empty list at the end means that the result was discarded and
  // not that nothing was found.
  bot.server().push_reply(path("getUpdates"),
                          FakeOAuthServer::reply(200, Json{{"ok", true}, {"result", bot.updates}}.dump(),
                                                 "application/json", {}, 500ms));
  // std::launch::async is needed: a deferred call would not start until get(), and the wait below
  // would be for a request that nobody had sent.
  auto finding = std::async(std::launch::async, [&] { return app.call("telegram_find_chats"); });
  // Once the request has arrived, the search is already using the old token. Changing the secret
  // sooner could let it start with the new one, and there would be no overlap to test.
  bot.server().wait_for(path("getUpdates"), 1);
  app.replace([](Configuration& c) { c.connections[IntegrationProvider::telegram].secret = "55:other-bot"; });
  EXPECT_EQ(finding.get().error().code(), "telegram_changed");
  EXPECT_TRUE(saved().empty());
}

TEST_F(TelegramFixture, TheBotTokenStaysOutOfErrorTextsAndLogs) {
  ASSERT_TRUE(app.call("connect_telegram", {{"token", bot.token}}));
  ::testing::internal::CaptureStderr();
  // A refusal whose text quotes the address it was sent to.
  bot.server().push_reply(
      path("getUpdates"),
      FakeOAuthServer::reply(
          401,
          Json{{"ok", false}, {"description", "Unauthorized: /bot" + bot.token + "/getUpdates"}}.dump()));
  // This refusal is valid JSON with a description that reaches the user, so the token must be cut
  // out of the text itself.
  const auto refused = app.call("telegram_find_chats");
  // This reply is HTML and not JSON, so it takes the path for bodies that cannot be parsed, which
  // must not quote the token either.
  bot.server().push_reply(path("getChat"),
                          FakeOAuthServer::reply(500, "<html>" + bot.token + "</html>", "text/html"));
  const auto failed = app.call("telegram_add_chat", {{"chat", "@news"}});
  // The service is gone: the transport's own error names the address.
  app.services.endpoints.telegram_api = "https://127.0.0.1:9";
  const auto unreachable = app.call("telegram_find_chats");
  // Capture ends only after the third call, so the log covers all three failures.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // The whole token is replaced, digits included, and the rest of the description stays readable.
  EXPECT_EQ(refused.error().text(), "connection_rejected: Unauthorized: /bot[hidden]/getUpdates");
  EXPECT_EQ(failed.error().code(), "connection_rejected");
  EXPECT_EQ(unreachable.error().code(), "connection_failed");
  // Only the part after the colon is searched for: with "12:abc" that is "abc". This also catches
  // a text that hides the number but still shows the rest.
  const std::string secret_part = bot.token.substr(bot.token.find(':') + 1);
  for (const std::string& text :
       {refused.error().text(), failed.error().text(), unreachable.error().text(), logged}) {
    EXPECT_EQ(text.find(secret_part), std::string::npos) << text;
  }
}

TEST_F(TelegramFixture, TheBotLinkOpensForAKnownKind) {
  EXPECT_EQ(app.call("open_telegram_link", {{"kind", "group"}}).error().code(), "not_connected");
  ASSERT_TRUE(app.call("connect_telegram", {{"token", bot.token}}));
  // "supergroup" is a chat type in Telegram but not a kind of link, so it is refused although the
  // bot is connected.
  EXPECT_EQ(app.call("open_telegram_link", {{"kind", "supergroup"}}).error().code(), "invalid_input");
  // The handler does nothing with the address; the test reads it from app.opened instead.
  app.browser = [](const std::string&) {};
  ASSERT_TRUE(app.call("open_telegram_link", {{"kind", "group"}}));
  EXPECT_EQ(app.opened.back(), "https://t.me/corvalune_fake_bot?startgroup=corvalune");
  EXPECT_EQ(telegram::link_url({}, "bot_name", "channel").value(),
            "https://t.me/bot_name?startchannel&admin=post_messages");
  // "private" is a valid kind for a saved chat, yet there is no link for it.
  EXPECT_EQ(telegram::link_url({}, "bot", "private").error().code(), "invalid_input");
}

TEST_F(TelegramFixture, AddedChatReceivesAMessageWhoseIdIsTheReference) {
  ASSERT_TRUE(app.call("connect_telegram", {{"token", bot.token}}));
  bot.chats["@news"] = {{"id", -1004}, {"type", "channel"}, {"title", "News"}};
  // The spaces around the name are trimmed before the lookup. The chat is saved under the numeric
  // id from the reply, not under the name that was typed.
  ASSERT_TRUE(app.call("telegram_add_chat", {{"chat", " @news "}}));
  EXPECT_EQ(saved(), (std::vector<TelegramChat>{{"-1004", "News", "channel"}}));

  // The message is posted straight to the fake, so the reply body is what the service returned and
  // the reference is taken from that alone.
  const auto sent = provider_testing::post_prepared(
      bot.ca_file(), bot.api_url() + path("sendMessage"),
      Json{{"chat_id", -1004}, {"text", "Notes are ready"}}.dump(), std::nullopt);
  ReplyKind kind;
  kind.kind = ReplyKind::Kind::telegram;
  const auto reading = providers::reply_reference(kind, sent.body);
  // ASSERT stops the test here if nothing was posted, as posted()[0] is read below.
  ASSERT_EQ(bot.posted().size(), 1u);
  EXPECT_TRUE(reading.read);
  EXPECT_EQ(reading.reference, bot.posted()[0].reference);
}

TEST(TelegramChats, ChatObjectsBecomeValidRecordsOrNothing) {
  // No expected value means that the chat is refused. A private chat without any name, the unknown
  // type "bot" and an id given as a string are all refused. The largest unsigned 64-bit number is
  // refused too, as it would turn into -1 if forced into a signed id. A title of 130 characters is
  // not refused but cut to 120.
  const struct {
    Json chat;
    std::optional<TelegramChat> expected;
  } cases[] = {
      {{{"id", 5}, {"type", "private"}, {"first_name", "Ann"}}, TelegramChat{"5", "Ann", "private"}},
      {{{"id", 5}, {"type", "private"}, {"first_name", "Ann"}, {"last_name", "Lee"}},
       TelegramChat{"5", "Ann Lee", "private"}},
      {{{"id", -5}, {"type", "group"}, {"title", " T "}, {"username", "u"}},
       TelegramChat{"-5", "T", "group"}},
      {{{"id", 5}, {"type", "private"}}, std::nullopt},
      {{{"id", 5}, {"type", "bot"}, {"title", "x"}}, std::nullopt},
      {{{"id", "5"}, {"type", "group"}, {"title", "x"}}, std::nullopt},
      {{{"id", 18446744073709551615ull}, {"type", "group"}, {"title", "x"}}, std::nullopt},
      {{{"id", 5}, {"type", "group"}, {"title", std::string(130, 'x')}},
       TelegramChat{"5", std::string(120, 'x'), "group"}},
  };
  for (const auto& c : cases) EXPECT_EQ(telegram::parse_chat(c.chat), c.expected) << c.chat;
}

}  // namespace
}  // namespace corvalune::integrations
