/*
 * Lets a test drive the MCP service through its Unix socket and check the effects in the store
 * behind it. SetUp() builds the environment, store, service and host, and a test that sends
 * requests calls start_listener() first. A request passes from call() through request() and raw()
 * to talk(), which opens a fresh connection for it, and the reply comes back as JSON. The helpers
 * that issue clients, add recordings, read the audit log or run SQL skip the socket and work on
 * store_, which the host shares.
 */
#include "mcp/mcp_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/environment.h"
#include "mcp/listener.h"
#include "mcp/lifecycle.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "support/store_fixture.h"
#include "support/wait.h"

namespace corvalune::testing {

int connect_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy leaves out the last byte of the field, so the path
  // stays null-terminated.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string talk(const std::string& path, const std::string& bytes) {
  const int fd = connect_socket(path);
  if (fd < 0) return "<no connection>";
  std::string_view left = bytes;
  while (!left.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
    // already closed into an error here; a SIGPIPE would end the whole test process.
    const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the peer closed and a negative value an error; either way the bytes read so far
    // are the reply.
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return reply;
}

void McpServiceTest::SetUp() {
  // The folder of the socket is this test's own; HOME names its owner.
  socket_ = (dir_ / "run" / "mcp.sock").string();
  environment_->set("CORVALUNE_MCP_SOCKET", socket_);
  environment_->set("HOME", dir_.path().string());
  store_ = open_store(dir_ / "data");
  auto service = mcp::McpService::create(kTestTimings);
  ASSERT_TRUE(service) << service.error();
  service_ = *service;
  host_ = mcp::Host{store_, service_, nullptr, environment_};
  ASSERT_TRUE(store::save_setting(*store_, "mcp.enabled", "1"));
}

void McpServiceTest::TearDown() {
  // gtest runs TearDown() even after a fatal failure in SetUp(), so the service may not exist yet.
  if (service_) mcp::stop_service(*service_);
}

void McpServiceTest::start_listener() {
  mcp::setup_service(host_);
  // Ready once the listener has narrowed the socket to its owner, its last step: a test that opens the
  // socket up itself must not race that step.
  ASSERT_TRUE(eventually([&] {
    struct stat info {};
    // The mask drops the file type bits that st_mode also carries.
    return ::stat(socket_.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
  })) << "the socket never appeared";
}

mcp::IssuedClient McpServiceTest::issue(std::vector<std::string> scopes, mcp::DataScopeKind kind, bool expose) {
  auto grant = mcp::validate_grant("Test assistant", scopes, kind, std::nullopt, std::nullopt, {}, expose);
  EXPECT_TRUE(grant) << grant.error();
  auto db = store_->connection();
  EXPECT_TRUE(db);
  auto issued = mcp::issue_client(**db, *grant, base::clock().unix_seconds());
  EXPECT_TRUE(issued) << issued.error();
  return *issued;
}

std::int64_t McpServiceTest::add_recording(std::int64_t started_at, const std::string& title,
                                           const std::vector<std::pair<std::string, std::string>>& rows) {
  auto db = store_->connection();
  EXPECT_TRUE(db);
  // ?1 is bound once and used four times: a start of 1,700,000,000 gives an end of 1,700,001,800,
  // half an hour later.
  auto insert = (*db)->prepare(
      "INSERT INTO sessions(started_at, ended_at, title, created_at, updated_at) VALUES(?1, ?1 + 1800, ?2, ?1, ?1)");
  EXPECT_TRUE(insert && insert->bind_all(started_at, title) && insert->execute());
  // Read before the utterances go in, as each insert on this connection replaces the last row id.
  const std::int64_t id = (*db)->last_insert_rowid();
  std::int64_t index = 0;
  for (const auto& [source, speaker] : rows) {
    // The index sets the times: row 2 becomes "s2", from 2000 to 2900 ms, so rows never overlap.
    auto row = (*db)->prepare(
        "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
        "VALUES(?1, ?2, ?3, ?4, ?2 * 1000, ?2 * 1000 + 900, ?5, ?6, 'words')");
    EXPECT_TRUE(row && row->bind_all(id, index, "s" + std::to_string(index), source, started_at, speaker) &&
                row->execute());
    ++index;
  }
  return id;
}

nlohmann::json McpServiceTest::raw(const std::string& line) {
  const std::string reply = talk(socket_, line);
  // The "<no connection>" text of talk() also lands here, having no newline.
  if (reply.empty() || reply.back() != '\n') return reply;  // not a reply line: shown as a string
  return nlohmann::json::parse(reply);
}

nlohmann::json McpServiceTest::request(const mcp::IssuedClient& client, nlohmann::json members) {
  // An ordered object keeps these three members in front, where a plain one would sort by key. A
  // member of the same name, such as another request_id, replaces the value but keeps the place.
  nlohmann::ordered_json line = {{"client_id", client.client_id}, {"token", client.secret}, {"request_id", "r1"}};
  for (auto& [key, value] : members.items()) line[key] = value;
  // dump() escapes line breaks inside strings, so the newline added here is the only one and ends
  // the request.
  return raw(line.dump() + "\n");
}

nlohmann::json McpServiceTest::call(const mcp::IssuedClient& client, const std::string& tool,
                                    nlohmann::json arguments) {
  return request(client, {{"operation", "call_tool"}, {"tool", tool}, {"arguments", std::move(arguments)}});
}

std::vector<nlohmann::json> McpServiceTest::audit_rows() {
  auto db = store_->connection();
  EXPECT_TRUE(db);
  auto rows = (*db)->prepare(
      "SELECT client_id, tool, required_scope, recording_ids, meeting_ids, result_count, bytes_returned, success, "
      "error_code FROM mcp_audit_log ORDER BY id");
  EXPECT_TRUE(rows);
  std::vector<nlohmann::json> out;
  while (rows->step().value_or(false)) {
    // The column numbers follow the order of the SELECT. A null error_code becomes "<null>", which
    // keeps it apart from an empty one.
    out.push_back({{"client_id", rows->column_text(0)},
                   {"tool", rows->column_text(1)},
                   {"required_scope", rows->column_text(2)},
                   {"recording_ids", rows->column_text(3)},
                   {"meeting_ids", rows->column_text(4)},
                   {"result_count", rows->column_int64(5)},
                   {"bytes_returned", rows->column_int64(6)},
                   {"success", rows->column_int64(7)},
                   {"error_code", rows->column_optional_text(8).value_or("<null>")}});
  }
  return out;
}

void McpServiceTest::sql(const std::string& statement) {
  auto db = store_->connection();
  ASSERT_TRUE(db);
  // A failure here returns from sql() only; the calling test runs on, marked as failed.
  ASSERT_TRUE((*db)->execute_batch(statement));
}

}  // namespace corvalune::testing
