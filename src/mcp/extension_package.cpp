/*
 * Builds the desktop extension as a ZIP archive in memory and puts it at its destination in a
 * single replace. build_mcpb_package reads the server binary, takes the manifest text from
 * extension_manifest, has package_bytes pack both through add_entry, then hands the bytes to
 * base::replace_file_through. Nothing is written beside the destination until the whole archive
 * exists, so a failure in reading or packing leaves an existing package untouched. The manifest
 * and server strings must stay alive and unchanged during packing, because libzip reads them only
 * when the archive is closed.
 */
#include "mcp/extension_package.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/result.h"
#include "base/text.h"
#include "mcp/registry.h"

namespace corvalune::mcp {
namespace {

constexpr std::string_view kManifestName = "manifest.json";
// Names the ZIP entry and feeds both entry_point and command in the manifest, so the three cannot
// drift apart.
constexpr std::string_view kServerEntry = "server/corvalune-mcp";
// Product settings of the package; the reserved .invalid domain until the product has its pages.
constexpr std::string_view kMakerName = "Corvalune";
constexpr std::string_view kProjectPage = "https://corvalune.invalid";
constexpr std::string_view kAssistantGuide = "https://corvalune.invalid/docs/ai-assistants";
// Plain ZIP size and offset fields are 32 bits wide, so this bounds both the server and the
// finished package.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Every entry's time: 1980-01-01 00:00, the first the ZIP format can hold, so the package's bytes depend
// only on what it carries.
constexpr zip_uint16_t kEntryDosTime = 0;
// A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day from bit 0:
// 0, 1 and 1 give 33.
constexpr zip_uint16_t kEntryDosDate = (1 << 5) | 1;

// Copies the text, since libzip's pointer lasts no longer than the error it came from; callers
// take it before they finish the error or discard its archive.
std::string zip_error_text(zip_error_t* error) {
  return zip_error_strerror(error);
}

// Adds one stored (uncompressed) entry with its Unix mode; `data` must outlive the archive's close.
Result<void> add_entry(zip_t* archive, std::string_view name, std::string_view data, std::uint32_t mode) {
  zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
  if (!source) return fail(uncoded, zip_error_text(zip_get_error(archive)));
  const zip_int64_t index = zip_file_add(archive, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // zip_file_add takes over the source only on success; after a failure it still has to be freed
    // here.
    zip_source_free(source);
    return fail(uncoded, zip_error_text(zip_get_error(archive)));
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  // ZIP keeps a Unix mode in the upper 16 bits of the external attributes: 0100755 is 0x81ED and
  // goes in as 0x81ED0000. A failure here leaves the entry in the archive, so the caller has to
  // discard the archive as a whole.
  if (zip_set_file_compression(archive, entry, ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
      zip_file_set_dostime(archive, entry, kEntryDosTime, kEntryDosDate, 0) != 0) {
    return fail(uncoded, zip_error_text(zip_get_error(archive)));
  }
  return ok();
}

// The package's bytes: the manifest, then the server, both stored.
Result<std::string> package_bytes(const std::string& manifest, const std::string& server) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(uncoded, text);
  }
  // On success the archive takes over this reference to the buffer; on failure it stays with this
  // function, hence the free in that branch.
  zip_t* archive = zip_open_from_source(buffer, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    zip_source_free(buffer);
    return fail(uncoded, text);
  }
  zip_error_fini(&error);
  zip_source_keep(buffer);  // the written bytes are read back after the archive is closed
  // The leading 0100000 marks a regular file. The server also gets execute bits, so that an
  // unpacker honouring modes yields a program that can be started.
  auto added = add_entry(archive, kManifestName, manifest, 0100644);
  if (added) added = add_entry(archive, kServerEntry, server, 0100755);
  if (!added) {
    // Discarding drops the archive's reference without writing anything; the extra one from
    // zip_source_keep needs its own free.
    zip_discard(archive);
    zip_source_free(buffer);
    return fail(added.error());
  }
  // The entries are read and the archive written during this call. A failed close leaves the
  // archive allocated, so its error text is copied first and the archive then discarded.
  if (zip_close(archive) != 0) {
    std::string text = zip_error_text(zip_get_error(archive));
    zip_discard(archive);
    zip_source_free(buffer);
    return fail(uncoded, text);
  }

  std::string bytes;
  // Failures are collected here instead of returned, so every path frees the source, and closes it
  // first if it was opened.
  Result<void> read = ok();
  if (zip_source_open(buffer) != 0) {
    read = fail(uncoded, zip_error_text(zip_source_error(buffer)));
  } else {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // libzip fills in only some fields; the size means something only when its valid bit is set.
    if (zip_source_stat(buffer, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
      read = fail(uncoded, zip_error_text(zip_source_error(buffer)));
    } else {
      bytes.resize(stat.size);
      // A short read counts as a failure, so a truncated archive is never returned.
      if (zip_source_read(buffer, bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size())) {
        read = fail(uncoded, zip_error_text(zip_source_error(buffer)));
      }
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  if (!read) return fail(read.error());
  return bytes;
}

}  // namespace

// "${user_config.access_token}" refers to the access_token entry under user_config, so the two
// names must change together. The version also appears in kExtensionFileName. Empty args need
// json::array(), because empty braces would not make an array.
std::string extension_manifest() {
  // std::map keys: every object in ascending byte order.
  const nlohmann::json manifest{
      {"$schema", "https://raw.githubusercontent.com/modelcontextprotocol/mcpb/main/schemas/mcpb-manifest-v0.4.schema.json"},
      {"author", {{"name", std::string(kMakerName)}, {"url", std::string(kProjectPage)}}},
      {"compatibility", {{"platforms", {"linux"}}}},
      {"description", "Read-only access to completed local Corvalune recordings and meetings."},
      {"display_name", "Corvalune"},
      {"documentation", std::string(kAssistantGuide)},
      {"homepage", std::string(kProjectPage)},
      {"keywords", {"meetings", "transcripts", "local", "privacy"}},
      {"manifest_version", "0.4"},
      {"name", "corvalune"},
      {"server",
       {{"entry_point", std::string(kServerEntry)},
        {"mcp_config",
         {{"args", nlohmann::json::array()},
          {"command", "${__dirname}/" + std::string(kServerEntry)},
          {"env", {{"CORVALUNE_MCP_ACCESS_TOKEN", "${user_config.access_token}"}}}}},
        {"type", "binary"}}},
      {"tools_generated", true},
      {"user_config",
       {{"access_token",
         {{"description", "Paste the one-time access token shown by Corvalune."},
          {"required", true},
          {"sensitive", true},
          {"title", "Corvalune access token"},
          {"type", "string"}}}}},
      {"version", "0.1.4"}};
  return manifest.dump(2);
}

// "Pack.MCPB" comes back unchanged, while "notes.zip" becomes "notes.mcpb": another extension is
// replaced, not added to.
std::filesystem::path with_extension_mcpb(const std::filesystem::path& chosen) {
  const std::string extension = chosen.extension().string();
  if (base::lower_case(extension) == ".mcpb") return chosen;
  std::filesystem::path out = chosen;
  out.replace_extension(".mcpb");
  return out;
}

Result<void> build_mcpb_package(const std::filesystem::path& server_path, const std::filesystem::path& destination) {
  std::string server;
  {
    std::ifstream in(server_path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) {
      return fail(uncoded, "Read the packaged MCP bridge at " + base::to_valid_utf8(server_path.string()) + ": " +
                  base::errno_text(errno ? errno : ENOENT));
    }
    server = std::move(bytes).str();
  }
  // Refuses before packing makes a second copy in memory. The check on the finished package is
  // still needed, since headers and manifest add to the size: a server of exactly 4294967295 bytes
  // passes here and fails there.
  if (server.size() > kMaxU32) return fail(uncoded, "The MCP bridge is too large for an MCPB package.");
  const std::string manifest = extension_manifest();
  auto package = package_bytes(manifest, server);
  if (!package) return fail(uncoded, "Create the Claude Desktop extension: " + package.error().text());
  // Without ZIP64 records, as every reader of the format accepts.
  if (package->size() > kMaxU32) return fail(uncoded, "The MCPB package is too large.");
  const std::string token = TRY(random_token(8));
  std::filesystem::path temporary = destination;
  // "x.mcpb" gives "x.mcpb.", the token and ".tmp" in the same folder, which keeps the rename
  // within one directory; the random token keeps two builds from sharing a temporary file.
  temporary.replace_extension(".mcpb." + token + ".tmp");

  // The rename replaces an existing file in one step: the destination is never missing or half-written.
  auto saved = base::replace_file_through(temporary, destination, *package);
  if (saved) return ok();
  // Only the message is moved out; the error's code is still read by the switch.
  std::string why = std::move(saved.error().message());
  switch (saved.error().code) {
    case base::ReplaceStep::create:
      return fail(uncoded, "Create the Claude Desktop extension: " + why);
    case base::ReplaceStep::sync:
      return fail(uncoded, "Save the Claude Desktop extension: " + why);
    case base::ReplaceStep::rename:
      return fail(uncoded, "Install the Claude Desktop extension file: " + why);
    case base::ReplaceStep::none:
    case base::ReplaceStep::write:
      break;
  }
  return fail(uncoded, std::move(why));  // a failed write says only why
}

}  // namespace corvalune::mcp
