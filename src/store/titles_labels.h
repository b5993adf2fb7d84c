#pragma once
// Titles and labels of saved recordings: how a title is checked, how a label is normalised, and how a
// recording's labels are replaced, listed, counted and bucketed by month.
//
// Limits count Unicode scalar values, not bytes. Labels compare ASCII-case-insensitively in the
// database (the column's collation); within one replacement request, two labels whose full Unicode
// lower-case forms are equal count as one (the first spelling wins).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sentence.h"

namespace corvalune::store {

class Connection;
class Statement;
class StoreHandle;

namespace titles_labels_text {
inline constexpr std::string_view kNameEmpty = "A session name cannot be empty.";
inline constexpr std::string_view kNameTooLong = "A session name cannot exceed 120 characters.";
inline constexpr std::string_view kSessionNotFound = "Saved session not found.";
inline constexpr std::string_view kLabelEmpty = "A label cannot be empty.";
inline constexpr std::string_view kLabelTooLong = "A label can be at most 40 characters.";
inline constexpr std::string_view kLabelControl = "A label cannot contain control characters.";
inline constexpr std::string_view kTooManyLabels = "A recording can carry at most 12 labels.";
// "Recording {id} no longer exists."
base::Sentence recording_gone(std::int64_t recording);
}  // namespace titles_labels_text

inline constexpr std::size_t kMaxTitleChars = 120;
inline constexpr std::size_t kMaxLabelChars = 40;
inline constexpr std::size_t kMaxLabelsPerRecording = 12;
// Labels beyond this many in one request are never looked at; the request is refused.
inline constexpr std::size_t kMaxLabelsConsidered = 48;

// The title without white space at either end, or the refusal.
Result<std::string> validate_session_name(std::string_view title);

// Checks the title, then sets it and `updated_at` on the recording (finished or in progress).
Result<void> rename_session(StoreHandle& store, std::int64_t recording, std::string_view title);

// White-space runs become one space (none at the ends); then empty, length and control characters are
// refused. Letter case stays.
Result<std::string> normalize_label(std::string_view label);

// Replaces the recording's labels in one transaction; the labels kept, in their given order.
Result<std::vector<std::string>> set_session_labels(StoreHandle& store, std::int64_t recording,
                                                    const std::vector<std::string>& labels);

// The recording's labels in the order they were set; an unknown recording has none.
Result<std::vector<std::string>> session_labels(StoreHandle& store, std::int64_t recording);

struct LabelCount {
  std::string label;
  std::int64_t count = 0;
  bool operator==(const LabelCount&) const = default;
};
// Recordings with at least one utterance per label, most used first.
Result<std::vector<LabelCount>> session_label_counts(StoreHandle& store);

struct MonthBucket {
  std::int32_t year = 0;
  std::int32_t month = 0;
  std::int64_t count = 0;
  bool operator==(const MonthBucket&) const = default;
};
// Recordings with at least one utterance per local calendar month of their start, newest first. The
// label is trimmed; none or blank means all recordings.
Result<std::vector<MonthBucket>> session_months(StoreHandle& store, const std::optional<std::string>& label);

// --- Row readers of the queries above, shared with other readers of the store ---

// Column `index` of the current row as a 32-bit integer; fails for a missing column, a value that is
// not an integer, or one out of range.
Result<std::int32_t> column_i32(const Statement& row, int index);
// (year, month, count) from columns 0, 1 and 2 of each row.
Result<std::vector<MonthBucket>> month_bucket_rows(Statement& rows);
// (label, count) from columns 0 and 1 of each row.
Result<std::vector<LabelCount>> label_count_rows(Statement& rows);
// Column 0 of each row as text, in row order; the first failing row ends the read.
Result<std::vector<std::string>> collect_text_column(Statement& rows);

}  // namespace corvalune::store
