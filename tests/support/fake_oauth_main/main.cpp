// The fake OAuth server (tests/support/fake_oauth_server) as a child process for the browser suite:
//   fake_oauth <script.json> --record <requests.ndjson> --ca-out <ca.pem>
// prints "Fake OAuth: https://127.0.0.1:<port>" once it listens and appends every request it served to the
// record file as one JSON line {method, path, query, body}. The script: {"code": "…", "replies": {"/path":
// {"status": 200, "body": <JSON value or text>}}}. Ends on SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/fake_oauth_server.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
  stop_requested = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fake_oauth <script.json> [--record <file>] [--ca-out <file>]\n";
    return 2;
  }
  std::string record_file;
  std::string ca_out;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--record") record_file = argv[i + 1];
    if (flag == "--ca-out") ca_out = argv[i + 1];
  }
  nlohmann::json script = nlohmann::json::parse(std::ifstream(argv[1]));
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  corvalune::testing::FakeOAuthServer server(ca_out.empty() ? std::nullopt
                                                            : std::optional<std::string>(ca_out));
  if (script.contains("code")) server.set_authorization_code(script["code"].get<std::string>());
  if (script.contains("replies")) {
    for (const auto& [path, reply] : script["replies"].items()) {
      corvalune::testing::FakeOAuthServer::Reply scripted;
      scripted.status = reply.value("status", 200);
      const auto& body = reply["body"];
      scripted.body = body.is_string() ? body.get<std::string>() : body.dump();
      server.set_reply(path, scripted);
    }
  }
  std::cout << "Fake OAuth: " << server.base_url() << std::endl;

  std::size_t written = 0;
  while (!stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto requests = server.requests();
    if (record_file.empty() || requests.size() == written) continue;
    std::ofstream out(record_file, std::ios::app);
    for (; written < requests.size(); ++written) {
      const auto& request = requests[written];
      out << nlohmann::json{{"method", request.method},
                            {"path", request.path},
                            {"query", request.query},
                            {"body", request.body}}
                 .dump()
          << "\n";
    }
  }
  return 0;
}
