#pragma once
// What qualifying branches keeps in a research run beside the branch records: the run's cache of
// recording-subject decisions, so a later qualification pass that offers the same recording with the
// same keys asks the model nothing.

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvalune::discover {

enum class RecordingSubjectVerdict : std::uint8_t { match, different, unknown };

// (anchor, branch, recording, referent mode, the recording's candidate keys in order).
struct RecordingSubjectKey {
  std::string anchor;
  std::uint64_t branch = 0;
  std::int64_t recording = 0;
  bool referent_mode = false;
  std::vector<std::string> keys;
  auto operator<=>(const RecordingSubjectKey&) const = default;
};

struct QualificationState {
  // Model decisions (and cross-script matches) of the recording-subject selection: verdict and note.
  std::map<RecordingSubjectKey, std::pair<RecordingSubjectVerdict, std::string>> subject_decisions;
};

}  // namespace corvalune::discover
