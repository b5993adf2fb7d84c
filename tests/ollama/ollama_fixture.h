#pragma once
// The Ollama provider's tests run against a scripted server reached through CORVALUNE_OLLAMA_URL, with a
// sink that records everything a job hands to the bridge.

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "language_model/jobs.h"
#include "language_model/ollama/client.h"
#include "support/scripted_ollama.h"
#include "support/temp_dir.h"

// Case tables and scripted replies read best with designated initializers that leave the other members
// at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvalune::testing {

class RecordingSink final : public language_model::JobSink {
 public:
  struct Mark {
    std::string model;
    std::string text;
    double progress = 0;
  };

  bool handle_event(const nlohmann::json& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    return true;
  }
  void complete_cancelled(const std::string& id) override {
    std::lock_guard lock(mutex_);
    cancelled_.push_back(id);
  }
  void mark_ollama_loading(const std::string& model, const base::Sentence& said, double progress) override {
    std::lock_guard lock(mutex_);
    marks_.push_back({model, said.text(), progress});
  }
  void store_ollama_status(const std::string& model, language_model::LanguageModelStatus status) override {
    std::lock_guard lock(mutex_);
    stored_.emplace_back(model, std::move(status));
  }
  bool diagnostics_muted() const override { return false; }
  bool stop_requested() const override { return stopping.load(); }

  std::vector<nlohmann::json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events of one kind ("llm_delta", …).
  std::vector<nlohmann::json> events(const std::string& kind) const {
    std::vector<nlohmann::json> found;
    for (auto& event : events()) {
      if (event["event"] == kind) found.push_back(event);
    }
    return found;
  }
  std::vector<std::string> cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  std::vector<Mark> marks() const {
    std::lock_guard lock(mutex_);
    return marks_;
  }
  std::vector<std::pair<std::string, language_model::LanguageModelStatus>> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }

  // Set to ask long jobs to give way, as at exit.
  std::atomic<bool> stopping{false};

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> cancelled_;
  std::vector<Mark> marks_;
  std::vector<std::pair<std::string, language_model::LanguageModelStatus>> stored_;
};

class OllamaTest : public ::testing::Test {
 protected:
  OllamaTest() {
    options.base_url = server.base_url();
    // No Ollama executable unless a test installs one.
    options.app_candidates = {temp / "bin/ollama"};
    // A whole inspection's deadline is seconds, which a loaded machine running sanitized builds can spend
    // on an ordinary inspection; the tests of that deadline give it its product value themselves.
    options.limits.probe = std::chrono::seconds(60);
  }

  // Points the provider at a loopback port where nothing listens.
  void stop_listening() { options.base_url = "http://127.0.0.1:9"; }

  TempDir temp;
  ScriptedOllama server;
  language_model::ollama::Options options;
};

}  // namespace corvalune::testing
