/*
 * Cuts the bytes of a descriptor into lines, refilling its buffer only when it is used up. Bytes
 * after a newline stay there for the following call, so one reader must serve a descriptor
 * throughout.
 */
#include "mcp/wire/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace corvalune::mcp::wire {

LineReader::Status LineReader::next(Line& line) {
  line.kept.clear();
  line.length = 0;
  for (;;) {
    if (begin_ == end_) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return Status::failed;
      }
      // Text before end of input counts as a line even without a newline; the following call then
      // reports the end.
      if (got == 0) return line.length == 0 ? Status::end_of_input : Status::line;
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const char* from = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const void* newline = std::memchr(from, '\n', available);
    const std::size_t take = newline == nullptr
                                 ? available
                                 : static_cast<std::size_t>(static_cast<const char*>(newline) - from) + 1;
    // Storing stops at the limit plus one byte while length counts on: with 1048570 bytes kept, 7
    // more fit, and the rest is read and dropped up to the newline.
    const std::size_t room = kMaxLineBytes + 1 - std::min(line.kept.size(), kMaxLineBytes + 1);
    line.kept.append(from, std::min(take, room));
    line.length += take;
    begin_ += take;
    if (newline != nullptr) return Status::line;
  }
}

}  // namespace corvalune::mcp::wire
