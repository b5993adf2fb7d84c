// The application socket client in this process, against a fake application: credentials, socket
// location and trust, time-outs, and strict reading of the reply.

#include "mcp_protocol/app_client.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mcp_protocol/app_environment.h"
#include "mcp_server/fake_application.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

using mcp_protocol::ApplicationError;
using mcp_protocol::AppReply;
using mcp_protocol::call_app;
using mcp_protocol::Credentials;
using mcp_protocol::Operation;
using nlohmann::json;
using Answer = FakeApplication::Answer;

// Sets (or, with no value, removes) environment variables for one test and puts them back afterwards.
class ScopedEnvironment {
 public:
  // Each old value is copied into a std::string before apply() runs, because the pointer from
  // getenv may no longer be valid once the environment changes. A map holds each name once, so
  // what is saved is the value from before this object and not one it has set itself.
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
    for (const auto& [name, value] : changes) {
      const char* before = std::getenv(name.c_str());
      saved_[name] = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
      apply(name, value);
    }
  }
  // Names that were unset before are saved without a value, so apply() removes them again instead
  // of leaving them set to empty text. Nested guards unwind in reverse order, which brings back
  // the outermost values last.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }
  // A copy would put the old values back a second time, possibly after another guard has changed
  // them.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // The last argument of setenv makes it overwrite; with 0 a variable inherited from the shell
  // would keep its value. setenv copies the text, so the map's strings need not outlive the call.
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

ApplicationError error(const std::string& code, const std::string& message) {
  return ApplicationError::make(code, message);
}

// The one answer for several causes: no usable socket path, a failed connection, an application
// that stays silent or hangs up, and a listener of another user. A caller cannot tell them apart
// by the error.
const ApplicationError kNotRunning = error("corvalune_unavailable", "Corvalune is not running.");

// "ok <result>" or "<code>: <message>", for readable comparisons.
std::string describe(const AppReply& reply) {
  // dump() without arguments writes compact JSON, so expected texts must have no spaces: a result
  // of 1 under "a" reads ok {"a":1}.
  if (reply) return "ok " + reply->dump();
  return reply.error().code + ": " + reply.error().message;
}

// The access token has priority and is split at its first dot, so id.sec.ret gives the id "id" and
// the secret "sec.ret". A token that is present but malformed is an error even when a good id and
// token pair is set; only a blank or non-UTF-8 one falls through to the pair. In the pair, the
// client id is checked before the token.
TEST(AppCredentials, AccessTokenOrClientIdAndToken) {
  const struct {
    std::optional<std::string> access_token, client_id, token;
    // The alternative held here also decides the outcome: Credentials means the read must succeed,
    // a string means it must fail with that message.
    std::variant<Credentials, std::string> expected;  // credentials, or the permission_denied message
  } cases[] = {
      {"id.secret", "other", "other", Credentials{"id", "secret"}},
      {"id.sec.ret", std::nullopt, std::nullopt, Credentials{"id", "sec.ret"}},
      {" id . secret ", std::nullopt, std::nullopt, Credentials{" id ", " secret "}},  // used as written
      {"id.", "cid", "tok", "CORVALUNE_MCP_ACCESS_TOKEN is invalid."},
      {".secret", "cid", "tok", "CORVALUNE_MCP_ACCESS_TOKEN is invalid."},
      {"nodot", "cid", "tok", "CORVALUNE_MCP_ACCESS_TOKEN is invalid."},
      {" .secret", "cid", "tok", "CORVALUNE_MCP_ACCESS_TOKEN is invalid."},
      {"id.\u3000", "cid", "tok", "CORVALUNE_MCP_ACCESS_TOKEN is invalid."},  // ideographic space is blank
      {"   ", "cid", "tok", Credentials{"cid", "tok"}},                       // blank counts as absent
      {"id\xff.secret", "cid", "tok", Credentials{"cid", "tok"}},             // not UTF-8 counts as absent
      {std::nullopt, "cid", "tok", Credentials{"cid", "tok"}},
      {std::nullopt, std::nullopt, "tok", "CORVALUNE_MCP_CLIENT_ID is missing."},
      {std::nullopt, " ", "tok", "CORVALUNE_MCP_CLIENT_ID is missing."},
      {std::nullopt, "cid", std::nullopt, "CORVALUNE_MCP_TOKEN is missing."},
      {std::nullopt, "cid", "\t", "CORVALUNE_MCP_TOKEN is missing."},
  };
  for (const auto& c : cases) {
    // All three variables are given in each round, and those without a value are removed, so
    // tokens from the developer's own shell cannot change the outcome. The guard must stay alive
    // until read_credentials() has returned.
    ScopedEnvironment environment({{"CORVALUNE_MCP_ACCESS_TOKEN", c.access_token},
                                   {"CORVALUNE_MCP_CLIENT_ID", c.client_id},
                                   {"CORVALUNE_MCP_TOKEN", c.token}});
    const auto credentials = mcp_protocol::read_credentials();
    const std::string label = c.access_token.value_or("(unset)");
    if (const auto* expected = std::get_if<Credentials>(&c.expected)) {
      // The streamed text calls error(), which is valid only on a failed result. That holds
      // because GoogleTest evaluates the message only when the assertion fails.
      ASSERT_TRUE(credentials.has_value()) << label << ": " << credentials.error().message;
      EXPECT_EQ(*credentials, *expected) << label;
    } else {
      ASSERT_FALSE(credentials.has_value()) << label;
      EXPECT_EQ(credentials.error(), error("permission_denied", std::get<std::string>(c.expected))) << label;
    }
  }
}

