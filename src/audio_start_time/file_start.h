#pragma once
// When a picked audio file was recorded, as far as the file system knows.

#include <cstdint>

namespace corvalune::audio_start_time {

// Unix seconds of the file's creation time when the file system reports one, else of its modification
// time; the current time when neither can be read. 0 for a time before 1970.
// `fd` is the picked file, opened.
std::int64_t file_started_at(int fd);

}  // namespace corvalune::audio_start_time
