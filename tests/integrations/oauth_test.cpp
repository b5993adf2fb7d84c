// The provider HTTP and OAuth token helpers: the capped reply reader and the refusal of redirects against
// the fake server over HTTPS with its test CA, the token and error replies, the one-line summary, the
// kind of a refusal that callers act on, client credentials and address overrides, and the Atlassian readers.

#include "integrations/oauth.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "integrations/errors.h"
#include "integrations/http.h"
#include "integrations/text_checks.h"
#include "support/fake_oauth_server.h"

namespace corvalune::integrations {
namespace {

using testing::FakeOAuthServer;
using Json = nlohmann::json;

// Builds a response in memory, with no socket behind it, so a reader can be given a body that a
// real server would not easily send. The headers and the read error keep their defaults; a test
// that needs either sets it on the returned object.
base::http::Response reply(int status, std::string body) {
  base::http::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// Folds the outcome of one request into a single result the tests can compare: a failed send
// becomes a fixed connection error, a 302 becomes text naming its Location, and a reply of another
// status goes through the capped reader. The status itself is lost on that last path, so it suits
// tests of the body only.
Result<std::string> fetch(FakeOAuthServer& server, const std::string& path) {
  Endpoints endpoints;
  // The fake signs its certificate with its own CA. Without this line each fetch would end as a
  // connection failure, and the size tests would never reach the reader.
  endpoints.ca_file = server.ca_file();
  const HttpClient client = http_client(endpoints).value();
  base::http::Request request;
  request.url = server.base_url() + path;
  auto response = client.send(request);
  if (!response) return errors::failed(errors::kConnectionFailed);
  if (response->status == 302) return std::string("redirect to ") + response->header("Location").value_or("");
  return read_body_limited(*response);
}

TEST(ProviderHttp, TheReplyReaderStopsAt256KiB) {
  FakeOAuthServer server;
  // The two bodies differ by one byte, which pins the limit as inclusive: exactly the maximum is
  // handed over whole, one more is refused rather than cut down to size.
  server.set_reply("/exact", FakeOAuthServer::reply(200, std::string(kMaxReplyBytes, 'a')));
  server.set_reply("/over", FakeOAuthServer::reply(200, std::string(kMaxReplyBytes + 1, 'a')));
  EXPECT_EQ(fetch(server, "/exact").value().size(), kMaxReplyBytes);
  EXPECT_EQ(fetch(server, "/over").error().code(), "invalid_response");
  // The body is two bytes long, so only the header can cause this refusal: 256 * 1024 is 262144,
  // and the declared 262145 is one over. A reply that announces too much is refused whatever its
  // body holds.
  base::http::Response declared = reply(200, "{}");
  declared.headers.emplace_back("Content-Length", "262145");
  EXPECT_EQ(read_body_limited(declared).error().code(), "invalid_response");
  // A body that broke off is reported as a connection failure, not handed on as if "{" were the
  // whole reply.
  base::http::Response cut = reply(200, "{");
  cut.read_error = "Operation timed out";
  EXPECT_EQ(read_body_limited(cut).error().code(), "connection_failed");
}

TEST(ProviderHttp, ARedirectComesBackUnfollowedAndOnlyTheTestCAIsTrusted) {
  FakeOAuthServer server;
  // Names under .invalid never resolve, so a client that followed the redirect would fail to
  // connect and value() would have nothing to give. Getting the Location back shows that the 302
  // itself reached the caller.
  server.set_reply("/moved", FakeOAuthServer::reply(302, "", "text/plain", {{"Location", "https://example.invalid/"}}));
  EXPECT_EQ(fetch(server, "/moved").value(), "redirect to https://example.invalid/");
  // Without the test CA the fake's certificate is not trusted.
  const HttpClient untrusting = http_client(Endpoints{}).value();
  // The same path was answered a moment ago through the trusting client, so the failure here comes
  // from the certificate and not from a missing reply.
  base::http::Request request;
  request.url = server.base_url() + "/moved";
  EXPECT_FALSE(untrusting.send(request));
}

TEST(ProviderHttp, AddressOverridesNeedLoopbackOrTheTestCA) {
  // The two flags are the answers expected when the second argument of override_accepted is false
  // and then true, so each address is tried both ways.
  struct Case {
    const char* url;
    bool without_ca;
    bool with_ca;
  };
  // A loopback host passes with http or https and needs no CA. Another host needs both https and
  // the CA. User info, a foreign scheme or a missing scheme is refused either way, even on
  // loopback. The last row is a DNS name that merely begins like the loopback address, so it is
  // held to the rule for other hosts; a prefix comparison would let it through without a CA.
  const Case cases[] = {
      {"http://127.0.0.1:8080", true, true},
      {"https://localhost:9", true, true},
      {"https://[::1]:9/x", true, true},
      {"https://auth.example.com", false, true},
      {"http://auth.example.com", false, false},
      {"https://user@127.0.0.1:1", false, false},
      {"ftp://127.0.0.1", false, false},
      {"127.0.0.1:80", false, false},
      {"https://127.0.0.1.example.com", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(override_accepted(c.url, false), c.without_ca) << c.url;
    EXPECT_EQ(override_accepted(c.url, true), c.with_ca) << c.url;
  }
  // An override that is not accepted is dropped silently and the built-in address stays in force.
  // The same override takes effect once the CA variable is set too, so the two variables must be
  // judged together. This test creates no such CA file, so the choice is made on the variable and
  // not on the file's contents.
  base::Environment environment;
  environment.set("CORVALUNE_ATLASSIAN_AUTH_URL", "https://evil.example.com");
  EXPECT_EQ(endpoints_from(environment).atlassian_auth, "https://auth.atlassian.com");
  environment.set("CORVALUNE_PROVIDER_CA_FILE", "/tmp/ca.pem");
  EXPECT_EQ(endpoints_from(environment).atlassian_auth, "https://evil.example.com");
}

TEST(ProviderHttp, ClientCredentialsComeFromTheEnvironmentThenTheBuild) {
  // Blank text, a byte that is not valid UTF-8 and an unset variable all come out as no value, so
  // callers have one case to handle instead of three.
  EXPECT_EQ(env_trimmed(std::string("  id  ")), "id");
  EXPECT_FALSE(env_trimmed(std::string("   ")));
  EXPECT_FALSE(env_trimmed(std::string("\xff")));
  EXPECT_FALSE(env_trimmed(std::nullopt));
  // A blank variable does not hide the built-in value, and the built-in value is trimmed by the
  // same rule: " built " gives "built". Two blanks give no value, not an empty string.
  EXPECT_EQ(env_or_builtin(std::string("   "), " built "), "built");
  EXPECT_EQ(env_or_builtin(std::string("env"), "built"), "env");
  EXPECT_FALSE(env_or_builtin(std::nullopt, "  "));

  base::Environment environment;
  environment.set("CORVALUNE_ATLASSIAN_CLIENT_ID", "   ");  // counts as unset; this build names no client
  environment.set("CORVALUNE_ATLASSIAN_CLIENT_SECRET", "secret");
  EXPECT_FALSE(jira::oauth_client_config(environment));
  // Setting the name again replaces the blank value, while the secret from above stays. Only the
  // id has changed, so it alone was what kept the configuration from being complete.
  environment.set("CORVALUNE_ATLASSIAN_CLIENT_ID", " client ");
  auto client = jira::oauth_client_config(environment);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->id, "client");
  EXPECT_EQ(client->secret, "secret");
}

TEST(OAuthTokens, TokenRepliesAndTheirRefusals) {
  // The reply has no expires_in, so the lifetime falls back to 3600 seconds, and the unknown key
  // "x" does not make it invalid.
  auto ok = oauth::request_token(
      reply(200, R"({"access_token":"at","refresh_token":"rt","scope":"a b","x":1})"), "exchange Test");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_token, "at");
  EXPECT_EQ(ok->expires_in, 3600u);
  EXPECT_EQ(ok->refresh_token, "rt");

  using oauth::TokenRefusal;
  struct Case {
    int status;
    std::string body;
    std::string error;
    TokenRefusal kind;
  };
  // A message is the caller's label, then the error code, then the description if it adds
  // anything. In the first row the description stops before the trace lines, leaving "Token
  // expired."; in the second it only repeats the code and is dropped. With neither usable, the
  // HTTP status and its reason phrase stand in.
  const Case cases[] = {
      {400,
       R"({"error":"invalid_grant","error_description":"Token expired.\n  Trace ID: 1234\r\nCorrelation"})",
       "refresh Test: invalid_grant: Token expired.", TokenRefusal::sign_in_again},
      {400, R"({"error":"access_denied","error_description":"access_denied"})",
       "refresh Test: access_denied", TokenRefusal::other},
      {400, R"({"error_description":"   "})", "refresh Test: HTTP 400 Bad Request", TokenRefusal::other},
      {500, "<html>down</html>", "refresh Test: HTTP 500 Internal Server Error", TokenRefusal::other},
      {499, "", "refresh Test: HTTP 499 <unknown status code>", TokenRefusal::other},
      {429, "", "refresh Test: HTTP 429 Too Many Requests", TokenRefusal::rate_limited},
      {200, std::string(oauth::kMaxTokenReplyBytes + 1, ' '),
       "refresh Test: response was unexpectedly large", TokenRefusal::other},
      // The reader's own message would quote the token: the text is fixed.
      {200, R"({"access_token":"sk-live-SECRET","expires_in":"soon"})",
       "refresh Test: decode response: the reply is not a valid token reply", TokenRefusal::other},
      {200, R"({"access_token":"sk-live-SECRET)",
       "refresh Test: decode response: the reply is not a valid token reply", TokenRefusal::other},
  };
  for (const auto& c : cases) {
    auto refused = oauth::request_token(reply(c.status, c.body), "refresh Test");
    ASSERT_FALSE(refused) << c.body;
    EXPECT_EQ(refused.error(), oauth::TokenError(c.kind, c.error)) << c.body;
    // Checked for each row, though only the rows with a token in the body could fail it: these
    // messages may be shown or logged, so no part of the reply's token may appear in them.
    EXPECT_EQ(refused.error().message().find("SECRET"), std::string::npos);
  }
}

// The kind of a refused token request is read from the provider's reply where the request is made, the
// same for every caller: the OAuth error code, Microsoft's AADSTS code, the status, or no reply at all.
TEST(OAuthTokens, ARefusalCarriesTheKindItsCallersActOn) {
  using oauth::TokenRefusal;
  FakeOAuthServer server;
  Endpoints endpoints;
  endpoints.ca_file = server.ca_file();
  // One client and one server serve the whole table, so whatever the client remembers about the
  // origin carries over from row to row.
  const HttpClient client = oauth::http_client(endpoints).value();
  const auto refresh = [&](const std::string& url) {
    return oauth::post_form(client, url, {{"grant_type", "refresh_token"}, {"refresh_token", "rt"}}, "refresh Test");
  };
  // The status outranks the body: invalid_grant means sign_in_again with a 400 but rate_limited
  // with a 429. An AADSTS code can refine the OAuth code: access_denied alone is "other" in the
  // test above, and with AADSTS65004 it is permission_refused. The OAuth code is trimmed before it
  // is compared, as " invalid_token " shows.
  const struct {
    int status;
    std::string body;
    TokenRefusal kind;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"The refresh token was revoked."})",
       TokenRefusal::sign_in_again},
      {400, R"({"error":" invalid_token "})", TokenRefusal::sign_in_again},
      {400, R"({"error":"interaction_required","error_description":"AADSTS50076: sign in again"})",
       TokenRefusal::sign_in_again},
      {400, R"({"error":"consent_required"})", TokenRefusal::sign_in_again},
      {400, R"({"error":"login_required"})", TokenRefusal::sign_in_again},
      {401, R"({"error":"unauthorized_client"})", TokenRefusal::sign_in_again},
      {400, R"({"error":"invalid_request","error_description":"AADSTS90094: An administrator must consent."})",
       TokenRefusal::admin_required},
      {400, R"({"error":"invalid_request","error_description":"AADSTS90095: Ask an admin."})",
       TokenRefusal::admin_required},
      {400, R"({"error":"access_denied","error_description":"AADSTS65004: User declined to consent."})",
       TokenRefusal::permission_refused},
      // A longer code that begins with a known one is another code.
      {400, R"({"error":"invalid_request","error_description":"AADSTS900941: Something else."})",
       TokenRefusal::other},
      // Words in a description are never read as a code.
      {400, R"({"error":"invalid_request","error_description":"not invalid_grant, try login_required"})",
       TokenRefusal::other},
      {503, "", TokenRefusal::other},
      // Last: after a 429 the client holds every request to the origin for its back-off time.
      {429, R"({"error":"invalid_grant"})", TokenRefusal::rate_limited},
      {429, "", TokenRefusal::rate_limited},
  };
  for (const auto& c : cases) {
    server.push_reply("/token", FakeOAuthServer::reply(c.status, c.body));
    auto refused = refresh(server.base_url() + "/token");
    ASSERT_FALSE(refused) << c.body;
    // The status is printed beside the body because two rows have an empty body and would
    // otherwise look alike.
    EXPECT_EQ(refused.error().code, c.kind) << c.status << " " << c.body;
    EXPECT_TRUE(refused.error().message().starts_with("refresh Test: ")) << refused.error().message();
  }
  // Nothing listens at the address: no reply.
  auto unreachable = refresh("https://127.0.0.1:1/token");
  // The port makes this another origin than the fake server's, so the back-off left by the 429
  // rows does not apply. The 503 row is the contrast: a server that answers with an error is
  // "other", not unreachable.
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, TokenRefusal::unreachable);
}

