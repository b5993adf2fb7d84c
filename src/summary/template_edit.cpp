/*
 * Manages the user's own templates in summary_templates and the default and automatic choices in
 * settings. save_template checks the whole input against the current list before it takes a
 * connection, then writes the template as one JSON definition, so a rejected input changes
 * nothing. delete_template removes the row together with the recordings' choices, the remembered
 * meetings and the default that name it, all in one transaction, so none of these is left pointing
 * at a deleted id. Both refuse built-in templates.
 */
#include "summary/template_edit.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/sentence.h"
#include "base/text.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::summary_templates {
namespace {

// Runs `body` in a transaction on the held connection; any failure rolls it back.
template <class F>
Result<void> in_transaction(store::Connection& db, F&& body) {
  // The write lock is taken at the start, so a busy database is reported before any statement has
  // run. If this fails there is no transaction to roll back.
  if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun)
    return fail(uncoded, "start deleting a summary template: " + begun.error().text());
  auto done = body();
  if (!done) {
    base::ignore_failure(db.execute_batch("ROLLBACK"), "the failure that led here is the one to report");
    return done;
  }
  // SQLite can leave the transaction open when a commit fails, for instance on a busy database.
  // Without the rollback the connection would stay inside it and the next BEGIN would fail.
  if (auto committed = db.execute_batch("COMMIT"); !committed) {
    base::ignore_failure(db.execute_batch("ROLLBACK"), "the commit failure is the one to report");
    return fail(uncoded, "finish deleting a summary template: " + committed.error().text());
  }
  return ok();
}

}  // namespace

// The ordered JSON type keeps the fields in the order written here, and the templates keep the
// order of the catalogue.
std::string catalogue_json(const TemplateCatalogue& catalogue) {
  nlohmann::ordered_json templates = nlohmann::ordered_json::array();
  for (const auto& t : catalogue.templates) templates.push_back(to_json(t));
  const nlohmann::ordered_json object = {{"templates", std::move(templates)},
                                         {"default_template", catalogue.default_template},
                                         {"automatic", catalogue.automatic}};
  return base::json::to_compact_string(object);
}

Result<void> set_default_template(store::StoreHandle& store, std::string_view id) {
  // The setting is written only for an id that exists now; delete_template clears it if that
  // template is removed later.
  auto found = TRY(template_by_id(store, id));
  if (!found) return fail(uncoded, std::string(kNoSuchTemplate));
  return store::save_setting(store, kDefaultTemplateKey, found->id);
}

Result<void> set_automatic(store::StoreHandle& store, bool enabled) {
  return store::save_setting(store, kAutomaticKey, enabled ? "on" : "off");
}

