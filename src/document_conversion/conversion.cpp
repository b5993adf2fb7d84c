// The conversion mode, step by step: argument count, silence, extension, input, conversion, checks on
// the text, output.

#include "document_conversion/conversion.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <exception>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/text.h"
#include "base/with_context.h"
#include "document_conversion/bounded_text_writer.h"
#include "document_conversion/office_markdown.h"
#include "document_conversion/output_file.h"
#include "document_conversion/pdf_text.h"
#include "document_conversion/zip_archive.h"

namespace corvalune::document_conversion {
namespace {

static_assert(kMaxTextBytes == BoundedTextWriter::kLimit);

// Nothing this process writes from here on reaches the caller's standard output or error: not our
// own code, not a document reader's complaint, not a sanitizer or a fault report.
void silence_standard_streams() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    // Without /dev/null, closed streams are the nearest to silence.
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    return;
  }
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  if (null > STDERR_FILENO) ::close(null);
}

// A document reader may inflate a small file into gigabytes (a PDF content stream is compressed and has
// no declared size, unlike a ZIP entry): the conversion gets a budget of memory on top of what the process
// already holds, and of processor time on top of what its start has used. Reaching either ends the
// process with the ordinary failure status: an allocation that fails throws (caught below) or aborts, and
// the time limit signals. The start is not the conversion's to pay for: loading the program (far slower
// in a sanitizer build) can take seconds of processor time on a busy machine.
// The memory budget is set both as address space and as data size: a sanitizer build reserves its heap
// up front, so only the data size (what becomes writable) still grows with the reader's allocations.
constexpr std::uint64_t kMemoryBudget = 1024ull * 1024 * 1024;
constexpr rlim_t kProcessorSeconds = 30;
// A reader can also take long without using the processor (a machine short of memory pages it in and
// out): the mode has a wall-clock deadline of its own, below the application's wait for it, so whoever
// runs it, it ends.
constexpr unsigned kWallSeconds = 45;

[[noreturn]] void end_as_failed(int) {
  ::_exit(kStatusFailed);
}

[[noreturn]] void end_as_timed_out(int) {
  ::_exit(kStatusTimedOut);
}

// VmSize and VmData of /proc/self/status, in bytes; 0 when unknown.
std::pair<std::uint64_t, std::uint64_t> memory_in_use() {
  std::uint64_t size = 0;
  std::uint64_t data = 0;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      unsigned long long kib = 0;
      if (std::sscanf(line, "VmSize: %llu kB", &kib) == 1) size = kib * 1024;
      if (std::sscanf(line, "VmData: %llu kB", &kib) == 1) data = kib * 1024;
    }
    std::fclose(status);
  }
  return {size, data};
}

// Lowers a limit to `in_use` + the budget; a limit already lower stays.
void limit_growth(int resource, std::uint64_t in_use) {
  if (in_use == 0) return;
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return;
  const std::uint64_t wanted = in_use + kMemoryBudget;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= wanted) return;
  limit.rlim_cur = static_cast<rlim_t>(wanted);
  ::setrlimit(resource, &limit);
}

// `fallback`, or the variable's whole number of seconds when it is set and smaller (tests).
unsigned long shortened(const base::Variable& seconds_text, unsigned long fallback) {
  if (!base::is_set(seconds_text)) return fallback;
  char* end = nullptr;
  const unsigned long seconds = std::strtoul(seconds_text->c_str(), &end, 10);
  if (*end != '\0' || seconds == 0) return fallback;
  return std::min(fallback, seconds);
}