TEST(OAuthTokens, SummariesAreOneShortLine) {
  // 200 letters lie well over the limit: 120 are kept and the ellipsis comes on top, so the
  // longest summary has 121 characters. Text with nothing but blanks gets a fixed fallback instead
  // of an empty line.
  const std::string letters(200, 'e');
  EXPECT_EQ(collapse_whitespace(letters), std::string(120, 'e') + "\u2026");
  EXPECT_EQ(collapse_whitespace("  a \t b\n"), "a b");
  EXPECT_EQ(collapse_whitespace(" \n "), "Online meeting");
  EXPECT_EQ(oauth::error_summary(std::nullopt, std::string("Only this")), "Only this");
  // A blank code and a description that starts with its trace line leave nothing to say. The
  // result is then no value, so the caller can put something else in its place.
  EXPECT_EQ(oauth::error_summary(std::string(" "), std::string("Trace ID: x")), std::nullopt);
}

TEST(AtlassianTokens, ScopesRefreshTokensAndSites) {
  // The complete reply from which the variants below are copied. Each variant changes one key, so
  // a refusal can be put down to that key.
  const Json full = Json::parse(
      R"({"access_token":"at","refresh_token":"rt","scope":"read:jira-work write:jira-work","expires_in":100})");
  EXPECT_EQ(jira::read_token_reply(full, true)->lifetime_seconds, 100u);
  Json no_scope = full;
  no_scope.erase("scope");
  EXPECT_EQ(jira::read_token_reply(no_scope, true).error().code(), "jira_permission");
  // The second argument decides how a missing scope is read: refused when true, let through when
  // false. It forgives only absence, since a scope that is present but lacks write access is
  // refused below even with false.
  EXPECT_EQ(jira::read_token_reply(no_scope, false)->lifetime_seconds, 100u);
  Json read_only = full;
  read_only["scope"] = "read:jira-work";
  EXPECT_EQ(jira::read_token_reply(read_only, false).error().code(), "jira_permission");
  Json no_refresh = full;
  no_refresh.erase("refresh_token");
  EXPECT_EQ(jira::read_token_reply(no_refresh, true).error().code(), "jira_permission");
  // Scope and refresh token are missing here as well, yet the code is not jira_permission: the
  // empty access token decides first.
  EXPECT_EQ(jira::read_token_reply(Json::parse(R"({"access_token":""})"), true).error().code(),
            "authorization_failed");
  Json negative = full;
  // A negative lifetime neither refuses the reply nor wraps round to a huge unsigned number; it
  // falls back to the default hour.
  negative["expires_in"] = -4;
  EXPECT_EQ(jira::read_token_reply(negative, true)->lifetime_seconds, 3600u);

  // Only the first site survives, with the slashes at the end of its address cut off. The others
  // fail on one point each: plain http, a slash in the id, no write scope, a blank name. An
  // unusable site is left out without failing the rest of the list.
  const Json sites = Json::parse(R"([
    {"id":"a-1","name":"One","url":"https://one.atlassian.net//","scopes":["write:jira-work"]},
    {"id":"b-2","name":"Plain","url":"http://two.atlassian.net","scopes":["write:jira-work"]},
    {"id":"c/3","name":"Slash","url":"https://three.atlassian.net","scopes":["write:jira-work"]},
    {"id":"d-4","name":"Reader","url":"https://four.atlassian.net","scopes":["read:jira-work"]},
    {"id":"e-5","name":"  ","url":"https://five.atlassian.net","scopes":["write:jira-work"]}])");
  EXPECT_EQ(jira::accessible_sites(sites),
            (std::vector<jira::JiraSite>{{"a-1", "One", "https://one.atlassian.net"}}));
  // A reply that is not an array counts as no sites, not as an error.
  EXPECT_TRUE(jira::accessible_sites(Json::object()).empty());
}

}  // namespace
}  // namespace corvalune::integrations
