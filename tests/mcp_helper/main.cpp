// Test helper for the end-to-end MCP tests: switches MCP access on in a data folder and issues clients
// through the registry, the way the client commands will.
//
//   mcp_client_helper <data dir> enable
//   mcp_client_helper <data dir> issue <data scope kind> [scope...]   (prints the access token)
//   MCP_HELPER_HIDE_NAMES=1 issues a client that does not see speaker names.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "mcp/registry.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

using namespace corvalune;

namespace {

int enable(const std::filesystem::path& data_dir) {
  auto store = store::StoreHandle::open(data_dir);
  if (!store) {
    fmt::print(stderr, "open store: {}\n", store.error().message());
    return 1;
  }
  if (auto saved = store::save_setting(**store, "mcp.enabled", "1"); !saved) {
    fmt::print(stderr, "enable: {}\n", saved.error().text());
    return 1;
  }
  return 0;
}

int issue(const std::filesystem::path& data_dir, const std::string& kind_text, std::vector<std::string> scopes) {
  const auto kind = mcp::parse_data_scope(kind_text);
  if (!kind) {
    fmt::print(stderr, "unknown data scope kind\n");
    return 2;
  }
  auto grant = mcp::validate_grant("End-to-end assistant", scopes, *kind, std::nullopt, std::nullopt, {},
                                    std::getenv("MCP_HELPER_HIDE_NAMES") == nullptr);
  if (!grant) {
    fmt::print(stderr, "grant: {}\n", grant.error().text());
    return 1;
  }
  // The application may have the store open: a plain connection that waits for its write lock.
  auto db = store::Connection::open((data_dir / "corvalune.db").string(), {.read_only = false, .create = false});
  if (!db || !db->set_busy_timeout(10'000)) {
    fmt::print(stderr, "open database\n");
    return 1;
  }
  auto issued = mcp::issue_client(*db, *grant, base::clock().unix_seconds());
  if (!issued) {
    fmt::print(stderr, "issue: {}\n", issued.error().text());
    return 1;
  }
  fmt::print("{}\n", issued->access_token());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[1] == "enable") return enable(args[0]);
  if (args.size() >= 3 && args[1] == "issue") return issue(args[0], args[2], {args.begin() + 3, args.end()});
  fmt::print(stderr, "usage: mcp_client_helper <data dir> enable | issue <kind> [scope...]\n");
  return 2;
}
