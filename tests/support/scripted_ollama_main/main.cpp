// The scripted Ollama server as a process, for the browser suite: `scripted_ollama SCRIPT.json
// [--record FILE]` serves on 127.0.0.1 (random port), prints "Scripted Ollama: http://127.0.0.1:PORT" on
// standard output once it listens, appends each request to FILE as one JSON line {method, path, body}
// when asked, and runs until SIGTERM or SIGINT.

#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include <signal.h>

#include "support/scripted_ollama.h"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--record")) {
    std::cerr << "usage: scripted_ollama SCRIPT.json [--record FILE]\n";
    return 2;
  }
  std::ifstream script_file(argv[1]);
  const auto script = nlohmann::json::parse(script_file, nullptr, false);
  if (!script_file || script.is_discarded() || !script.is_object()) {
    std::cerr << "scripted_ollama: " << argv[1] << " is not a JSON object\n";
    return 2;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the server's threads start
  signal(SIGPIPE, SIG_IGN);

  corvalune::testing::ScriptedOllama server;
  server.apply_script(script);
  std::mutex record_mutex;
  std::ofstream record;
  if (argc == 4) {
    record.open(argv[3], std::ios::app);
    server.on_request([&](const corvalune::testing::ScriptedOllama::Recorded& request) {
      std::lock_guard lock(record_mutex);
      record
          << nlohmann::json{{"method", request.method}, {"path", request.path}, {"body", request.json}}.dump()
          << std::endl;
    });
  }
  std::cout << "Scripted Ollama: " << server.base_url() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
