/*
 * Checks Jira identifiers, reads listings out of Jira's JSON and builds the JSON that Jira is
 * sent. The same checks serve both directions: they guard values on their way into an address and
 * filter the ones that come back, so an id taken from one listing can be used in the next request.
 * The listing and summary functions make GET calls with the caller's token, while the body
 * builders and reference readers only convert text and make no request. No state is kept between
 * calls.
 */
#include "integrations/providers/jira.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "integrations/errors.h"
#include "integrations/jira_connection.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::jira {
namespace {

using Json = nlohmann::json;

// The empty test is needed because all_of is true for an empty range. Ids stay text, so 32 digits
// pass although no 64-bit integer could hold them.
bool jira_digits(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return base::is_ascii_digit(c); });
}

// Takes the pointer find_text gives, so a missing name and a malformed one are refused alike.
bool jira_name_ok(const std::string* name) {
  return name && checked_text(*name, 120, false);
}

}  // namespace

// With only letters, digits and hyphens allowed, an id cannot add a slash or a query to the path
// that rest_url builds.
bool is_site_id(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return base::is_ascii_alnum(c) || c == '-'; });
}

// The empty test has to come first, because front() on an empty view is undefined.
bool is_project_key(std::string_view text) {
  return !text.empty() && text.size() <= 64 && text.front() >= 'A' && text.front() <= 'Z' &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || base::is_ascii_digit(c) || c == '_'; });
}

// Splits at the first hyphen, which a key part cannot contain. "ABC-123" gives "ABC" and "123";
// "AB-C-1" leaves "C-1" for the digit test and fails.
bool is_issue_key(std::string_view text) {
  const auto hyphen = text.find('-');
  if (hyphen == std::string_view::npos) return false;
  return is_project_key(text.substr(0, hyphen)) && jira_digits(text.substr(hyphen + 1), 32);
}

std::vector<JiraSite> parse_sites(const std::map<std::string, std::string>& fields) {
  auto field = fields.find("sites");
  if (field == fields.end()) return {};
  auto parsed = base::json::parse(field->second);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<JiraSite> sites;
  for (const Json& entry : *parsed) {
    const std::string* id = base::json::find_text(entry, "id");
    const std::string* name = base::json::find_text(entry, "name");
    const std::string* url = base::json::find_text(entry, "url");
    // Sites already collected are given up too: two good entries followed by one without a url
    // give an empty list.
    if (!id || !name || !url) return {};  // not an array of sites at all
    if (is_site_id(*id) && jira_name_ok(name) && url_is_https(*url)) sites.push_back({*id, *name, *url});
  }
  return sites;
}

// Joins the parts without escaping, so ids and keys must be checked before they get here. The path
// starts without a slash and may carry its own query.
std::string rest_url(const Endpoints& endpoints, std::string_view site_id, std::string_view path) {
  return endpoints.atlassian_api + "/ex/jira/" + std::string(site_id) + "/rest/api/3/" + std::string(path);
}

// A site whose reply holds no usable project still gets an entry with an empty list, so the result
// lines up with the sites by index. Site ids are not checked here, so pass sites that parse_sites
// has kept.
Result<std::vector<JiraSiteProjects>> list_projects(const Endpoints& endpoints, const std::string& token,
                                                      const std::vector<JiraSite>& sites) {
  const HttpClient client = TRY(http_client(endpoints));
  std::vector<JiraSiteProjects> listed;
  for (const JiraSite& site : sites) {
    const Json reply = TRY(
        api_get(client, token, rest_url(endpoints, site.id, "project/search?orderBy=name&maxResults=50")));
    JiraSiteProjects entry{.site = site, .projects = {}};
    const Json* values = reply.is_object() ? base::json::find_member(reply, "values") : nullptr;
    if (values && values->is_array()) {
      for (const Json& project : *values) {
        const std::string* key = base::json::find_text(project, "key");
        const std::string* name = base::json::find_text(project, "name");
        if (key && is_project_key(*key) && jira_name_ok(name)) entry.projects.push_back({*key, *name});
      }
    }
    listed.push_back(std::move(entry));
  }
  return listed;
}

