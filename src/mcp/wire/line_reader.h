#pragma once
// Reads newline-terminated lines from a descriptor (standard input, or the application's socket) through
// an 8 KiB buffer, keeping at most one byte more than the line limit so that an over-long line is
// recognised without ever being stored whole.

#include <array>
#include <cstddef>
#include <string>

namespace corvalune::mcp::wire {

// The longest line either side accepts, its newline included.
inline constexpr std::size_t kMaxLineBytes = 1'048'576;

struct Line {
  std::string kept;        // the first bytes of the line (at most kMaxLineBytes + 1), newline included
  std::size_t length = 0;  // every byte the line took, newline included

  bool too_long() const { return length > kMaxLineBytes; }
};

class LineReader {
 public:
  enum class Status { line, end_of_input, failed };

  explicit LineReader(int fd) : fd_(fd) {}

  // Reads up to and including the next "\n", or to the end of input. `line` is replaced. end_of_input
  // means nothing at all was read; failed leaves the system error in error(). An interrupted read is
  // retried.
  Status next(Line& line);
  int error() const { return error_; }

 private:
  int fd_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  int error_ = 0;
};

}  // namespace corvalune::mcp::wire
