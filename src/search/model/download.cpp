#include "search/model/download.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/http.h"
#include "base/sha256.h"
#include "platform/app_paths.h"
#include "search/core/descriptor.h"
#include "search/core/model_dir.h"

namespace corvalune::search::model {
namespace {

namespace fs = std::filesystem;
using search::core::PinnedFile;

constexpr long kMaxRedirects = 10;

// A request of the download. Redirects are followed (the hub answers with its storage address); there is
// no overall time limit, as large files take long, but a stop request ends it.
base::http::Request file_request(std::string method, const std::string& url, const std::stop_token& stop) {
  base::http::Request request;
  request.method = std::move(method);
  request.url = url;
  request.max_redirects = kMaxRedirects;
  request.stop = stop;
  return request;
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

// The file's size as a HEAD request reports it (the Content-Length of the last response, not a
// redirect's); 0 when it cannot be learnt. The status is not examined.
std::uint64_t remote_size(base::http::Client& client, const std::string& url, const std::stop_token& stop) {
  const auto reply = client.send(file_request("HEAD", url, stop));
  if (!reply || reply->read_error) return 0;
  const auto length = reply->header("content-length");
  return length ? parse_length(*length) : 0;
}

// --- Download pass ---

// One GET streamed into the partial file: the final response's headers decide whether the body is taken
// (an error status is not), then the body goes through the chunk buffer into the digest and the file.
class FileTransfer {
 public:
  FileTransfer(const PinnedFile& file, fs::path partial, fs::path target,
               std::function<void(std::uint64_t written)> on_chunk)
      : file_(file), partial_(std::move(partial)), target_(std::move(target)), on_chunk_(std::move(on_chunk)) {
    buffer_.reserve(kChunkBytes);
  }
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // Downloads, checks and installs the file as the target.
  Result<void> run(base::http::Client& client, const std::string& url, const std::stop_token& stop) {
    const base::http::BodyReader reader{
        .on_head = [this](const base::http::Response& head) { return end_of_headers(head.status); },
        .on_body = [this](std::string_view piece) { return consume(piece); },
    };
    const auto reply = client.send(file_request("GET", url, stop), &reader);
    if (failure_) return fail(uncoded, *failure_);
    if (!reply) return fail(uncoded, fmt::format("download {}: {}", file_.name, reply.error().text()));
    if (reply->read_error) {
      return fail(uncoded, 
          fmt::format("{} {}: {}", body_started_ ? "read" : "download", file_.name, *reply->read_error));
    }
    // An answer without headers of its own still makes an empty file.
    if (!body_started_ && !start_body()) return fail(uncoded, *failure_);
    if (!buffer_.empty() && !flush()) return fail(uncoded, *failure_);

    if (base::to_hex(digest_.finish()) != file_.sha256) {
      file_on_disk_.reset();
      return fail(uncoded, fmt::format("{} did not match its pinned checksum and was discarded", file_.name));
    }
    // On disk before it is installed: an installed file is never checked again.
    auto installed = file_on_disk_->commit();
    file_on_disk_.reset();
    if (!installed) {
      const bool renaming = installed.error().is(base::ReplaceStep::rename);
      return fail(uncoded, fmt::format("{} {}: {}", renaming ? "install" : "write", file_.name, installed.error().message()));
    }
    return ok();
  }

 private:
  // One piece of the body through the chunk buffer; false ends the transfer.
  bool consume(std::string_view rest) {
    if (!body_started_ && !start_body()) return false;
    while (!rest.empty()) {
      const std::size_t take = std::min(rest.size(), kChunkBytes - buffer_.size());
      buffer_.insert(buffer_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
      rest.remove_prefix(take);
      if (buffer_.size() == kChunkBytes && !flush()) return false;
    }
    return true;
  }

  // The final answer's head (interim answers and followed redirects never come here): it must not be an
  // error status. False ends the transfer.
  bool end_of_headers(int status) {
    if (status >= 400) {
      failure_ = fmt::format("download {}: HTTP status {}", file_.name, status);
      return false;
    }
    return start_body();
  }

  bool start_body() {
    file_on_disk_.reset();
    auto opened = base::FileReplacement::begin(partial_, target_, 0600);
    if (!opened) {
      failure_ = fmt::format("write {}: {}", file_.name, opened.error().message());
      return false;
    }
    file_on_disk_.emplace(std::move(*opened));
    body_started_ = true;
    return true;
  }

  // Digests and writes the buffered chunk, then reports the bytes written so far.
  bool flush() {
    const std::string_view chunk(buffer_.data(), buffer_.size());
    digest_.update(chunk);
    if (auto wrote = file_on_disk_->write(chunk); !wrote) {
      failure_ = fmt::format("write {}: {}", file_.name, wrote.error().message());
      return false;
    }
    written_ += chunk.size();
    buffer_.clear();
    on_chunk_(written_);
    return true;
  }

  const PinnedFile& file_;
  const fs::path partial_;
  const fs::path target_;
  std::function<void(std::uint64_t)> on_chunk_;
  std::vector<char> buffer_;
  base::Sha256 digest_;
  // The partial file while the body is written; gone once installed or discarded.
  std::optional<base::FileReplacement> file_on_disk_;
  std::uint64_t written_ = 0;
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
    if (auto made = platform::make_private_folder(parent); !made)
      return fail(uncoded, "create model directory: " + made.error().text());
  }
  if (auto made = platform::make_private_folder(model_dir); !made)
    return fail(uncoded, "create model directory: " + made.error().text());
  auto client = base::http::Client::create();
  if (!client) return fail(uncoded, "build download client: libcurl could not create a transfer handle");

  const auto& files = search::core::pinned_model().files;
  std::array<std::uint64_t, 3> sizes{};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    sizes[i] = remote_size(*client, file_address(base_address, files[i].name), stop);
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
    FileTransfer transfer(files[i], model_dir / (std::string(files[i].name) + ".partial"), target,
                          [&](std::uint64_t written) { progress(fraction(saturating_add(done, written))); });
    TRY(transfer.run(*client, file_address(base_address, files[i].name), stop));
    done = saturating_add(done, sizes[i]);
  }
  return ok();
}

}  // namespace corvalune::search::model