Result<std::vector<JiraIssueType>> list_issue_types(const Endpoints& endpoints, const std::string& token,
                                                      std::string_view site_id,
                                                      std::string_view project_key) {
  if (!is_site_id(site_id) || !is_project_key(project_key)) return errors::failed(errors::kInvalidInput);
  const HttpClient client = TRY(http_client(endpoints));
  const Json reply =
      TRY(api_get(client, token,
                  rest_url(endpoints, site_id,
                           "issue/createmeta/" + std::string(project_key) + "/issuetypes?maxResults=50")));
  std::vector<JiraIssueType> types;
  const Json* entries = reply.is_object() ? base::json::find_member(reply, "issueTypes") : nullptr;
  // A reply without the array counts as a project with no issue types, not as an error.
  if (!entries || !entries->is_array()) return types;
  for (const Json& entry : *entries) {
    if (!entry.is_object()) continue;
    const Json* subtask = base::json::find_member(entry, "subtask");
    // A missing or non-boolean flag counts as an ordinary type and is kept.
    if (subtask && subtask->is_boolean() && subtask->get<bool>()) continue;
    const std::string* id = base::json::find_text(entry, "id");
    const std::string* name = base::json::find_text(entry, "name");
    if (id && jira_digits(*id, 32) && jira_name_ok(name)) types.push_back({*id, *name});
  }
  return types;
}

Result<std::string> issue_summary(const Endpoints& endpoints, const std::string& token,
                                    std::string_view site_id, std::string_view issue_key) {
  if (!is_site_id(site_id) || !is_issue_key(issue_key)) return errors::failed(errors::kInvalidInput);
  const HttpClient client = TRY(http_client(endpoints));
  const Json reply = TRY(api_get(
      client, token, rest_url(endpoints, site_id, "issue/" + std::string(issue_key) + "?fields=summary")));
  const Json* fields = reply.is_object() ? base::json::find_member(reply, "fields") : nullptr;
  const std::string* summary = fields ? base::json::find_text(*fields, "summary") : nullptr;
  // Unlike the listings, which skip what they cannot use, a missing or blank summary is an error
  // here.
  if (!summary || base::is_blank(*summary)) return errors::failed(errors::kInvalidResponse);
  // Cutting by code point keeps characters whole: 300 two-byte letters become 255 letters in 510
  // bytes, where a cut at byte 255 would split one.
  const std::u32string scalars = base::decode_utf8(base::trim(*summary));
  return base::encode_utf8(std::u32string_view(scalars).substr(0, 255));
}

Json adf_document(std::string_view text) {
  const auto paragraph = [](std::string_view line) {
    return Json{{"type", "paragraph"},
                {"content", Json::array({Json{{"type", "text"}, {"text", std::string(line)}}})}};
  };
  Json content = Json::array();
  std::string_view rest = text;
  while (true) {
    const auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    // Only a carriage return right before a line feed belongs to the line ending. "a\r\n\nb" gives
    // the paragraphs "a" and "b".
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!base::is_blank(line)) content.push_back(paragraph(line));
    // The end is tested after the line is handled, since the last line has no feed behind it.
    if (feed == std::string_view::npos) break;
    rest = rest.substr(feed + 1);
  }
  // Keeps the document from being left without any paragraph when every line is blank.
  if (content.empty()) content.push_back(paragraph(base::trim(text)));
  return Json{{"type", "doc"}, {"version", 1}, {"content", std::move(content)}};
}

// The double braces matter: nlohmann turns a list of pairs that begin with a string into an
// object, while a single pair such as {"key", "ABC"} would become a two-element array.
std::string issue_body(std::string_view project_key, std::string_view issue_type_id, std::string_view title,
                       std::string_view text) {
  const Json body = {{"fields",
                      {{"project", {{"key", std::string(project_key)}}},
                       {"issuetype", {{"id", std::string(issue_type_id)}}},
                       {"summary", std::string(title)},
                       {"description", adf_document(text)}}}};
  return base::json::to_compact_string(body);
}

std::string comment_body(std::string_view text) {
  return base::json::to_compact_string(Json{{"body", adf_document(text)}});
}

// Has no error to report: unreadable JSON, a missing key and a malformed key all give the same
// fallback.
std::string created_issue_reference(std::string_view body) {
  auto reply = base::json::parse(body);
  const std::string* key = reply ? base::json::find_text(*reply, "key") : nullptr;
  return key && is_issue_key(*key) ? *key : "unknown";
}

// The id must be a JSON string of digits; one sent as a JSON number is not found as text and gives
// the fallback.
std::string comment_reference(std::string_view body) {
  auto reply = base::json::parse(body);
  const std::string* id = reply ? base::json::find_text(*reply, "id") : nullptr;
  return id && jira_digits(*id, 32) ? *id : "unknown";
}

// Uses the site's own address, not the API gateway. The slash is added here, so site_url should
// not end with one.
std::string issue_url(std::string_view site_url, std::string_view key) {
  return std::string(site_url) + "/browse/" + std::string(key);
}

}  // namespace corvalune::integrations::jira
