// The search model thread against a model hub on loopback: what it downloads, installs and reports to the
// main window, how it fails, and the restart of transcript search in a real store afterwards.

#include "search/model/manager.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/services.h"
#include "search/core/descriptor.h"
#include "search/core/model_dir.h"
#include "search/index/worker.h"
#include "search_model/model_server.h"
#include "store/store_handle.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;
using EventJson = nlohmann::ordered_json;
using search::model::SearchModelManager;

// Events with other names are skipped when the tests collect payloads.
constexpr std::string_view kEvent = "corvalune://search-model";
constexpr std::string_view kConfig = "config.json";
constexpr std::string_view kWeights = "model.safetensors";
constexpr std::string_view kTokenizer = "tokenizer.model";

// The stand-in model files, whose digests the build pins.
std::string source_file(std::string_view name) {
  return read_file(fs::path(CORVALUNE_TEST_MODEL_SOURCE) / name);
}

// The path and the query together are the key under which the hub serves a file and under which
// requests are recognised, so a change to either must match what the manager asks for.
std::string target_of(std::string_view file) {
  const auto& model = search::core::pinned_model();
  return fmt::format("/{}/resolve/{}/{}?download=true", model.repository, model.revision, file);
}

// A worker that only notes that it was told to stop.
class FakeWorker final : public search::index::SearchWorker {
 public:
  // Shutdown is itself answered with false, and so is every later message, which is how a holder
  // of a replaced worker learns that it has ended.
  bool send(search::index::SearchWorkerMessage message) override {
    if (std::holds_alternative<search::index::Shutdown>(message)) shut_down = true;
    return !shut_down;
  }
  // Atomic because a message may come from the thread running a check while the test reads the
  // flag.
  std::atomic<bool> shut_down{false};
};

// Joins a loopback hub, a shell that records events and a real store whose workers are fakes.
// Opening the store starts the first worker, so each test begins with one entry in started_ and
// one in workers_, and a restart of search adds to them.
class SearchModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.shell.set(&shell_);
    for (const auto& file : search::core::pinned_model().files) {
      server_.serve(target_of(file.name), source_file(file.name));
    }
    store::StoreOpenOptions options;
    // The store and the manager are both given start_worker, so first starts and restarts land in
    // the same records.
    options.start_search_worker = [this](const fs::path& database, const fs::path& index_dir) {
      return start_worker(database, index_dir);
    };
    auto store = store::StoreHandle::open(data(), std::move(options));
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::shared_ptr<store::StoreHandle>(std::move(*store));
    app_.store.set(store_);
  }
  fs::path data() const { return temp_ / "data"; }
  fs::path installed() const { return search::core::installed_dir(data()); }

  // Without a base address the manager uses the loopback hub. With with_data_folder false,
  // data_dir stays unset, which is how a missing application data folder is played.
  std::unique_ptr<SearchModelManager> make_manager(std::optional<std::string> base = std::nullopt,
                                                   bool with_data_folder = true) {
    search::model::SearchModelOptions options;
    if (with_data_folder) options.data_dir = data();
    options.base_address = base ? *base : server_.base_address();
    options.start_worker = [this](const fs::path& database, const fs::path& index_dir) {
      return start_worker(database, index_dir);
    };
    return std::make_unique<SearchModelManager>(app_.embedder, std::move(options));
  }

  Result<std::unique_ptr<search::index::SearchWorker>> start_worker(const fs::path& database,
                                                                    const fs::path& index_dir) {
    // Noted before the failure check, so started_ counts attempts while workers_ holds only the
    // workers that were really made.
    started_.emplace_back(database, index_dir);
    if (worker_failure_) return fail(uncoded, *worker_failure_);
    auto worker = std::make_unique<FakeWorker>();
    // The plain pointer is taken before ownership passes to the caller.
    workers_.push_back(worker.get());
    return worker;
  }

  // The payloads of the search model events so far; each must have gone to the main window alone.
  std::vector<EventJson> events() const {
    std::vector<EventJson> payloads;
    for (const auto& emitted : shell_.emitted()) {
      if (emitted.event != kEvent) continue;
      EXPECT_EQ(emitted.label, std::optional<std::string>("main"));
      // The ordered JSON type keeps the keys as they were sent, so dump() can be compared with a
      // literal text, key order included.
      payloads.push_back(EventJson::parse(emitted.payload));
    }
    return payloads;
  }

  // Writes the same bytes the hub serves, whose digests are the pinned ones, so the manager takes
  // the model as installed.
  void install_all() {
    fs::create_directories(installed());
    for (const auto& file : search::core::pinned_model().files) {
      std::ofstream(installed() / file.name, std::ios::binary) << source_file(file.name);
    }
  }

  // The requests each method made, by file name.
  std::vector<std::string> requests_for(std::string_view method) const {
    std::vector<std::string> files;
    for (const auto& request : server_.requests()) {
      if (!request.starts_with(std::string(method) + " ")) continue;
      for (const auto& file : search::core::pinned_model().files) {
        // Only a request for the exact hub address counts. One to a storage address after a
        // redirect, or one with a doubled slash, is left out of the result.
        if (request == fmt::format("{} {}", method, target_of(file.name))) files.emplace_back(file.name);
      }
    }
    return files;
  }

  // Members are destroyed in reverse order, so the folder goes last, after the store whose
  // database lies in it, and the hub and the shell outlive app_.
  TempDir temp_;
  ModelServer server_;
  FakeShell shell_;
  lib::Services app_;
  search::model::Services search_{.shell = app_.shell,
                                  .store = app_.store,
                                  .download_source = app_.download_source,
                                  .environment = app_.environment};
  std::shared_ptr<store::StoreHandle> store_;
  // Tests look at the first worker after it was replaced, so the store has to keep a replaced
  // worker alive.
  std::vector<FakeWorker*> workers_;  // owned by the store
  std::vector<std::pair<fs::path, fs::path>> started_;
  std::optional<std::string> worker_failure_;
};

