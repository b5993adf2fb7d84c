/*
 * Dates an open file from the times its file system keeps, with the clock as the last resort.
 */
#include "audio_start_time/file_start.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/clock.h"

namespace corvalune::audio_start_time {

std::int64_t file_started_at(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &info) != 0)
    return base::clock().unix_seconds();
  // statx sets a mask bit for a field it filled in; without creation times the modification time
  // is tried.
  if ((info.stx_mask & STATX_BTIME) != 0) return info.stx_btime.tv_sec < 0 ? 0 : info.stx_btime.tv_sec;
  if ((info.stx_mask & STATX_MTIME) != 0) return info.stx_mtime.tv_sec < 0 ? 0 : info.stx_mtime.tv_sec;
  return base::clock().unix_seconds();
}

}  // namespace corvalune::audio_start_time