// The override, then the runtime folder, then the pointer the application left under HOME.
TEST(AppSocketPath, OverrideRuntimeFolderOrPointer) {
  TempDir home;
  // The folder has 85 characters, and the application folder and socket name add 45, which makes
  // 130. A Linux socket address holds 108 bytes, so this runtime folder must be passed over in
  // favour of the pointer.
  const std::string long_runtime = "/run/" + std::string(80, 'r');
  struct Case {
    std::optional<std::string> override_path;
    std::optional<std::string> runtime;
    std::optional<std::string> pointer;  // the pointer file's text; none for no file
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/run/x y/s.sock", "/run/user/7", "/tmp/p/corvalune-mcp-v1.sock\n", "/run/x y/s.sock"},
      {std::nullopt, "/run/user/7", "/tmp/p/corvalune-mcp-v1.sock\n",
       "/run/user/7/digital.yorv.corvalune/corvalune-mcp-v1.sock"},
      {std::nullopt, std::nullopt, "/tmp/p/corvalune-mcp-v1.sock\n", "/tmp/p/corvalune-mcp-v1.sock"},
      {std::nullopt, "run/relative", "/tmp/p/corvalune-mcp-v1.sock", "/tmp/p/corvalune-mcp-v1.sock"},
      {std::nullopt, long_runtime, "/tmp/p/corvalune-mcp-v1.sock\n", "/tmp/p/corvalune-mcp-v1.sock"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "relative/corvalune-mcp-v1.sock\n", std::nullopt},
      {std::nullopt, std::nullopt, "/" + std::string(120, 'p') + "\n", std::nullopt},
      {std::nullopt, std::nullopt, "/tmp/a\n/tmp/b\n", std::nullopt},
  };
  const std::string pointer = mcp::wire::pointer_path(home.path().string());
  // The full path is spelled out because the application and this client must agree on it. Using
  // only pointer_path() to write the file would hide a change of location.
  EXPECT_EQ(pointer, home.path().string() + "/.local/state/digital.yorv.corvalune/mcp-socket");
  std::filesystem::create_directories(std::filesystem::path(pointer).parent_path());
  for (const Case& c : cases) {
    // Without this a case that has no pointer file would still find the one from the round before.
    // Removing a file that does not exist is not an error.
    std::filesystem::remove(pointer);
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before socket_path() reads it.
    if (c.pointer) std::ofstream(pointer) << *c.pointer;
    // HOME points into the temporary folder, which keeps a pointer left by a real application on
    // this machine out of the test.
    ScopedEnvironment environment({{"CORVALUNE_MCP_SOCKET", c.override_path},
                                   {"XDG_RUNTIME_DIR", c.runtime},
                                   {"HOME", home.path().string()}});
    EXPECT_EQ(mcp_protocol::socket_path(), c.expected)
        << c.runtime.value_or("(no runtime)") << " " << c.pointer.value_or("(no pointer)");
  }
  {
    // With no HOME there is no place to look for a pointer either. The access token is set so that
    // missing credentials cannot be the reason why call_app fails below.
    ScopedEnvironment environment({{"CORVALUNE_MCP_SOCKET", std::nullopt},
                                   {"XDG_RUNTIME_DIR", std::nullopt},
                                   {"HOME", std::nullopt},
                                   {"CORVALUNE_MCP_ACCESS_TOKEN", "id.secret"}});
    EXPECT_EQ(mcp_protocol::socket_path(), std::nullopt);
    EXPECT_EQ(call_app(Operation::list_tools(), std::nullopt).error(), kNotRunning);
  }
}