// The order matters: the tests compare it with the order in which requests arrived.
const std::vector<std::string> kAllFiles{std::string(kConfig), std::string(kWeights),
                                         std::string(kTokenizer)};

TEST_F(SearchModelDownload, DownloadsInstallsReportsAndRestartsSearch) {
  ASSERT_EQ(workers_.size(), 1u);
  auto manager = make_manager();
  // run() does its work on the calling thread and returns when it is over, so the checks below
  // need no waiting.
  manager->run(search_);

  // Sizes first, then the files, each in the pinned order; every file installed byte for byte.
  EXPECT_EQ(requests_for("HEAD"), kAllFiles);
  EXPECT_EQ(requests_for("GET"), kAllFiles);
  // Three HEAD and three GET requests, so nothing else was asked of the hub.
  EXPECT_EQ(server_.requests().size(), 6u);
  for (const auto& file : search::core::pinned_model().files) {
    EXPECT_EQ(read_file(installed() / file.name), source_file(file.name)) << file.name;
    EXPECT_FALSE(fs::exists(installed() / (std::string(file.name) + ".partial"))) << file.name;
  }

  // Started, one event per chunk with rising progress, finished.
  const auto payloads = events();
  // One event for the start, one for each of the three files, which fit in a chunk each, and one
  // for the end.
  ASSERT_EQ(payloads.size(), 5u);
  EXPECT_EQ(payloads.front().dump(), R"({"present":false,"downloading":true,"progress":0.0,"detail":null})");
  double last = 0.0;
  // Leaves out the first and last events, so just the chunk events are compared. Starting from 0.0
  // also demands that the first chunk already shows progress.
  for (std::size_t i = 1; i + 1 < payloads.size(); ++i) {
    EXPECT_TRUE(payloads[i]["downloading"].get<bool>());
    EXPECT_GT(payloads[i]["progress"].get<double>(), last);
    last = payloads[i]["progress"].get<double>();
  }
  // The last chunk reaches 1.0 while downloading is still true; the closing event then reports the
  // model as present.
  EXPECT_DOUBLE_EQ(last, 1.0);
  EXPECT_EQ(payloads.back().dump(), R"({"present":true,"downloading":false,"progress":1.0,"detail":null})");
  EXPECT_EQ(manager->state().serialize(), payloads.back().dump());

  // A new worker for the store's database and index folder replaced the first one, which was stopped.
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(started_.back(), std::make_pair(data() / "corvalune.db", data() / "search-index"));
  ASSERT_EQ(workers_.size(), 2u);
  EXPECT_EQ(store_->search_worker(), workers_[1]);
  EXPECT_TRUE(workers_[0]->shut_down);
  EXPECT_FALSE(workers_[1]->shut_down);
  // A caller that still holds the replaced handle is told it no longer runs.
  EXPECT_FALSE(workers_[0]->send(search::index::OutboxChanged{}));
}

