#pragma once
// The application's MCP service on a real socket in a temporary folder, over a real store: a listener
// started the way start-up starts it, clients issued through the registry, and a raw socket client that
// writes one request line and reads the reply.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "mcp/host.h"
#include "mcp/registry.h"
#include "mcp/service.h"
#include "store/store_handle.h"
#include "support/temp_dir.h"

namespace corvalune::testing {

// Timings short enough that a slow peer's deadline passes quickly.
inline constexpr mcp::ListenerTimings kTestTimings{std::chrono::milliseconds(10), std::chrono::milliseconds(1500),
                                                   std::chrono::milliseconds(10), std::chrono::milliseconds(1500)};

// A connected socket to `path`, or -1.
int connect_socket(const std::string& path);
// Writes `bytes`, then reads until the peer closes; the bytes read ("" when it closed without a reply).
std::string talk(const std::string& path, const std::string& bytes);

class McpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the listener and waits until the socket exists.
  void start_listener();
  mcp::IssuedClient issue(std::vector<std::string> scopes,
                          mcp::DataScopeKind kind = mcp::DataScopeKind::all_history, bool expose = true);
  // A finished recording; its id.
  std::int64_t add_recording(std::int64_t started_at, const std::string& title,
                             const std::vector<std::pair<std::string, std::string>>& rows = {});

  // One request line built from the members (client_id, token and request_id first), and its reply.
  nlohmann::json request(const mcp::IssuedClient& client, nlohmann::json members);
  nlohmann::json call(const mcp::IssuedClient& client, const std::string& tool, nlohmann::json arguments);
  nlohmann::json raw(const std::string& line);

  // Rows of mcp_audit_log as objects, oldest first.
  std::vector<nlohmann::json> audit_rows();
  void sql(const std::string& statement);

  TempDir dir_;
  std::string socket_;
  std::shared_ptr<store::StoreHandle> store_;
  std::shared_ptr<mcp::McpService> service_;
  // The environment the listener sees (host_ shares it); changed only while no listener runs.
  std::shared_ptr<base::Environment> environment_ = std::make_shared<base::Environment>();
  mcp::Host host_;
};

}  // namespace corvalune::testing
