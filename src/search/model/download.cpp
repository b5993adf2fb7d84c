#include "search/model/download.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/sha256.h"
#include "platform/app_paths.h"
#include "search/core/descriptor.h"
#include "search/core/model_dir.h"

namespace corvalune::search::model {
namespace {

namespace fs = std::filesystem;
using search::core::PinnedFile;

constexpr long kMaxRedirects = 10;

std::string errno_text(int code) {
  return std::system_category().message(code);
}

// libcurl's global set-up runs once, before the first handle, whichever thread comes first.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// The error text of a failed transfer: libcurl's detailed message when it left one.
class ErrorBuffer {
 public:
  void attach(CURL* curl) {
    buffer_[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, buffer_.data());
  }
  std::string text(CURLcode code) const {
    return buffer_[0] != '\0' ? std::string(buffer_.data()) : std::string(curl_easy_strerror(code));
  }

 private:
  std::array<char, CURL_ERROR_SIZE> buffer_{};
};

// Aborts the transfer once the application asks the download to stop (it is quitting).
int on_transfer_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(context)->stop_requested() ? 1 : 0;
}

// A request with the options every request shares. Redirects are followed (the hub answers with its
// storage address), over HTTP(S) only; there is no overall time limit, as large files take long, but a
// stop request ends it.
void prepare(CURL* curl, const std::string& url, ErrorBuffer& errors, const std::stop_token& stop) {
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A proxy's own answer to CONNECT is not the file's answer.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_transfer_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&stop));
  errors.attach(curl);
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim_header_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of the header line when it is the header `name` (lower case), else nothing.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(line[i]) != name[i]) return std::nullopt;
  }
  return trim_header_space(line.substr(name.size() + 1));
}

// The code of a status line ("HTTP/1.1 200 OK", "HTTP/2 302"), or nothing for any other line.
std::optional<int> status_code(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(space + 1);
  int code = 0;
  const auto [end, error] =
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
  if (error != std::errc() || end != rest.data() + 3) return std::nullopt;
  return code;
}

bool is_blank_line(std::string_view line) {
  return line == "\r\n" || line == "\n";
}

// Decimal digits with an optional leading "+", no overflow; anything else counts 0.
std::uint64_t parse_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  return error == std::errc() && end == value.data() + value.size() ? length : 0;
}

// --- Size pass ---

// The Content-Length of the last response (a redirect's own headers do not count).
std::size_t on_size_header(char* data, std::size_t size, std::size_t count, void* context) {
  auto& length = *static_cast<std::optional<std::string>*>(context);
  const std::string_view line(data, size * count);
  if (status_code(line)) length.reset();
  if (auto value = header_value(line, "content-length")) length = std::string(*value);
  return size * count;
}

// The file's size as a HEAD request reports it; 0 when it cannot be learnt. The status is not examined.
std::uint64_t remote_size(CURL* curl, const std::string& url, const std::stop_token& stop) {
  ErrorBuffer errors;
  std::optional<std::string> length;
  prepare(curl, url, errors, stop);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_size_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &length);
  if (curl_easy_perform(curl) != CURLE_OK || !length) return 0;
  return parse_length(*length);
}

// --- Download pass ---

