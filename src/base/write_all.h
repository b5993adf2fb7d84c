#pragma once
// Writing a whole buffer to a descriptor: the one loop every writer of files, pipes and sockets uses.

#include <sys/types.h>

#include <functional>
#include <string_view>

#include "base/result.h"

namespace corvalune::base {

// How the bytes leave: a plain write, or a send that never raises SIGPIPE when the peer has gone.
enum class WriteMode { write, send };

// Writes all of `bytes`, continuing after partial and interrupted writes. The error is the system's text
// for errno; a write that moves nothing fails ("failed to write whole buffer") instead of trying for ever.
Result<void> write_all(int fd, std::string_view bytes, WriteMode mode = WriteMode::write);

// The same loop over any writer that answers as ::write does (bytes moved, or -1 with errno set).
Result<void> write_all(std::string_view bytes, const std::function<ssize_t(std::string_view)>& write_some);

}  // namespace corvalune::base