// Sixteen base64 characters of 6 bits each carry 96 bits, or 12 bytes, with no padding. Two ids in
// a row must differ, since each request is expected to have its own.
TEST(AppRequestId, SixteenUrlSafeCharacters) {
  const std::string id = mcp_protocol::new_request_id();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(id, mcp_protocol::new_request_id());
  // The bytes fb ff split into the 6-bit groups 62, 63 and 60, which covers both characters that
  // differ from ordinary base64. The next check has 4 bytes become 6 characters, with no equals
  // signs at the end.
  EXPECT_EQ(mcp_protocol::base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(mcp_protocol::base64url("abcd"), "YWJjZA");
}

// GoogleTest builds a new fixture for each test, so each gets its own folder. The folder outlives
// the fake applications, which are locals of the test body.
class AppClient : public ::testing::Test {
 protected:
  // A call against an application at `socket` with short time-outs.
  AppReply call(const std::string& socket, const std::optional<std::string>& revision = std::nullopt) {
    // The credentials and the socket path are in force only during this call and are read from the
    // environment by call_app. The token splits into the id "client" and the token "secret", which
    // the request line test looks for.
    ScopedEnvironment environment(
        {{"CORVALUNE_MCP_ACCESS_TOKEN", "client.secret"}, {"CORVALUNE_MCP_SOCKET", socket}});
    const json arguments = {{"recording_id", "r1"}};
    mcp_protocol::ClientLimits limits;
    limits.receive_timeout = std::chrono::milliseconds(300);
    limits.send_timeout = std::chrono::milliseconds(300);
    return call_app(Operation::call_tool("get_recording", arguments), revision, limits);
  }

  TempDir dir;
};

// Strict does not mean closed: an unknown extra member is accepted, and a null reason counts as
// absent. A repeated key, a missing retryable, a member of the wrong type or broken UTF-8 spoils
// the whole reply, even when ok is true. A well-formed reply that merely lacks its result or error
// gets a message of its own.
TEST_F(AppClient, RepliesAreReadStrictly) {
  const std::string invalid = "internal_error: Invalid Corvalune MCP IPC response.";
  const struct {
    std::string reply;
    std::string expected;
  } cases[] = {
      {R"({"ok":true,"result":{"a":1},"extra":1})"
       "\n",
       R"(ok {"a":1})"},
      {R"({"ok":true,"result":[]})", "ok []"},  // the end of the stream ends the line
      {R"({"ok":true})"
       "\n",
       "internal_error: Corvalune returned no MCP result."},
      {R"({"ok":true,"result":null})"
       "\n",
       "internal_error: Corvalune returned no MCP result."},
      {R"({"ok":false})"
       "\n",
       "internal_error: Corvalune returned no MCP error."},
      {R"({"ok":false,"error":null})"
       "\n",
       "internal_error: Corvalune returned no MCP error."},
      {R"({"ok":false,"error":{"code":"x","message":"m","retryable":false,"reason":null}})"
       "\n",
       "x: m"},
      {R"({"ok":"yes","result":1})"
       "\n",
       invalid},
      {R"({"result":1})"
       "\n",
       invalid},
      {R"({"ok":true,"ok":true,"result":1})"
       "\n",
       invalid},
      {R"({"ok":true,"result":1,"error":"bad"})"
       "\n",
       invalid},
      {R"({"ok":false,"error":{"code":"x","message":"m"}})"
       "\n",
       invalid},
      {R"({"ok":false,"error":{"code":"x","message":"m","retryable":false,"retry_after_ms":-1}})"
       "\n",
       invalid},
      {R"({"ok":false,"error":{"code":"x","message":"m","retryable":false,"entity":7}})"
       "\n",
       invalid},
      {"{\"ok\":true,\"result\":\"\xff\"}\n", invalid},
      {"[]\n", invalid},
      {"not json\n", invalid},
      {"\n", invalid},
  };
  int round = 0;
  for (const auto& c : cases) {
    // Each round uses a folder of its own (app0, app1 and so on), so no round can meet the socket
    // of an earlier one. The handler may refer to c because the application ends with the round.
    FakeApplication app(dir / ("app" + std::to_string(round++)),
                        [&](const json&) { return Answer::raw(c.reply); });
    EXPECT_EQ(describe(call(app.socket_path())), c.expected) << c.reply;
  }
}

TEST_F(AppClient, ApplicationErrorsKeepTheirOptionalFields) {
  const json sent = {
      {"code", "scope_restricted"}, {"message", "Outside."}, {"retryable", true}, {"reason", "date"},
      {"retry_after_ms", 3000},     {"entity", "recording"}, {"id", "r1"},        {"other", 1}};
  FakeApplication app(dir / "app", [&](const json&) { return Answer::error(sent); });
  // The expected value starts from the plain error and gets just the fields the client should take
  // over. The member "other" that was sent has no counterpart here and must be dropped without
  // spoiling the reply.
  ApplicationError expected = error("scope_restricted", "Outside.");
  expected.retryable = true;
  expected.reason = "date";
  expected.retry_after_ms = 3000;
  expected.entity = "recording";
  expected.id = "r1";
  const AppReply reply = call(app.socket_path());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), expected);
}

