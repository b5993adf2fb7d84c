// The fake OAuth server (tests/support/fake_oauth_server) as a child process for the browser suite:
//   fake_oauth <script.json> --record <requests.ndjson> --ca-out <ca.pem> [--control <commands.ndjson>]
// prints "Fake OAuth: https://127.0.0.1:<port>" once it listens and appends every request it served to the
// record file as one JSON line {method, path, query, body}. The script: {"code": "…", "replies": {"/path":
// {"status": 200, "body": <JSON value or text>}}, "calendars": {…}}. With "calendars" it also serves the
// fake Google Calendar and Microsoft Graph (support/fake_calendars.h): "google_account", "microsoft_account",
// "microsoft_name", "microsoft_client_id", "google_events" and "graph_events" (events with "start_in_s" and
// "duration_s" counted from the server's start, or "start_ms"). The control file takes one command a line while it runs:
// {"expire_tokens": true}, {"fail": "/path", "status": 429, "headers": {…}, "body": "…"} (the next request
// to the path), {"google_events": [...]}, {"graph_events": [...]}. Ends on SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/fake_calendars.h"
#include "support/fake_oauth_server.h"

namespace {

using corvalune::testing::FakeEvent;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<FakeEvent> read_events(const nlohmann::json& list, std::int64_t origin_ms) {
  std::vector<FakeEvent> events;
  for (const auto& item : list) {
    FakeEvent event;
    event.id = item.value("id", "");
    event.uid = item.value("uid", "");
    event.title = item.value("title", "");
    event.start_ms = item.contains("start_ms") ? item["start_ms"].get<std::int64_t>()
                                               : origin_ms + item.value("start_in_s", 0LL) * 1000;
    event.end_ms = event.start_ms + item.value("duration_s", 1800LL) * 1000;
    event.join_url = item.value("join_url", "");
    event.description = item.value("description", "");
    event.cancelled = item.value("cancelled", false);
    for (const auto& person : item.value("attendees", nlohmann::json::array())) {
      event.attendees.push_back({person.value("email", ""), person.value("name", ""),
                                 person.value("response", "accepted"), person.value("self", false)});
    }
    events.push_back(std::move(event));
  }
  return events;
}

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
  std::string control_file;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--record") record_file = argv[i + 1];
    if (flag == "--ca-out") ca_out = argv[i + 1];
    if (flag == "--control") control_file = argv[i + 1];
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
  const std::int64_t origin_ms = now_ms();
  std::unique_ptr<corvalune::testing::FakeCalendars> calendars;
  if (script.contains("calendars")) {
    const auto& setup = script["calendars"];
    calendars = std::make_unique<corvalune::testing::FakeCalendars>(server);
    if (setup.contains("google_account")) calendars->set_google_account(setup["google_account"]);
    if (setup.contains("microsoft_account"))
      calendars->set_microsoft_account(setup["microsoft_account"], setup.value("microsoft_name", ""));
    if (setup.contains("microsoft_client_id")) calendars->set_microsoft_client_id(setup["microsoft_client_id"]);
    calendars->set_google_events(read_events(setup.value("google_events", nlohmann::json::array()), origin_ms));
    calendars->set_graph_events(read_events(setup.value("graph_events", nlohmann::json::array()), origin_ms));
  }
  // Each request is written down before its reply leaves, so a test that saw the application's answer
  // finds the request in the file.
  if (!record_file.empty()) {
    server.set_recorder([&record_file](const corvalune::testing::FakeOAuthServer::Recorded& request) {
      std::ofstream out(record_file, std::ios::app);
      out << nlohmann::json{{"method", request.method},
                            {"path", request.path},
                            {"query", request.query},
                            {"body", request.body}}
                 .dump()
          << "\n";
    });
  }
  std::cout << "Fake OAuth: " << server.base_url() << std::endl;

  std::size_t controls_done = 0;
  while (!stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!control_file.empty()) {
      std::ifstream control(control_file);
      std::string line;
      std::size_t index = 0;
      while (std::getline(control, line)) {
        if (line.empty() || index++ < controls_done) continue;
        // A line still being written is read again on the next turn.
        const auto command = nlohmann::json::parse(line, nullptr, false);
        if (command.is_discarded()) break;
        ++controls_done;
        if (command.value("expire_tokens", false) && calendars) calendars->expire_access_tokens();
        if (command.contains("google_events") && calendars)
          calendars->set_google_events(read_events(command["google_events"], origin_ms));
        if (command.contains("graph_events") && calendars)
          calendars->set_graph_events(read_events(command["graph_events"], origin_ms));
        if (command.contains("fail")) {
          std::vector<std::pair<std::string, std::string>> headers;
          const nlohmann::json given = command.value("headers", nlohmann::json::object());
          for (const auto& [name, value] : given.items())
            headers.emplace_back(name, value.get<std::string>());
          server.push_reply(command["fail"], corvalune::testing::FakeOAuthServer::reply(
                                                 command.value("status", 500), command.value("body", "{}"),
                                                 "application/json", headers));
        }
      }
    }
  }
  return 0;
}
