#pragma once
// The Jira client: the sites saved with the connection, the projects of those sites and the issue types of
// one project, the summary of an existing issue, the bodies of a new issue and comment in the Atlassian
// document format, and the reading of those posts' replies. Every REST call goes through the Atlassian API
// gateway: "{api}/ex/jira/{site id}/rest/api/3/{path}".

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/http.h"
#include "integrations/oauth.h"

namespace corvalune::integrations::jira {

struct JiraProject {
  std::string key;
  std::string name;
  bool operator==(const JiraProject&) const = default;
};

struct JiraSiteProjects {
  JiraSite site;
  std::vector<JiraProject> projects;
};

struct JiraIssueType {
  std::string id;
  std::string name;
  bool operator==(const JiraIssueType&) const = default;
};

// 1 to 64 ASCII letters, digits and "-".
bool is_site_id(std::string_view text);
// "ABC-123": a key part of 1 to 64 of A-Z, 0-9 and "_" beginning with A-Z, a hyphen, 1 to 32 digits.
bool is_issue_key(std::string_view text);
// A key part as above.
bool is_project_key(std::string_view text);

// The sites of the connection's "sites" field. A field that is not an array of {"id","name","url"} strings
// gives none; entries failing the site rules are dropped.
std::vector<JiraSite> parse_sites(const std::map<std::string, std::string>& fields);

// The address of a REST path of one site.
std::string rest_url(const Endpoints& endpoints, std::string_view site_id, std::string_view path);

// The first 50 projects of each site in order. The first failing site's error ends the listing.
Result<std::vector<JiraSiteProjects>> list_projects(const Endpoints& endpoints, const std::string& token,
                                                      const std::vector<JiraSite>& sites);
// The issue types of one project, sub-tasks left out. "invalid_input" for a malformed site or project,
// before any request.
Result<std::vector<JiraIssueType>> list_issue_types(const Endpoints& endpoints, const std::string& token,
                                                      std::string_view site_id, std::string_view project_key);
// The summary of an issue, trimmed and cut to 255 characters.
Result<std::string> issue_summary(const Endpoints& endpoints, const std::string& token,
                                    std::string_view site_id, std::string_view issue_key);

// One paragraph per non-blank line.
nlohmann::json adf_document(std::string_view text);
std::string issue_body(std::string_view project_key, std::string_view issue_type_id, std::string_view title,
                       std::string_view text);
std::string comment_body(std::string_view text);

// The key of a created issue, or "unknown".
std::string created_issue_reference(std::string_view body);
// The id of a created comment, or "unknown".
std::string comment_reference(std::string_view body);
std::string issue_url(std::string_view site_url, std::string_view key);

}  // namespace corvalune::integrations::jira