TEST_F(AppClient, ReplyLineLimit) {
  constexpr std::size_t kLimit = 1'048'576;
  // The head has 21 characters and the ending 3, so the padding is the wanted size less 24. Sizes
  // under 24 would wrap round, as the arithmetic is unsigned.
  const auto reply_of_size = [](std::size_t bytes) {  // newline included
    const std::string head = R"({"ok":true,"result":")";
    return head + std::string(bytes - head.size() - 3, 'x') + "\"}\n";
  };
  // The test thread changes the size between two calls while the handler reads it on another
  // thread, since call() blocks this one until the reply has come. Hence the atomic.
  std::atomic<std::size_t> size = kLimit;
  FakeApplication app(dir / "app", [&](const json&) { return Answer::raw(reply_of_size(size.load())); });
  const AppReply fits = call(app.socket_path());
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  // The limit counts the newline: a line of exactly 1,048,576 bytes still passes and leaves
  // 1,048,552 characters of text. One byte more is refused with its own code, not as an invalid
  // response.
  EXPECT_EQ(fits->get<std::string>().size(), kLimit - 24);
  size = kLimit + 1;
  EXPECT_EQ(describe(call(app.socket_path())),
            "response_too_large: Corvalune MCP IPC response exceeded its safety limit.");
}

TEST_F(AppClient, UnreachableOrSilentApplications) {
  // Nothing listening, in a folder that exists; and a folder that does not.
  EXPECT_EQ(call((dir / "corvalune-mcp-v1.sock").string()).error(), kNotRunning);
  EXPECT_EQ(call((dir / "missing" / "corvalune-mcp-v1.sock").string()).error(), kNotRunning);
  // Paths that cannot be used.
  EXPECT_EQ(call("").error(), kNotRunning);
  // A name of 120 characters alone exceeds what a socket address can hold, so this must fail
  // cleanly before any connection is tried.
  EXPECT_EQ(call((dir / std::string(120, 's')).string()).error(), kNotRunning);

  // Only the 300 ms receive limit set in call() ends this wait. Hanging up without a reply, as
  // below, counts as not running, whereas an empty reply line counts as an invalid response.
  FakeApplication hanging(dir / "hang", [](const json&) { return Answer::hang(); });
  EXPECT_EQ(call(hanging.socket_path()).error(), kNotRunning);
  FakeApplication closing(dir / "close", [](const json&) { return Answer::close(); });
  EXPECT_EQ(call(closing.socket_path()).error(), kNotRunning);
}

