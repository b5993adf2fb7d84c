/*
 * Runs programs for the tests and builds PDF and ZIP documents in memory. run_program waits for
 * the child to end and returns its status and captured output, while RunningProgram keeps a pipe
 * open so that a test can read lines from a live child. Both start the child through spawn, with
 * the variables of a ChildEnvironment. declare_uncompressed_size falsifies an archive that
 * make_zip has already built.
 */
#include "entry/entry_support.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include "base/environment.h"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace corvalune::testing {
namespace {

// The pointers lead into the given strings, so these must stay alive and unchanged while the
// result is in use. The closing null marks the end of the list for posix_spawnp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A name without a slash is searched for in the PATH of the test process, not in that of the given
// environment. argv must hold at least the program name.
pid_t spawn(const std::vector<std::string>& argv, const ChildEnvironment& environment,
            posix_spawn_file_actions_t* actions) {
  auto arguments = argv;
  auto variables = environment.entries();
  auto argument_pointers = pointers(arguments);
  auto variable_pointers = pointers(variables);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so errno is not consulted.
  const int error = posix_spawnp(&pid, argument_pointers[0], actions, nullptr, argument_pointers.data(),
                                 variable_pointers.data());
  if (error != 0) throw std::runtime_error(fmt::format("spawn {}: {}", argv[0], std::strerror(error)));
  return pid;
}

// Gives the exit status of a normal end, and -1 when a signal ended the child. A wait interrupted
// by a signal is simply repeated.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ChildEnvironment::ChildEnvironment() {
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // Only the first equals sign splits, so "A=b=c" becomes the name A with the value "b=c".
    // Entries without one are left out.
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables_.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
}

ChildEnvironment& ChildEnvironment::set(const std::string& name, const std::string& value) {
  // Removing the old entry first keeps a name from appearing twice in the child's environment.
  unset(name);
  variables_.emplace_back(name, value);
  return *this;
}

ChildEnvironment& ChildEnvironment::unset(const std::string& name) {
  std::erase_if(variables_, [&](const auto& variable) { return variable.first == name; });
  return *this;
}

std::vector<std::string> ChildEnvironment::entries() const {
  std::vector<std::string> result;
  for (const auto& [name, value] : variables_) result.push_back(name + "=" + value);
  return result;
}

std::filesystem::path corvalune_binary() {
  const char* folder = std::getenv("CORVALUNE_TEST_BINARY_DIR");
  if (!folder) throw std::runtime_error("CORVALUNE_TEST_BINARY_DIR is not set");
  return std::filesystem::path(folder) / "corvalune";
}

// Output goes to files rather than pipes, so a child can write any amount to both streams without
// blocking on a reader. The folder must exist and be writable. Pass it as an absolute path,
// because the capture files are opened after the change of folder.
Finished run_program(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                     const ChildEnvironment& environment) {
  const auto out_path = folder / ".captured-stdout";
  const auto err_path = folder / ".captured-stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const pid_t pid = spawn(argv, environment, &actions);
  posix_spawn_file_actions_destroy(&actions);
  Finished finished;
  // The files are read only after the child has ended, when its output is complete, and are then
  // removed so the folder holds just what the program left.
  finished.exit_status = wait_for(pid);
  finished.out = read_file(out_path);
  finished.err = read_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return finished;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const ChildEnvironment& environment) {
  int pipe_ends[2];
  // Close-on-exec keeps the two original ends out of the child. The copy that dup2 makes on
  // standard output does not inherit the flag and stays open.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  try {
    pid_ = spawn(argv, environment, &actions);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the pipe and the actions are released
    // here.
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read would never report the end of the output after the
  // child's exit.
  close(pipe_ends[1]);
  out_ = pipe_ends[0];
}

RunningProgram::~RunningProgram() {
  // The guard matters because kill treats 0 and negative numbers as groups of processes. Waiting
  // after the kill keeps a zombie from remaining.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
}

// Returns the next line without its newline, or none at the deadline, at the end of output or on a
// read error. Bytes after the newline wait in pending_: if "a\nb" arrives, this call returns "a"
// and "b" stays for the next. The deadline covers the whole call, not each read.
std::optional<std::string> RunningProgram::read_line(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time decides.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(out_, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

bool program_exists(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // Empty PATH entries, which a shell takes as the current folder, are skipped.
    if (!folder.empty() && access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Lines go into PDF string literals as they are, so they must not contain backslashes or
// unbalanced parentheses.
std::string make_pdf(const std::vector<std::vector<std::string>>& pages) {
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content stream for each page.
  std::vector<std::string> objects;
  std::string kids;
  // The page at index i is object 4 + 2i and its content 5 + 2i, so two pages give "4 0 R 6 0 R".
  // The order of the push_back calls below must match these numbers.
  for (std::size_t index = 0; index < pages.size(); ++index) kids += fmt::format("{} 0 R ", 4 + 2 * index);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t index = 0; index < pages.size(); ++index) {
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents {} 0 R >>",
        5 + 2 * index));
    // Lines are 7 points apart from a height of 770, so the 60th sits at 357, well inside the
    // page.
    std::string stream = "BT /F1 6 Tf 7 TL 20 770 Td\n";
    for (const auto& line : pages[index]) stream += "(" + line + ") Tj T*\n";
    stream += "ET\n";
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", stream.size(), stream));
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t index = 0; index < objects.size(); ++index) {
    // The cross-reference table needs the byte where each object starts, so the position is taken
    // before appending. The first object starts at 9, after the header line.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", index + 1, objects[index]);
  }
  const std::size_t xref = pdf.size();
  // Object 0, the head of the free list, counts too, hence the added one. Each entry must be
  // exactly 20 bytes, which is why a space precedes the newline.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const auto offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

std::string make_zip(const std::vector<std::pair<std::string, std::string_view>>& entries) {
  char pattern[] = "/tmp/corvalune-zip-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  int error = 0;
  zip_t* archive = zip_open(pattern, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : entries) {
    // libzip does not copy this buffer and reads it only in zip_close, so the viewed data must
    // live until then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    const zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::string zip = read_file(pattern);
  std::filesystem::remove(pattern);
  return zip;
}

// Rewrites only the uncompressed size, for each entry, and leaves the compressed data as it is.
// The numbers are copied in host byte order, which must be little-endian as in the ZIP format.
void declare_uncompressed_size(std::string& zip, std::uint32_t size) {
  const auto u32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, zip.data() + at, 4);
    return value;
  };
  const auto u16 = [&](std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, zip.data() + at, 2);
    return value;
  };
  // The end record (no archive comment) names the directory; walk its entries.
  const std::size_t end = zip.size() - 22;
  if (u32(end) != 0x06054b50) throw std::runtime_error("unexpected ZIP layout");
  std::size_t at = u32(end + 16);
  for (std::uint16_t entry = 0; entry < u16(end + 10); ++entry) {
    if (u32(at) != 0x02014b50) throw std::runtime_error("unexpected ZIP directory");
    const std::uint32_t local = u32(at + 42);
    // The size is stored twice, in the directory entry and in the local header, and both copies
    // are changed so that they agree.
    std::memcpy(zip.data() + at + 24, &size, 4);
    std::memcpy(zip.data() + local + 22, &size, 4);
    // A directory entry has 46 fixed bytes, then name, extra field and comment. With a 17-byte
    // name and nothing else, the next one starts 63 bytes on.
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
}

}  // namespace corvalune::testing