// Processor seconds this process has used so far (user and system), rounded up.
rlim_t processor_seconds_used() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto micros = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(t.tv_usec);
  };
  const std::uint64_t used = micros(usage.ru_utime) + micros(usage.ru_stime);
  return static_cast<rlim_t>((used + 999'999) / 1'000'000);
}

void limit_resources(const base::Environment& environment) {
  struct sigaction failed {};
  failed.sa_handler = end_as_failed;
  sigemptyset(&failed.sa_mask);
  ::sigaction(SIGXCPU, &failed, nullptr);
  ::sigaction(SIGABRT, &failed, nullptr);
  struct sigaction timed_out {};
  timed_out.sa_handler = end_as_timed_out;
  sigemptyset(&timed_out.sa_mask);
  ::sigaction(SIGALRM, &timed_out, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
  ::alarm(static_cast<unsigned>(shortened(environment.find("CORVALUNE_CONVERSION_WALL_SECONDS"), kWallSeconds)));
  rlimit cpu{};
  if (::getrlimit(RLIMIT_CPU, &cpu) == 0) {
    // The limit counts the whole life of the process, so the budget goes on top of what is used already.
    const rlim_t wanted =
        processor_seconds_used() +
        static_cast<rlim_t>(shortened(environment.find("CORVALUNE_CONVERSION_CPU_SECONDS"), kProcessorSeconds));
    if (cpu.rlim_cur == RLIM_INFINITY || cpu.rlim_cur > wanted) {
      cpu.rlim_cur = wanted;
      ::setrlimit(RLIMIT_CPU, &cpu);
    }
  }
  const auto [size, data] = memory_in_use();
  limit_growth(RLIMIT_AS, size);
  limit_growth(RLIMIT_DATA, data);
}

Result<std::string> office_markdown(std::string_view bytes, Result<std::string> (*reader)(ZipArchive&)) {
  ZipArchive archive = TRY(ZipArchive::open(bytes));
  return reader(archive);
}

Result<std::string> text_by_extension(std::string_view extension, std::string_view bytes) {
  const std::string kind = base::ascii_lower(extension);
  if (kind == "md" || kind == "txt") {
    if (!base::is_valid_utf8(bytes)) return fail(uncoded, "the text is not valid UTF-8");
    return std::string(bytes);
  }
  if (kind == "pdf") return pdf_text(bytes);
  if (kind == "docx") return office_markdown(bytes, docx_to_markdown);
  if (kind == "xlsx") return office_markdown(bytes, xlsx_to_markdown);
  return fail(uncoded, "unsupported document type");
}

}  // namespace

std::optional<std::string> extension_of(const std::filesystem::path& input) {
  const std::string name = input.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!base::is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

Result<std::string> read_input(const std::filesystem::path& input) {
  // Non-blocking so that a FIFO given as input cannot hold the mode at open; it is refused below.
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::fail_context("open the input", base::errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::fail_context("inspect the input", base::errno_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(uncoded, "the input is not a regular file");
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxInputBytes) {
    return fail(uncoded, "the input is larger than 20 MiB");
  }

  // Ask for one byte more than the limit, so that a file that grew since fstat is noticed.
  constexpr std::size_t kWanted = kMaxInputBytes + 1;
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() == kWanted) break;
      bytes.resize(std::min(kWanted, bytes.size() * 2));
    }
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail_context("read the input", base::errno_text(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxInputBytes) return fail(uncoded, "the input is larger than 20 MiB");
  bytes.resize(filled);
  return bytes;
}

Result<std::string> convert_bytes(std::string_view extension, std::string_view bytes) {
  std::string text = TRY(text_by_extension(extension, bytes));
  if (text.size() > kMaxTextBytes) return fail(uncoded, std::string(BoundedTextWriter::kLimitReached));
  if (base::is_blank(text)) return fail(uncoded, "the document has no text");
  return text;
}

Result<void> convert_file(const std::filesystem::path& input, const std::filesystem::path& output) {
  const auto extension = extension_of(input);
  if (!extension) return fail(uncoded, "the input has no extension");
  const std::string bytes = TRY(read_input(input));
  const std::string text = TRY(convert_bytes(*extension, bytes));
  return write_new_file(output, text);
}

int run_conversion_mode(std::span<const std::string> args, const base::Environment& environment) {
  if (args.size() != 3) return kStatusFailed;
  silence_standard_streams();
  limit_resources(environment);
  // Whatever a reader throws ends here as an ordinary failure.
  try {
    return convert_file(args[1], args[2]) ? kStatusWritten : kStatusFailed;
  } catch (...) {
    return kStatusFailed;
  }
}

}  // namespace corvalune::document_conversion