TEST_F(AppClient, SendsOneRequestLineWithItsRevision) {
  FakeApplication app(dir / "app", [](const json&) { return Answer::ok(json::object()); });
  ASSERT_TRUE(call(app.socket_path(), "rev-7").has_value());
  ASSERT_TRUE(call(app.socket_path()).has_value());
  const auto lines = app.request_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The id differs on each run, so it is taken from the line and put back into the expected text.
  // The rest is compared byte for byte, which also fixes the order of the members.
  const std::string request_id = json::parse(lines[0])["request_id"];
  EXPECT_EQ(
      lines[0],
      R"({"client_id":"client","token":"secret","request_id":")" + request_id +
          R"(","client_revision":"rev-7","operation":"call_tool","tool":"get_recording","arguments":{"recording_id":"r1"}})"
          "\n");
  // Without a revision the member is left out, not sent as null.
  EXPECT_FALSE(json::parse(lines[1]).contains("client_revision"));
}

// The folder of the socket is predictable, so it must be ours and closed to everyone else.
TEST_F(AppClient, RefusesAFolderOthersControl) {
  const ApplicationError not_owned =
      error("corvalune_unavailable", "MCP directory is not an owner-controlled directory.");
  FakeApplication app(dir / "app", [](const json&) { return Answer::ok(json::object()); });
  // Mode 0750 lets the group in, and that alone is enough for a refusal even though the owner is
  // right.
  ASSERT_EQ(::chmod((dir / "app").c_str(), 0750), 0);
  EXPECT_EQ(call(app.socket_path()).error(), not_owned);
  // The folder is made acceptable again first, so the refusal that follows can only come from the
  // link. The check must therefore look at the link itself and not at its target.
  ASSERT_EQ(::chmod((dir / "app").c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(dir / "app", dir / "link");
  EXPECT_EQ(call((dir / "link" / "corvalune-mcp-v1.sock").string()).error(), not_owned);
  // Only root can give a folder away, so other users skip this part. Ownership is handed back at
  // the end because the last call of the test must succeed.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "app").c_str(), 65534, 65534), 0);
    EXPECT_EQ(call(app.socket_path()).error(), not_owned);
    ASSERT_EQ(::chown((dir / "app").c_str(), 0, 0), 0);
  }
  // No refused call may have sent its line, as that line carries the token. The call after this
  // one shows that the application was reachable all along.
  EXPECT_TRUE(app.request_lines().empty());
  EXPECT_TRUE(call(app.socket_path()).has_value());
}

// A listener that runs as another user receives nothing.
TEST_F(AppClient, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string path = (dir / "corvalune-mcp-v1.sock").string();
  // The child reports through this pipe: first one byte when it is listening, then y or n for
  // whether anything was received.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Bound as root inside our folder, listening as nobody: the peer credentials are the listener's.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Binding comes before the change of user because the folder belongs to root and nobody could
    // not create the socket in it.
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    // The group goes first, since after setuid the process may no longer change it. Linux records
    // the credentials shown to the connecting side at listen(), so that call has to come after
    // both.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 1) != 0) ::_exit(3);
    char ready = 'r';
    if (::write(report[1], &ready, 1) != 1) ::_exit(4);
    const int connection = ::accept(listener, nullptr, nullptr);
    char buffer[256];
    // The read waits until data arrives or the client closes the connection; a close without data
    // returns 0 and is reported as n.
    const ssize_t got = ::read(connection, buffer, sizeof buffer);
    const char received = got > 0 ? 'y' : 'n';
    ::_exit(::write(report[1], &received, 1) == 1 ? 0 : 5);
  }
  ::close(report[1]);
  char ready = 0;
  // The parent has closed its own writing end, so if the child dies early this read returns 0 and
  // the test fails instead of waiting for ever.
  ASSERT_EQ(::read(report[0], &ready, 1), 1);
  EXPECT_EQ(call(path).error(), kNotRunning);
  char received = 0;
  EXPECT_EQ(::read(report[0], &received, 1), 1);
  EXPECT_EQ(received, 'n');
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child leaves with codes 2 to 5 for a failed bind, change of user or listen, first report
  // and last report.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace corvalune::testing
