#include "store/titles_labels.h"

#include <limits>
#include <set>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "base/clock.h"
#include "base/text.h"
#include "store/sql.h"
#include "store/store_handle.h"

namespace corvalune::store {

base::Sentence titles_labels_text::recording_gone(std::int64_t recording) {
  return base::sentence("Recording {0} no longer exists.", recording);
}

namespace {


// Splitting a label: Unicode white space, except NEL (U+0085). NEL is also a C1 control character, and a
// label carrying one is refused as such rather than quietly turned into a space.
bool separates_label_words(char32_t scalar) {
  return scalar != 0x85 && base::is_white_space(scalar);
}

// Each run of separating white space becomes one space; none at either end. Bytes that are not valid
// UTF-8 pass through unchanged.
std::string collapse_label_white_space(std::string_view label) {
  std::string out;
  bool pending_space = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(label.data());
  const auto length = static_cast<std::int32_t>(label.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 scalar = 0;
    U8_NEXT(bytes, at, length, scalar);
    if (scalar >= 0 && separates_label_words(static_cast<char32_t>(scalar))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(label.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
  }
  return out;
}

}  // namespace

Result<std::string> validate_session_name(std::string_view title) {
  const std::string_view trimmed = base::trim(title);
  if (trimmed.empty()) return fail(uncoded, std::string(titles_labels_text::kNameEmpty));
  if (base::scalar_count(trimmed) > kMaxTitleChars) return fail(uncoded, std::string(titles_labels_text::kNameTooLong));
  return std::string(trimmed);
}

Result<void> rename_session(StoreHandle& store, std::int64_t recording, std::string_view title) {
  const std::string checked = TRY(validate_session_name(title));
  auto db = TRY(store.connection());
  auto update = TRY(db->prepare("UPDATE sessions SET title = ?2, updated_at = ?3 WHERE id = ?1"));
  TRY(update.bind_all(recording, checked, base::clock().unix_seconds()));
  if (TRY(update.execute()) == 0) return fail(uncoded, std::string(titles_labels_text::kSessionNotFound));
  return ok();
}

Result<std::string> normalize_label(std::string_view label) {
  std::string normalized = collapse_label_white_space(label);
  if (normalized.empty()) return fail(uncoded, std::string(titles_labels_text::kLabelEmpty));
  if (base::scalar_count(normalized) > kMaxLabelChars) return fail(uncoded, std::string(titles_labels_text::kLabelTooLong));
  if (base::has_control_characters(normalized)) return fail(uncoded, std::string(titles_labels_text::kLabelControl));
  return normalized;
}

Result<std::vector<std::string>> set_session_labels(StoreHandle& store, std::int64_t recording,
                                                    const std::vector<std::string>& labels) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  const std::size_t considered = std::min(labels.size(), kMaxLabelsConsidered);
  for (std::size_t i = 0; i < considered; ++i) {
    std::string label = TRY(normalize_label(labels[i]));
    // Compared in full Unicode lower case, so "ß" and "SS" stay different labels.
    if (seen.insert(base::lower_case(label)).second) kept.push_back(std::move(label));
  }
  if (labels.size() > kMaxLabelsConsidered || kept.size() > kMaxLabelsPerRecording) {
    return fail(uncoded, std::string(titles_labels_text::kTooManyLabels));
  }

  auto db = TRY(store.connection());
  TRY(in_immediate_transaction(*db, [&]() -> Result<void> {
    if (!TRY(recording_exists(*db, recording))) return fail(uncoded, titles_labels_text::recording_gone(recording));
    TRY(execute_with_id(*db, "DELETE FROM session_labels WHERE session_id = ?1", recording));
    // One insert per label, in order: created_at and the row order keep the given order.
    auto insert = TRY(db->prepare("INSERT INTO session_labels(session_id, label) VALUES(?1, ?2)"));
    for (const auto& label : kept) {
      insert.reset();
      TRY(insert.bind_all(recording, label));
      TRY(insert.execute());
    }
    return ok();
  }));
  return kept;
}

Result<std::vector<std::string>> session_labels(StoreHandle& store, std::int64_t recording) {
  auto db = TRY(store.connection());
  auto query =
      TRY(db->prepare("SELECT label FROM session_labels WHERE session_id = ?1 ORDER BY created_at, rowid"));
  TRY(query_rows_with_id(query, recording));
  return collect_text_column(query);
}

Result<std::vector<LabelCount>> session_label_counts(StoreHandle& store) {
  auto db = TRY(store.connection());
  // GROUP BY follows the column's NOCASE collation, so "Work" and "work" on different recordings are
  // one label.
  auto query =
      TRY(db->prepare("SELECT l.label, COUNT(*) AS uses FROM session_labels l "
                      "WHERE EXISTS (SELECT 1 FROM utterances u WHERE u.session_id = l.session_id) "
                      "GROUP BY l.label ORDER BY uses DESC, l.label"));
  return label_count_rows(query);
}

Result<std::vector<MonthBucket>> session_months(StoreHandle& store, const std::optional<std::string>& label) {
  std::optional<std::string> filter;
  if (label) {
    if (auto trimmed = base::trim(*label); !trimmed.empty()) filter = std::string(trimmed);
  }
  auto db = TRY(store.connection());
  auto query = TRY(db->prepare(
      "SELECT CAST(strftime('%Y', s.started_at, 'unixepoch', 'localtime') AS INTEGER) AS year, "
      "CAST(strftime('%m', s.started_at, 'unixepoch', 'localtime') AS INTEGER) AS month, COUNT(*) "
      "FROM sessions s "
      "WHERE EXISTS (SELECT 1 FROM utterances u WHERE u.session_id = s.id) "
      "AND (?1 IS NULL OR EXISTS (SELECT 1 FROM session_labels l WHERE l.session_id = s.id AND l.label = "
      "?1)) "
      "GROUP BY year, month ORDER BY year DESC, month DESC"));
  TRY(query.bind(1, filter));
  return month_bucket_rows(query);
}

Result<std::int32_t> column_i32(const Statement& row, int index) {
  // The statement wrapper reports no column types: an integer is recognised by its text being exactly
  // the decimal form of its value (NULL, a fraction, a blob or a column past the end never is).
  if (index < 0 || row.column_is_null(index))
    return fail(uncoded, base::sentence("Invalid column type at index: {0}", index));
  const std::int64_t value = row.column_int64(index);
  if (row.column_text(index) != std::to_string(value)) {
    return fail(uncoded, base::sentence("Invalid column type at index: {0}", index));
  }
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return fail(uncoded, fmt::format("Integer {} out of range at index {}", value, index));
  }
  return static_cast<std::int32_t>(value);
}

Result<std::vector<MonthBucket>> month_bucket_rows(Statement& rows) {
  std::vector<MonthBucket> buckets;
  while (TRY(rows.step())) {
    buckets.push_back({TRY(column_i32(rows, 0)), TRY(column_i32(rows, 1)), rows.column_int64(2)});
  }
  return buckets;
}

Result<std::vector<LabelCount>> label_count_rows(Statement& rows) {
  std::vector<LabelCount> counts;
  while (TRY(rows.step())) counts.push_back({TRY(rows.column_strict_text(0)), rows.column_int64(1)});
  return counts;
}

Result<std::vector<std::string>> collect_text_column(Statement& rows) {
  return column_text_rows(rows);
}

}  // namespace corvalune::store
