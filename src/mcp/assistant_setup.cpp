/*
 * Registers the application's MCP server with an assistant's command line tool on behalf of a
 * stored client. configure_assistant first checks the client's secret against the store, then
 * finds the tool, removes an earlier registration and adds the new one, and answers with a JSON
 * reply. Claude Desktop has no command here and gets instructions instead. The token reaches the
 * tool through its environment, and tool output is stripped of the secret before it becomes part
 * of an error.
 */
#include "mcp/assistant_setup.h"

#include <nlohmann/json.hpp>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/ignore_failure.h"
#include "base/text.h"
#include "mcp/execute.h"
#include "platform/run_program.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::mcp {
namespace {

constexpr std::string_view kNoClient = "That MCP client no longer exists.";
constexpr std::string_view kCredentialInvalid = "The one-time MCP credential is no longer valid.";
constexpr std::string_view kDesktopMessage =
    "Save and install the Corvalune desktop extension, then paste the access token when Claude Desktop asks for it.";
constexpr std::size_t kOutputLimit = 1 << 20;
// Counted in Unicode characters, not bytes; see failure_detail.
constexpr std::size_t kDetailLimit = 500;

struct ToolKind {
  std::string_view word;
  std::string_view file;
  std::string_view override_variable;  // the variable naming the command in place of a PATH lookup
  std::string_view label;
  std::string_view not_found;
  std::string_view connected;
};

// "claude_desktop" is missing on purpose: configure_assistant answers it before the table is
// consulted, and find_assistant_tool returns nothing for it.
constexpr ToolKind kKinds[] = {
    {"codex", "codex", "CORVALUNE_MCP_CODEX_COMMAND", "Codex",
     "The Codex CLI was not found. Install or update Codex, then try again.",
     "Codex is connected. Restart the active Codex task so it loads the new MCP server."},
    {"claude_code", "claude", "CORVALUNE_MCP_CLAUDE_CODE_COMMAND", "Claude Code",
     "The Claude Code CLI was not found. Install or update Claude Code, then try again.",
     "Claude Code is connected for this user. Start a new session or open /mcp to verify it."},
};

// The result points into the constant table, so it stays valid for the life of the program; an
// unknown word gives null.
const ToolKind* kind_of(std::string_view word) {
  for (const ToolKind& kind : kKinds) {
    if (kind.word == word) return &kind;
  }
  return nullptr;
}

bool executable_file(const std::filesystem::path& path) {
  struct stat info{};
  // stat follows symbolic links, so a link to an executable counts. The regular-file test is
  // needed because directories usually pass the X_OK check as well.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<void> check_credential(store::StoreHandle& store, std::string_view client_id, std::string_view secret) {
  std::optional<std::vector<std::uint8_t>> stored;
  bool revoked = false;
  {
    // The inner block limits how long the statement and the connection are held: both are released
    // before the secret is compared, and before configure_assistant starts a tool.
    auto db = TRY(store.connection());
    auto row = db->prepare("SELECT token_hash, revoked_at FROM mcp_clients WHERE id = ?1");
    if (!row) return fail(uncoded, "Read the MCP client before setup: " + row.error().text());
    if (auto bound = row->bind(1, client_id); !bound)
      return fail(uncoded, "Read the MCP client before setup: " + bound.error().text());
    auto stepped = row->step();
    if (!stepped) return fail(uncoded, "Read the MCP client before setup: " + stepped.error().text());
    // A step that succeeds without a row means the id is unknown, which gets a different message
    // from a failed read.
    if (!*stepped) return fail(uncoded, std::string(kNoClient));
    stored = row->column_blob(0);
    revoked = !row->column_is_null(1);
  }
  if (revoked) return fail(uncoded, std::string(kCredentialInvalid));
  // A missing hash is refused like a wrong secret, and with the same text as a revoked client, so
  // the message does not tell these cases apart.
  if (!stored || !secret_matches(*stored, secret)) return fail(uncoded, std::string(kCredentialInvalid));
  return ok();
}

// Runs the tool with an empty standard input, its output collected, and `token` added to its
// environment; killed once `limit` has passed.
Result<platform::ProgramOutcome> run_tool(const base::Environment& environment,
                                          const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments, const std::string& token,
                                          std::chrono::milliseconds limit) {
  platform::ProgramRun run;
  run.program = program;
  run.arguments = arguments;
  run.inherited = environment.entries();
  // The token is set in the environment and not among the arguments, which other processes can
  // often see in a process listing.
  run.environment = {{std::string(kTokenVariable), token}};
  run.standard_output = platform::ChildOutput::capture;
  run.standard_error = platform::ChildOutput::capture;
  run.output_limit = kOutputLimit;
  run.time_limit = limit;
  auto outcome = platform::run_program(run);
  // Only a failure of run_program itself is an error here. A non-zero exit or an overrun comes
  // back as an outcome that the caller has to examine.
  if (!outcome) return fail(uncoded, outcome.error().message());
  return std::move(*outcome);
}

// The tool's output for a failure message: no secret, white space collapsed, at most 500 characters.
std::string failure_detail(const platform::ProgramOutcome& outcome, std::string_view secret) {
  // Standard error is preferred; standard output is used only when the tool wrote nothing there.
  std::string text = base::to_valid_utf8(outcome.err.empty() ? outcome.out : outcome.err);
  // An empty secret would match at every position, and the loop would keep inserting text without
  // end.
  if (!secret.empty()) {
    // The step of 10 is the length of "<redacted>", so the search goes on behind the replacement:
    // a match at 4 is replaced and the next search begins at 14. Changing the text means changing
    // the step.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10)) {
      text.replace(at, secret.size(), "<redacted>");
    }
  }
  text = base::collapse_white_space(text);
  const std::u32string scalars = base::decode_utf8(text);
  // The cut comes after the redaction, since cutting first could leave part of a secret that no
  // longer matches. Working on decoded characters keeps a multi-byte one whole: 500 pass
  // unchanged, 501 become the first 500 and an ellipsis.
  if (scalars.size() > kDetailLimit) text = base::encode_utf8(scalars.substr(0, kDetailLimit)) + "…";
  return text;
}

}  // namespace