TEST_F(SearchModelDownload, InstalledModelDownloadsNothingButRestartsSearch) {
  install_all();
  auto manager = make_manager();
  manager->run(search_);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(events().empty());
  // Progress stays 0.0 although the model is present, because nothing was transferred in this run.
  EXPECT_EQ(manager->state().serialize(),
            R"({"present":true,"downloading":false,"progress":0.0,"detail":null})");
  ASSERT_EQ(workers_.size(), 2u);
  EXPECT_EQ(store_->search_worker(), workers_[1]);
  EXPECT_TRUE(workers_[0]->shut_down);
}

TEST_F(SearchModelDownload, TamperedWeightsAreDiscardedAndFinishedFilesAreNotFetchedAgain) {
  // Two and a half chunks of wrong bytes.
  const std::string tampered(2 * 1'048'576 + 524'288, 'x');
  server_.serve(target_of(kWeights), tampered);
  auto manager = make_manager();
  manager->run(search_);

  // The run ends at the bad weights, so the tokenizer is never fetched, while config.json, already
  // checked, stays installed.
  EXPECT_EQ(requests_for("GET"), (std::vector<std::string>{std::string(kConfig), std::string(kWeights)}));
  EXPECT_TRUE(fs::is_regular_file(installed() / kConfig));
  EXPECT_FALSE(fs::exists(installed() / kWeights));
  EXPECT_FALSE(fs::exists(installed() / "model.safetensors.partial"));
  const auto payloads = events();
  // Started, config.json in one chunk, the weights in three, finished.
  ASSERT_EQ(payloads.size(), 6u);
  // The hub reports the size of the tampered weights, so the total is built from that size and not
  // from the genuine file's.
  const double total =
      static_cast<double>(source_file(kConfig).size() + tampered.size() + source_file(kTokenizer).size());
  // Payload 0 is the start and payload 1 is config.json, so payload 2 follows the first full chunk
  // of the weights.
  EXPECT_DOUBLE_EQ(payloads[2]["progress"].get<double>(), (source_file(kConfig).size() + 1'048'576) / total);
  EXPECT_EQ(payloads.back().dump(),
            R"({"present":false,"downloading":false,"progress":0.0,)"
            R"("detail":"model.safetensors did not match its pinned checksum and was discarded"})");
  EXPECT_EQ(started_.size(), 1u) << "search restarts only once the model is installed";

  // The next run fetches only what is still missing.
  server_.serve(target_of(kWeights), source_file(kWeights));
  server_.clear_requests();
  manager->run(search_);
  EXPECT_EQ(requests_for("GET"), (std::vector<std::string>{std::string(kWeights), std::string(kTokenizer)}));
  EXPECT_EQ(read_file(installed() / kWeights), source_file(kWeights));
  // A successful run also clears the checksum message left by the one before.
  EXPECT_EQ(manager->state().serialize(),
            R"({"present":true,"downloading":false,"progress":1.0,"detail":null})");
}

TEST_F(SearchModelDownload, UnknownSizesKeepProgressAtZeroUntilTheEnd) {
  // Without a length in the HEAD answers there is no total to divide by. The files are still
  // fetched and one event per chunk is still sent, each with progress 0.0.
  server_.omit_head_length(true);
  auto manager = make_manager();
  manager->run(search_);
  const auto payloads = events();
  ASSERT_EQ(payloads.size(), 5u);
  for (std::size_t i = 0; i + 1 < payloads.size(); ++i) EXPECT_EQ(payloads[i]["progress"], 0.0) << i;
  EXPECT_EQ(payloads.back().dump(), R"({"present":true,"downloading":false,"progress":1.0,"detail":null})");
}

TEST_F(SearchModelDownload, TrailingSlashesOfTheBaseAddressCollapse) {
  for (const std::string suffix : {"/", "//"}) {
    // Without this the second pass would find the model installed and request nothing.
    fs::remove_all(installed());
    server_.clear_requests();
    // Each target begins with a slash of its own, so a slash kept from the base would double it
    // and the hub would not know the address.
    make_manager(server_.base_address() + suffix)->run(search_);
    EXPECT_EQ(requests_for("GET"), kAllFiles) << suffix;
    EXPECT_TRUE(search::core::is_installed(data())) << suffix;
  }
}

TEST_F(SearchModelDownload, ASecondRunDuringADownloadLeavesItAlone) {
  // The held weights keep the first run in the middle of its download until release() is called.
  server_.hold(target_of(kWeights), 4);
  auto manager = make_manager();
  std::thread first([&] { manager->run(search_); });
  // Two GET requests mean that config.json is done and the weights are under way, so the first run
  // stands still while the values below are taken and compared.
  ASSERT_TRUE(eventually([&] { return requests_for("GET").size() == 2 && manager->state().downloading; }));

  const std::string state_before = manager->state().serialize();
  const std::size_t events_before = events().size();
  const std::size_t requests_before = server_.requests().size();
  // This call must return without waiting for the first run: release() comes later on this same
  // thread, so a run that waited would hang the test.
  manager->run(search_);
  EXPECT_EQ(manager->state().serialize(), state_before);
  EXPECT_EQ(events().size(), events_before);
  EXPECT_EQ(server_.requests().size(), requests_before);

  // The thread can end only after the held transfer is let go, so this has to come before the
  // join.
  server_.release();
  first.join();
  EXPECT_TRUE(search::core::is_installed(data()));
  EXPECT_FALSE(manager->state().downloading);
}

TEST_F(SearchModelDownload, QuittingAbortsTheCheckInProgress) {
  server_.hold(target_of(kWeights), 4);
  auto manager = make_manager();
  // Unlike run(), this returns while the check goes on in the background, so the test waits for
  // the transfer to begin.
  manager->start_check(search_);
  ASSERT_TRUE(eventually([&] { return requests_for("GET").size() == 2 && manager->state().downloading; }));
  const std::size_t events_before = events().size();

  manager->stop_checks();  // returns only once the held transfer was abandoned
  EXPECT_FALSE(manager->state().downloading);
  // A check cut short by quitting is not a failure, so no detail is left behind.
  EXPECT_EQ(manager->state().detail, std::nullopt);
  EXPECT_EQ(events().size(), events_before);  // nothing more is sent to a window that is going away
  EXPECT_FALSE(search::core::is_installed(data()));
  EXPECT_EQ(started_.size(), 1u) << "no restart of search after quitting";
  // Released only after the checks, so the transfer cannot have ended by being completed.
  server_.release();
}

TEST_F(SearchModelDownload, FailedRequestsNameTheirFile) {
  const struct {
    std::string base;
    std::string detail_prefix;
  } cases[] = {
      // The hub answers 404 for every file.
      {server_.base_address() + "/missing", "download config.json: HTTP status 404"},
      // Nothing listens there.
      {"http://127.0.0.1:1", "download config.json: "},
  };
  for (const auto& c : cases) {
    auto manager = make_manager(c.base);
    manager->run(search_);
    const auto state = manager->state();
    EXPECT_FALSE(state.downloading);
    EXPECT_EQ(state.progress, 0.0);
    ASSERT_TRUE(state.detail) << c.base;
    EXPECT_TRUE(state.detail->starts_with(c.detail_prefix)) << *state.detail;
    EXPECT_FALSE(fs::exists(installed() / kConfig));
    EXPECT_FALSE(fs::exists(installed() / "config.json.partial")) << "an error answer is not written";
  }
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(SearchModelDownload, RedirectsAreFollowedOverHttpUpToTheirLimit) {
  // The hub sends every file on to its storage address, sizes included.
  for (const auto& file : search::core::pinned_model().files) {
    const std::string storage = fmt::format("/storage/{}", file.name);
    server_.redirect(target_of(file.name), storage);
    server_.serve(storage, source_file(file.name));
  }
  auto manager = make_manager();
  manager->run(search_);
  EXPECT_TRUE(search::core::is_installed(data()));
  // Every file is requested twice, at the hub and at its storage address, but requests_for counts
  // only the first.
  EXPECT_EQ(requests_for("GET"), kAllFiles);
  const auto payloads = events();
  ASSERT_EQ(payloads.size(), 5u);
  EXPECT_GT(payloads[1]["progress"].get<double>(), 0.0) << "sizes come from the storage address";

  const struct {
    std::string name;
    std::string location;
    std::string detail;
  } cases[] = {
      {"a redirect loop", target_of(kConfig), "download config.json: Maximum (10) redirects followed"},
      {"another protocol", "ftp://127.0.0.1/config.json", "download config.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left from the successful run would not be fetched again, and the new redirect would
    // never be met.
    fs::remove_all(installed());
    server_.clear_requests();
    server_.redirect(target_of(kConfig), c.location);
    // The same manager has just finished a successful run, so this also shows that a later failure
    // replaces its state.
    manager->run(search_);
    const auto state = manager->state();
    ASSERT_TRUE(state.detail);
    EXPECT_TRUE(state.detail->starts_with(c.detail)) << *state.detail;
    EXPECT_FALSE(fs::exists(installed() / kConfig));
    // The first request and ten followed redirects make eleven at most.
    EXPECT_LE(requests_for("GET").size(), 11u);
  }
}

TEST_F(SearchModelDownload, WithoutADataFolderNothingIsDownloaded) {
  auto manager = make_manager(std::nullopt, false);
  EXPECT_FALSE(manager->state().present);
  manager->run(search_);
  EXPECT_TRUE(server_.requests().empty());
  const auto payloads = events();
  // The failure is the only event: no start is announced for a download that cannot begin.
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(
      payloads[0].dump(),
      R"({"present":false,"downloading":false,"progress":0.0,"detail":"No application data directory."})");
}

TEST_F(SearchModelDownload, AFailedRestartIsLoggedAndKeptAsTheLastError) {
  // With the model in place the run goes straight to restarting search, so the failure can come
  // only from the worker.
  install_all();
  worker_failure_ = "start transcript search worker: no library";
  ::testing::internal::CaptureStderr();
  make_manager()->run(search_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[corvalune] transcript search index unavailable: start transcript search worker: no library\n");
  EXPECT_EQ(store_->search_error(), worker_failure_);
  // The running worker stays in place.
  ASSERT_EQ(workers_.size(), 1u);
  EXPECT_EQ(store_->search_worker(), workers_[0]);
  // A new worker has to be started before the old one is stopped, or a failed start would leave
  // the store with none running.
  EXPECT_FALSE(workers_[0]->shut_down);

  // The next successful restart clears it.
  worker_failure_.reset();
  // This is a different manager, so the error it clears is the one kept in the store.
  make_manager()->run(search_);
  EXPECT_EQ(store_->search_error(), std::nullopt);
  EXPECT_EQ(store_->search_worker(), workers_.back());
}

}  // namespace
}  // namespace corvalune::testing
