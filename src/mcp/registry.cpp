/*
 * Checks and normalizes what a person chose for a client, issues its credentials and stores it.
 * validate_grant turns the raw texts into a NormalizedGrant without touching the database;
 * issue_client takes that grant, draws an id and a secret, and writes the client and its selected
 * recordings in one transaction. The secret leaves only in the returned value, since the row gets
 * its hash. The remaining functions remove revoked clients, find the server program and build the
 * configuration that passes the access token to it in the environment.
 */
#include "mcp/registry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/date_time.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "mcp/dates.h"
#include "mcp/service.h"
#include "mcp/texts.h"
#include "store/sqlite.h"

namespace corvalune::mcp {
namespace {

constexpr std::size_t kMaxNameCharacters = 80;

bool is_scope_name(std::string_view text) {
  return std::find(std::begin(kScopeNames), std::end(kScopeNames), text) != std::end(kScopeNames);
}

// An optional sign and one or more decimal digits that fit a signed 64-bit integer.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  // std::from_chars reads a minus sign but refuses a plus sign, so the plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || (text.front() == '-' && text.size() == 1)) return std::nullopt;
  const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone are not enough: 9223372036854775808 is one past the largest signed 64-bit value,
  // and from_chars reports it as out of range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The local instants whose wall-clock reading is `fields` (none in a gap, two in an overlap).
std::vector<std::int64_t> local_instants(const CivilTime& fields) {
  // The reading is first taken as if it were UTC; subtracting a zone's offset from that number
  // gives the instant at which local clocks show it.
  const std::int64_t as_utc = civil_to_unix(fields);
  std::vector<std::int64_t> found;
  // Every offset in effect within a day of the reading is a candidate.
  for (const std::int64_t probe : {as_utc - 86400, as_utc, as_utc + 86400}) {
    const std::time_t time = static_cast<std::time_t>(probe);
    std::tm local{};
    // localtime_r gives null when the result can't be represented; that probe is skipped.
    if (::localtime_r(&time, &local) == nullptr) continue;
    // For 1970-01-02 00:00:00 at one hour east of UTC, as_utc is 86400, the offset 3600 and the
    // candidate 82800, which is 23:00 UTC on the day before.
    const std::int64_t candidate = as_utc - local.tm_gmtoff;
    const std::time_t candidate_time = static_cast<std::time_t>(candidate);
    std::tm check{};
    if (::localtime_r(&candidate_time, &check) == nullptr) continue;
    // The candidate counts only if it reads back as the same wall-clock time. A time skipped by a
    // clock change reads back differently and is dropped. Away from clock changes all three probes
    // give the same candidate, so repeats are dropped too.
    if (check.tm_year + 1900 == fields.year && check.tm_mon + 1 == fields.month && check.tm_mday == fields.day &&
        check.tm_hour == fields.hour && check.tm_min == fields.minute && check.tm_sec == fields.second &&
        std::find(found.begin(), found.end(), candidate) == found.end()) {
      found.push_back(candidate);
    }
  }
  // parse_history_boundary relies on this order: front is the earliest instant, back the latest.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// issue_client writes these texts to the client's row. If one is changed, parse_data_scope no
// longer knows the rows that hold the old text.
std::string_view data_scope_text(DataScopeKind kind) {
  switch (kind) {
    case DataScopeKind::since_authorized:
      return "since_authorized";
    case DataScopeKind::all_history:
      return "all_history";
    case DataScopeKind::date_range:
      return "date_range";
    case DataScopeKind::selected_recordings:
      return "selected_recordings";
  }
  // Reached only by a value outside the enumeration.
  return "since_authorized";
}

// Compares with data_scope_text, so each spelling stands in one place. A new kind has to be added
// to this list as well, or its text is not recognized.
std::optional<DataScopeKind> parse_data_scope(std::string_view text) {
  for (const DataScopeKind kind : {DataScopeKind::since_authorized, DataScopeKind::all_history,
                                   DataScopeKind::date_range, DataScopeKind::selected_recordings}) {
    if (data_scope_text(kind) == text) return kind;
  }
  return std::nullopt;
}

Result<std::string> random_token(std::size_t byte_count) {
  const auto bytes = base::random_bytes(byte_count);
  if (!bytes) return fail(uncoded, std::string(texts::kGenerateCredential) + bytes.error().text());
  return base::base64url_encode(*bytes);
}

// Absent or blank text is a success without a bound, not an error. A full time stamp is taken as
// it is, and a plain date is read in the local time zone.
Result<std::optional<std::int64_t>> parse_history_boundary(const std::optional<std::string>& text,
                                                           bool end_of_day) {
  if (!text) return std::optional<std::int64_t>();
  const std::string trimmed(base::trim(*text));
  if (trimmed.empty()) return std::optional<std::int64_t>();
  // A full time stamp already names an instant, so neither the local zone nor `end_of_day` changes
  // it.
  if (const auto instant = base::parse_rfc3339(trimmed, "Tt "))
    return std::optional<std::int64_t>(instant->unix_seconds);
  auto date = parse_calendar_date(trimmed);
  if (!date) return fail(uncoded, fmt::format(fmt::runtime(texts::kInvalidGrantDate), trimmed));
  // An upper bound takes the last second of its day, so that the day named is itself included.
  if (end_of_day) {
    date->hour = 23;
    date->minute = 59;
    date->second = 59;
  }
  const std::vector<std::int64_t> instants = local_instants(*date);
  // Where a clock change skips the wanted reading, such as midnight, no instant matches and the
  // date is refused.
  if (instants.empty()) return fail(uncoded, fmt::format(fmt::runtime(texts::kNoLocalBoundary), trimmed));
  // A reading that occurs twice is resolved to the wider range: the later instant for an end, the
  // earlier one for a start.
  return std::optional<std::int64_t>(end_of_day ? instants.back() : instants.front());
}

Result<std::vector<std::int64_t>> parse_selected_recording_ids(const std::vector<std::string>& texts) {
  std::vector<std::int64_t> ids;
  for (const std::string& text : texts) {
    const auto value = parse_decimal(text);
    // Text that isn't a number, zero and negative numbers get the same answer as a recording that
    // is gone.
    if (!value || *value < 1) return fail(uncoded, std::string(texts::kSelectedMissing));
    // Compared as numbers, so "7", "+7" and "07" leave a single 7, at the place of the first.
    if (std::find(ids.begin(), ids.end(), *value) == ids.end()) ids.push_back(*value);
  }
  return ids;
}

// The first check that fails decides the message. Dates and selected ids are parsed for every
// kind, so a malformed date is refused even when the kind is all_history.
Result<NormalizedGrant> validate_grant(std::string_view name, const std::vector<std::string>& scopes,
                                       DataScopeKind kind, const std::optional<std::string>& date_from,
                                       const std::optional<std::string>& date_to,
                                       const std::vector<std::string>& selected_id_texts, bool expose) {
  NormalizedGrant grant;
  grant.name = base::collapse_white_space(name);
  if (grant.name.empty()) return fail(uncoded, std::string(texts::kNameRequired));
  // Measured after white space is collapsed, so extra spaces don't count towards the limit.
  if (base::scalar_count(grant.name) > kMaxNameCharacters) return fail(uncoded, std::string(texts::kNameTooLong));
  for (const std::string& entry : scopes) {
    const std::string trimmed(base::trim(entry));
    if (!is_scope_name(trimmed)) return fail(uncoded, fmt::format(fmt::runtime(texts::kUnknownPermission), trimmed));
    if (std::find(grant.scopes.begin(), grant.scopes.end(), trimmed) == grant.scopes.end()) {
      grant.scopes.push_back(trimmed);
    }
  }
  // Sorted and free of duplicates, the same set of scopes always gives the same JSON text in
  // issue_client, whatever order it was entered in.
  std::sort(grant.scopes.begin(), grant.scopes.end());
  grant.from = TRY(parse_history_boundary(date_from, false));
  grant.to = TRY(parse_history_boundary(date_to, true));
  // Equal bounds pass; only an end before the start is refused.
  if (grant.from && grant.to && *grant.to < *grant.from) return fail(uncoded, std::string(texts::kHistoryOrder));
  grant.kind = kind;
  // One bound is enough for a date range.
  if (kind == DataScopeKind::date_range && !grant.from && !grant.to) {
    return fail(uncoded, std::string(texts::kDateRangeNeedsBound));
  }
  grant.selected_ids = TRY(parse_selected_recording_ids(selected_id_texts));
  // Only this kind needs an id. Ids sent with another kind stay in the grant, and issue_client
  // stores them too.
  if (kind == DataScopeKind::selected_recordings && grant.selected_ids.empty()) {
    return fail(uncoded, std::string(texts::kSelectOne));
  }
  grant.expose_speaker_names = expose;
  return grant;
}

// Neither begins, commits nor rolls back. After a failure the rows inserted for earlier ids are
// still pending, so the caller has to roll back.
Result<void, SelectedRecordingsError> replace_selected_recordings(store::Connection& db,
                                                                  std::string_view client_id,
                                                                  const std::vector<std::int64_t>& ids) {
  const auto store_failed = [](std::string_view doing, const std::string& why) {
    return fail(SelectedRecordingsRefusal::store, std::string(doing) + why);
  };
  // Only a finished recording can be selected; one without an end time counts as missing.
  auto exists = db.prepare("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1 AND ended_at IS NOT NULL)");
  if (!exists) return store_failed(texts::kValidateSelected, exists.error().text());
  auto insert = db.prepare("INSERT INTO mcp_client_recordings(client_id, session_id) VALUES(?1, ?2)");
  if (!insert) return store_failed(texts::kSaveSelected, insert.error().text());
  for (const std::int64_t id : ids) {
    // Both statements are prepared once and run for each id; SQLite refuses new bindings on a
    // statement that has been stepped and not reset.
    exists->reset();
    if (auto bound = exists->bind(1, id); !bound)
      return store_failed(texts::kValidateSelected, bound.error().text());
    auto found = exists->step();
    if (!found) return store_failed(texts::kValidateSelected, found.error().text());
    // SELECT EXISTS gives a row either way, so the answer is in the column: 0 when there is no
    // such recording.
    if (!*found || exists->column_int64(0) == 0) {
      return fail(SelectedRecordingsRefusal::missing, std::string(texts::kSelectedMissing));
    }
    insert->reset();
    if (auto bound = insert->bind_all(client_id, id); !bound) {
      return store_failed(texts::kSaveSelected, bound.error().text());
    }
    if (auto inserted = insert->execute(); !inserted)
      return store_failed(texts::kSaveSelected, inserted.error().text());
  }
  return {};
}

Result<IssuedClient> issue_client(store::Connection& db, const NormalizedGrant& grant, std::int64_t now) {
  // 18 random bytes make 24 characters and 32 make 43. The URL-safe alphabet has no ".", so the
  // dot in the access token separates id and secret without doubt.
  IssuedClient issued{.client_id = "mcp_" + TRY(random_token(18)), .secret = TRY(random_token(32))};
  base::Sha256 hash;
  // The hash covers the secret's text, not the random bytes behind it, so a check has to hash the
  // text as the client sends it.
  hash.update(issued.secret);
  const base::Sha256Digest digest = hash.finish();
  const std::string scopes = nlohmann::json(grant.scopes).dump();
  auto insert_client = [&]() -> Result<void> {
    // IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not
    // halfway through the inserts.
    TRY(db.execute_batch("BEGIN IMMEDIATE"));
    auto insert = TRY(db.prepare(
        "INSERT INTO mcp_clients(id, name, token_hash, scopes, data_scope_kind, data_scope_from, data_scope_to, "
        "expose_speaker_names, authorized_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)"));
    TRY(insert.bind(1, issued.client_id));
    TRY(insert.bind(2, grant.name));
    TRY(insert.bind_blob(3, digest));
    TRY(insert.bind(4, scopes));
    TRY(insert.bind(5, data_scope_text(grant.kind)));
    TRY(insert.bind(6, grant.from));
    TRY(insert.bind(7, grant.to));
    TRY(insert.bind(8, grant.expose_speaker_names ? 1 : 0));
    // Parameter 9 fills both authorized_at and updated_at, so a new client starts with the two
    // equal.
    TRY(insert.bind(9, now));
    TRY(insert.execute());
    return ok();
  };
  // A recording that is gone is said on its own; any other failure says the client was not saved.
  const auto store_failed = [](std::string why) {
    return fail(SelectedRecordingsRefusal::store, std::move(why));
  };
  auto run = [&]() -> Result<void, SelectedRecordingsError> {
    if (auto inserted = insert_client(); !inserted) return store_failed(inserted.error().text());
    // Runs after the client's own row is inserted, as the selected rows refer to its id, and
    // before COMMIT, so a missing recording undoes the client as well.
    TRY(replace_selected_recordings(db, issued.client_id, grant.selected_ids));
    if (auto committed = db.execute_batch("COMMIT"); !committed)
      return store_failed(committed.error().text());
    return {};
  };
  if (auto stored = run(); !stored) {
    // Covers each failure in `run`, a failed COMMIT included, so the connection isn't left inside
    // the transaction.
    db.rollback_quietly();
    if (stored.error().is(SelectedRecordingsRefusal::missing)) return fail(uncoded, stored.error().message());
    return fail(uncoded, std::string(texts::kSaveClient) + stored.error().message());
  }
  // Reached only after COMMIT, so credentials are never handed out for a client that was not
  // stored.
  return issued;
}

Result<void> prune_revoked_clients(store::Connection& db) {
  return db.execute_batch("DELETE FROM mcp_clients WHERE revoked_at IS NOT NULL");
}

std::filesystem::path server_program_path(const std::optional<std::filesystem::path>& resource_dir) {
  std::vector<std::filesystem::path> candidates;
  if (resource_dir) candidates.push_back(*resource_dir / "corvalune-mcp");
  std::array<char, PATH_MAX> self{};
  // readlink adds no terminating zero, so the path is built from the returned length. If the call
  // fails, this candidate is left out.
  if (const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1); length > 0) {
    candidates.push_back(std::filesystem::path(std::string(self.data(), static_cast<std::size_t>(length)))
                             .parent_path() /
                         "corvalune-mcp");
  }
#if !defined(NDEBUG) && defined(CORVALUNE_MCP_DEV_SERVER)
  // Development builds only: a release build never looks for programs in a build tree.
  candidates.emplace_back(CORVALUNE_MCP_DEV_SERVER);
#endif
  // With no directory known, the bare name is left for whoever starts the program to look up.
  if (candidates.empty()) return "corvalune-mcp";
  for (const auto& candidate : candidates) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted, while a directory of
    // that name is passed over.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
  }
  return candidates.front();
}

nlohmann::json client_server_config(const std::filesystem::path& server_path, std::string_view client_id,
                                    std::string_view secret) {
  nlohmann::json env = nlohmann::json::object();
  // Same form as IssuedClient::access_token: id, dot, secret.
  env["CORVALUNE_MCP_ACCESS_TOKEN"] = std::string(client_id) + "." + std::string(secret);
  // A Linux path may hold any bytes, and the JSON library throws when it writes a string that
  // isn't valid UTF-8.
  return nlohmann::json{{"command", base::to_valid_utf8(server_path.string())}, {"env", std::move(env)}};
}

}  // namespace corvalune::mcp