// One GET streamed into the partial file: the final response's headers decide whether the body is taken
// (an error status is not), then the body goes through the chunk buffer into the digest and the file.
class FileTransfer {
 public:
  FileTransfer(const PinnedFile& file, fs::path partial, std::function<void(std::uint64_t written)> on_chunk)
      : file_(file), partial_(std::move(partial)), on_chunk_(std::move(on_chunk)) {
    buffer_.reserve(kChunkBytes);
  }
  ~FileTransfer() { close_file(); }
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // Downloads, checks and installs the file as `target`.
  Result<void> run(CURL* curl, const std::string& url, const fs::path& target, const std::stop_token& stop) {
    ErrorBuffer errors;
    prepare(curl, url, errors, stop);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &FileTransfer::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &FileTransfer::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    const CURLcode code = curl_easy_perform(curl);
    if (failure_) return fail(*failure_);
    if (code != CURLE_OK) {
      return fail(
          fmt::format("{} {}: {}", body_started_ ? "read" : "download", file_.name, errors.text(code)));
    }
    // An answer without headers of its own (nothing for the callbacks) still makes an empty file.
    if (!body_started_ && !start_body()) return fail(*failure_);
    if (!buffer_.empty() && !flush()) return fail(*failure_);

    if (base::to_hex(digest_.finish()) != file_.sha256) {
      close_file();
      std::error_code ignored;
      fs::remove(partial_, ignored);
      return fail(fmt::format("{} did not match its pinned checksum and was discarded", file_.name));
    }
    // On disk before it is installed: an installed file is never checked again.
    if (::fsync(fd_) != 0) return fail(fmt::format("write {}: {}", file_.name, errno_text(errno)));
    if (const int closed = ::close(std::exchange(fd_, -1)); closed != 0) {
      return fail(fmt::format("write {}: {}", file_.name, errno_text(errno)));
    }
    std::error_code error;
    fs::rename(partial_, target, error);
    if (error) return fail(fmt::format("install {}: {}", file_.name, error.message()));
    return ok();
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<FileTransfer*>(context);
    const std::string_view line(data, size * count);
    if (auto code = status_code(line)) {
      self.status_ = *code;
      self.redirects_ = false;
    } else if (header_value(line, "location")) {
      self.redirects_ = true;
    } else if (is_blank_line(line) && !self.end_of_headers()) {
      return 0;  // ends the transfer; failure_ says why
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<FileTransfer*>(context);
    if (!self.body_started_ && !self.start_body()) return 0;
    std::string_view rest(data, size * count);
    while (!rest.empty()) {
      const std::size_t take = std::min(rest.size(), kChunkBytes - self.buffer_.size());
      self.buffer_.insert(self.buffer_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
      rest.remove_prefix(take);
      if (self.buffer_.size() == kChunkBytes && !self.flush()) return 0;
    }
    return size * count;
  }

  // The end of one response's headers. Interim answers and redirects that will be followed are passed
  // over; the final answer must not be an error status. False ends the transfer.
  bool end_of_headers() {
    if (status_ >= 100 && status_ < 200) return true;
    if (status_ >= 300 && status_ < 400 && redirects_) return true;
    if (status_ >= 400) {
      failure_ = fmt::format("download {}: HTTP status {}", file_.name, status_);
      return false;
    }
    return start_body();
  }

  bool start_body() {
    close_file();
    fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      failure_ = fmt::format("write {}: {}", file_.name, errno_text(errno));
      return false;
    }
    body_started_ = true;
    return true;
  }

  // Digests and writes the buffered chunk, then reports the bytes written so far.
  bool flush() {
    const std::string_view chunk(buffer_.data(), buffer_.size());
    digest_.update(chunk);
    std::size_t offset = 0;
    while (offset < chunk.size()) {
      const ssize_t wrote = ::write(fd_, chunk.data() + offset, chunk.size() - offset);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        failure_ = fmt::format("write {}: {}", file_.name, errno_text(errno));
        return false;
      }
      offset += static_cast<std::size_t>(wrote);
    }
    written_ += chunk.size();
    buffer_.clear();
    on_chunk_(written_);
    return true;
  }

  void close_file() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  const PinnedFile& file_;
  const fs::path partial_;
  std::function<void(std::uint64_t)> on_chunk_;
  std::vector<char> buffer_;
  base::Sha256 digest_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  int status_ = 0;
  bool redirects_ = false;
  bool body_started_ = false;
  std::optional<std::string> failure_;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

std::string file_address(std::string_view base, std::string_view file) {
  while (base.ends_with('/')) base.remove_suffix(1);
  const auto& model = search::core::pinned_model();
  return fmt::format("{}/{}/resolve/{}/{}?download=true", base, model.repository, model.revision, file);
}

Result<void> download_model(std::string_view base_address, const fs::path& model_dir,
                            const ProgressFn& progress, std::stop_token stop) {
  // The model folder lives in the data folder, which is the owner's alone; so is every level added here.
  if (auto parent = model_dir.parent_path(); parent.filename() == search::core::kModelFolderName) {
    if (auto made = platform::make_private_folder(parent); !made) return fail("create model directory: " + made.error());
  }
  if (auto made = platform::make_private_folder(model_dir); !made) return fail("create model directory: " + made.error());
  init_curl_once();
  CurlHandle curl(curl_easy_init());
  if (!curl) return fail("build download client: libcurl could not create a transfer handle");

  const auto& files = search::core::pinned_model().files;
  std::array<std::uint64_t, 3> sizes{};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    sizes[i] = remote_size(curl.get(), file_address(base_address, files[i].name), stop);
    total = saturating_add(total, sizes[i]);
  }

  std::uint64_t done = 0;
  auto fraction = [&](std::uint64_t bytes) {
    if (total == 0) return 0.0;
    return std::min(1.0, static_cast<double>(bytes) / static_cast<double>(total));
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path target = model_dir / files[i].name;
    if (std::error_code ignored; fs::is_regular_file(target, ignored)) {
      done = saturating_add(done, sizes[i]);
      continue;
    }
    FileTransfer transfer(files[i], model_dir / (std::string(files[i].name) + ".partial"),
                          [&](std::uint64_t written) { progress(fraction(saturating_add(done, written))); });
    TRY(transfer.run(curl.get(), file_address(base_address, files[i].name), target, stop));
    done = saturating_add(done, sizes[i]);
  }
  return ok();
}

}  // namespace corvalune::search::model
