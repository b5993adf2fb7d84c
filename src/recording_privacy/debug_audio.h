#pragma once
// The retention sweep over the troubleshooting audio folder (`debug-audio` in the data folder): the capture
// service may save a recording's raw audio there as `.wav` files, and every saved file goes once it is a
// day old, whatever the preference is now. The sweep touches nothing but regular `.wav` files directly in
// the folder: it opens the folder itself without following a symbolic link and never follows one inside.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "base/thread.h"

namespace corvalune::recording_privacy::debug_audio {

inline constexpr std::string_view kFolderName = "debug-audio";
// Saved audio whose modification time is at least this long before the pass is deleted.
inline constexpr std::chrono::seconds kRetention{24 * 60 * 60};
// Pause between the end of one pass and the start of the next.
inline constexpr std::chrono::milliseconds kPassInterval{60 * 1000};

struct SweepTiming {
  std::chrono::seconds retention = kRetention;
  std::chrono::milliseconds interval = kPassInterval;
};

// One pass: creates the folder and its missing parents, restricts it to the owner (0700), then deletes every
// qualifying regular file at least `retention` old by the process clock. Entries that cannot be examined,
// and files dated in the future, are skipped. Fails with the text to report: the folder could not be
// created, opened or restricted, could not be listed, or a deletion failed (which ends the pass there).
Result<void> sweep_once(const std::filesystem::path& folder, std::chrono::seconds retention = kRetention);

// Runs a pass at once and then one every `timing.interval`, writing each failure as one line on standard
// error. Returns only when `stop` is requested; with no stop source it runs for the life of the process.
void retention_sweep(const std::filesystem::path& folder, std::stop_token stop = {}, SweepTiming timing = {});

// retention_sweep over one folder on a thread of its own ("debug-audio"), from construction until stop()
// or destruction.
class RetentionSweeper {
 public:
  RetentionSweeper(std::filesystem::path folder, SweepTiming timing);
  // Ends the sweep, cutting its pause short, and waits for the pass in progress. Idempotent.
  void stop();

 private:
  base::NamedThread thread_;
};

// Starts the sweep over `folder`; none, with the failure reported, when no thread can be created.
std::unique_ptr<RetentionSweeper> start_retention_sweep(std::filesystem::path folder,
                                                        SweepTiming timing = {});

}  // namespace corvalune::recording_privacy::debug_audio