Result<std::string, command::CommandError> save_template(store::StoreHandle& store,
                                                         const TemplateInput& input) {
  // This one list serves the lookup of the id, the search for a free new id and the check for
  // duplicate names, so all three judge the same state.
  const std::vector<Template> listed = TRY(all_templates(store));
  // Limits and comparisons apply to the collapsed text, which is also what gets stored: "Weekly
  // sync" is measured and saved as "Weekly sync".
  const std::string name = base::collapse_white_space(input.name);
  if (name.empty()) return fail(uncoded, "A template needs a name.");
  if (base::scalar_count(name) > kMaxNameChars)
    return fail(uncoded, base::sentence("A template name is at most {0} characters.", kMaxNameChars));
  const std::string purpose = base::collapse_white_space(input.purpose);
  if (base::scalar_count(purpose) > kMaxPurposeChars)
    return fail(uncoded, base::sentence("A template purpose is at most {0} characters.", kMaxPurposeChars));

  std::string id;
  const std::string_view given = input.id ? base::trim(*input.id) : std::string_view();
  // A missing or blank id means a new template; any other id must name an existing custom one.
  if (given.empty()) {
    const std::int64_t now = std::max<std::int64_t>(0, base::clock().unix_millis());
    const std::string base_id = fmt::format("custom-{}", now);
    id = base_id;
    // A second template created in the same millisecond gets a suffix: custom-1700000000000 is
    // followed by custom-1700000000000-1, then -2.
    for (int n = 1; lookup_in(listed, id); ++n) id = fmt::format("{}-{}", base_id, n);
  } else {
    const auto existing = lookup_in(listed, given);
    if (!existing) return fail(uncoded, std::string(kNoSuchTemplate));
    if (!existing->custom) return fail(uncoded, "A built-in template cannot be edited; duplicate it instead.");
    id = std::string(given);
  }
  for (const auto& other : listed) {
    // Skipping its own id lets an edited template keep its name. Only ASCII letters are compared
    // without case, so "Sync" and "sync" clash while "É" and "é" do not.
    if (other.id != id && base::equals_ignoring_ascii_case(base::trim(other.name), name))
      return fail(uncoded, "A template with that name already exists.");
  }

  std::vector<Section> sections;
  for (const auto& raw : input.sections) {
    const std::string heading = base::collapse_white_space(raw.heading);
    const std::string rule = base::collapse_white_space(raw.rule);
    // A fully blank row is treated as unused and dropped; a row with only a heading or only a rule
    // is an error.
    if (heading.empty() && rule.empty()) continue;
    if (heading.empty()) return fail(uncoded, "Every section needs a heading.");
    if (base::scalar_count(heading) > kMaxHeadingChars)
      return fail(uncoded, base::sentence("A section heading is at most {0} characters.", kMaxHeadingChars));
    if (heading.find_first_of("#[]") != std::string::npos) return fail(uncoded, "A section heading cannot contain #, [ or ].");
    if (rule.empty()) return fail(uncoded, base::sentence("Say what belongs under {0}.", heading));
    if (base::scalar_count(rule) > kMaxRuleChars)
      return fail(uncoded, base::sentence("A section rule is at most {0} characters.", kMaxRuleChars));
    // Each heading is compared with those accepted before it, so the later of two equal headings
    // causes the refusal.
    for (const auto& accepted : sections)
      if (base::equals_ignoring_ascii_case(accepted.heading, heading))
        return fail(uncoded, base::sentence("The heading {0} is used twice.", heading));
    sections.push_back(Section{heading, rule, kDefaultCap});
  }
  // The count is taken after blank rows are gone: five rows with two blank ones count as three
  // sections.
  if (sections.size() < kMinSections)
    return fail(uncoded, base::sentence("A template needs at least {0} sections.", kMinSections));
  if (sections.size() > kMaxSections)
    return fail(uncoded, base::sentence("A template has at most {0} sections.", kMaxSections));

  Template saved;
  saved.id = id;
  saved.name = name;
  saved.purpose = purpose;
  saved.sections = std::move(sections);
  saved.merge_rule = std::string(kSingleHeadingRule);
  // The flag must be set before the definition is serialized, since the text made below is what
  // the row keeps.
  saved.custom = true;
  const std::string definition = to_json_text(saved);
  const std::int64_t now = std::max<std::int64_t>(0, base::clock().unix_seconds());
  auto db = TRY(store.connection());
  auto stored = [&]() -> Result<void> {
    // A new row gets the same time in both columns. For an existing id the definition is replaced
    // as a whole and created_at keeps its first value.
    auto upsert = TRY(db->prepare(
        "INSERT INTO summary_templates(id, definition, created_at, updated_at) VALUES(?1, ?2, ?3, ?3) "
        "ON CONFLICT(id) DO UPDATE SET definition = excluded.definition, updated_at = excluded.updated_at"));
    TRY(upsert.bind_all(id, definition, now));
    TRY(upsert.execute());
    return ok();
  }();
  if (!stored) return fail(uncoded, "store a summary template: " + stored.error().text());
  return id;
}

Result<void> delete_template(store::StoreHandle& store, std::string_view id) {
  if (lookup_in(builtin_templates(), id)) return fail(uncoded, "A built-in template cannot be deleted.");
  auto db = TRY(store.connection());
  // Runs one statement and returns the number of rows it changed; the label in what is put before
  // the error text, so a failure tells which of the four statements it came from.
  auto step = [&](std::string_view sql, std::string_view what, auto... values) -> Result<std::int64_t> {
    auto statement = db->prepare(std::string(sql));
    if (!statement) return fail(uncoded, fmt::format("{}: {}", what, statement.error().text()));
    if (auto bound = statement->bind_all(values...); !bound)
      return fail(uncoded, fmt::format("{}: {}", what, bound.error().text()));
    auto changed = statement->execute();
    if (!changed) return fail(uncoded, fmt::format("{}: {}", what, changed.error().text()));
    return *changed;
  };
  return in_transaction(*db, [&]() -> Result<void> {
    const std::int64_t deleted =
        TRY(step("DELETE FROM summary_templates WHERE id = ?1", "delete a summary template", id));
    // No deleted row means the id is unknown. Failing here rolls back and skips the clean-up
    // statements.
    if (deleted == 0) return fail(uncoded, std::string(kNoSuchTemplate));
    // The template and its origin are cleared together, so no recording keeps an origin for a
    // choice it no longer has.
    TRY(step("UPDATE sessions SET summary_template = NULL, summary_template_origin = NULL WHERE summary_template = ?1",
             "release recordings from a deleted template", id));
    TRY(step("DELETE FROM summary_template_meetings WHERE template = ?1", "forget a deleted template's meetings", id));
    // Matching the value as well as the key leaves a default that names another template
    // untouched.
    TRY(step("DELETE FROM settings WHERE key = ?1 AND value = ?2", "reset the default from a deleted template",
             kDefaultTemplateKey, id));
    return ok();
  });
}

}  // namespace corvalune::summary_templates