// Takes up to 12 permitted characters from the end of the id and keeps their order, so
// "0123456789abcdef" gives "corvalune-456789abcdef". The same id yields the same name each time,
// which is how a repeated setup finds its earlier registration.
std::string assistant_server_name(std::string_view client_id) {
  std::string kept;
  for (auto it = client_id.rbegin(); it != client_id.rend() && kept.size() < 12; ++it) {
    const char c = *it;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      kept.insert(kept.begin(), c);
    }
  }
  return "corvalune-" + kept;
}

std::optional<std::filesystem::path> find_assistant_tool(const base::Environment& environment,
                                                         std::string_view word) {
  const ToolKind* kind = kind_of(word);
  if (!kind) return std::nullopt;
  // An override that is set but does not name an executable file is passed over, and the search
  // continues in PATH.
  if (const auto given = environment.find(kind->override_variable); base::is_set(given)) {
    if (executable_file(*given)) return std::filesystem::path(*given);
  }
  const auto path = environment.find("PATH");
  if (!path) return std::nullopt;
  std::string_view entries(*path);
  while (true) {
    const std::size_t colon = entries.find(':');
    // Without a further colon the length is npos and the entry is the whole rest, so the last
    // entry is tried before the loop ends. With ":/usr/bin:bin" only "/usr/bin" is searched.
    const std::string_view entry = entries.substr(0, colon);
    // Empty and relative entries would make the tool depend on the application's working folder.
    if (!entry.empty() && entry.front() == '/') {
      const std::filesystem::path candidate = std::filesystem::path(entry) / kind->file;
      if (executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    entries.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<std::string> configure_assistant(const base::Environment& environment, store::StoreHandle& store,
                                        std::string_view word, std::string_view client_id,
                                        std::string_view secret, const std::filesystem::path& server_path,
                                        std::chrono::milliseconds limit) {
  // The credential is checked before everything else, so a revoked or unknown client gets neither
  // instructions nor a started tool.
  TRY(check_credential(store, client_id, secret));
  nlohmann::ordered_json reply;
  reply["clientKind"] = word;
  if (word == "claude_desktop") {
    reply["configured"] = false;
    reply["serverName"] = nullptr;
    reply["message"] = kDesktopMessage;
    return reply.dump();
  }
  const ToolKind* kind = kind_of(word);
  if (!kind) return fail(uncoded, "unknown MCP client kind: " + std::string(word));
  const auto tool = find_assistant_tool(environment, word);
  if (!tool) return fail(uncoded, std::string(kind->not_found));
  const std::string server_name = assistant_server_name(client_id);
  const std::string server = base::to_valid_utf8(server_path.string());
  const std::string token = std::string(client_id) + "." + std::string(secret);

  // An earlier registration under the same name goes first; its outcome does not matter.
  std::vector<std::string> removal{"mcp", "remove", server_name};
  // The removal names the user scope because the registration below is written there.
  if (word == "claude_code") removal.insert(removal.end(), {"--scope", "user"});
  // The time limit applies to each run of the tool, so removal and registration together can take
  // up to twice `limit`.
  base::ignore_failure(run_tool(environment, *tool, removal, token, limit), "nothing to remove is the usual case");

  std::vector<std::string> add{"mcp", "add", server_name};
  if (word == "claude_code") add.insert(add.end(), {"--transport", "stdio", "--scope", "user"});
  // The arguments carry just the variable's name, with the token's value in the tool's
  // environment. What follows "--" is the server's command, not an option of the tool.
  add.insert(add.end(), {"--env", std::string(kTokenVariable), "--", server});
  auto outcome = run_tool(environment, *tool, add, token, limit);
  if (!outcome) return fail(uncoded, "Start the MCP registration command: " + outcome.error().text());
  if (outcome->exited_with(0)) {
    reply["configured"] = true;
    reply["serverName"] = server_name;
    reply["message"] = kind->connected;
    return reply.dump();
  }
  // A tool whose end could not be read counts as unfinished, like one that overran.
  const std::string detail = outcome->end != platform::ProgramEnd::exited
                                 ? std::string("the command did not finish in time")
                                 : failure_detail(*outcome, secret);
  // A tool that fails without output gets a sentence that ends here, instead of a colon with
  // nothing after it.
  if (detail.empty()) return fail(uncoded, std::string(kind->label) + " did not accept the MCP registration command.");
  return fail(uncoded, std::string(kind->label) + " did not accept the MCP registration command: " + detail);
}

}  // namespace corvalune::mcp
