// The desktop extension package read back with libzip, as an installing assistant reads it.

#include <zip.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/extension_package.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

// Reads one entry in full. The size from its stat sets the buffer, and a short read fails the
// comparison with zip_fread's count. The archive must still be open here, while the returned
// string is a copy that outlives it.
std::string entry_text(zip_t* archive, zip_int64_t index) {
  zip_stat_t stat;
  zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat);
  std::string data(stat.size, '\0');
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(zip_fread(file, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
  zip_fclose(file);
  return data;
}

TEST(ExtensionPackage, HoldsTheManifestAndTheServerAndReplacesAnOldPackageWhole) {
  TempDir dir;
  const auto server = dir.path() / "corvalune-mcp";
  // The literal is split after \x7f because E is a hex digit and would be read as part of the
  // escape. 1 + 16 characters make the length of 17.
  const std::string server_bytes = std::string("\x7f" "ELF fake server\n", 17) + std::string(3000, '\x01');
  std::ofstream(server, std::ios::binary) << server_bytes;
  const auto destination = dir.path() / "Corvalune-0.1.4.mcpb";
  std::ofstream(destination) << "an older package";

  ASSERT_TRUE(mcp::build_mcpb_package(server, destination));
  const std::string manifest = mcp::extension_manifest();
  // Both entries are stored uncompressed, so the zip framing is a fixed size: two local headers (2
  // x 30), two central ones (2 x 46), the names of 13 and 20 bytes written twice (2 x 33) and the
  // end record (22) make 240.
  EXPECT_EQ(std::filesystem::file_size(destination), manifest.size() + server_bytes.size() + 240);
  // Only the package is left in the folder: no temporary file.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);

  int error = 0;
  zip_t* archive = zip_open(destination.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << error;
  ASSERT_EQ(zip_get_num_entries(archive, 0), 2);
  EXPECT_STREQ(zip_get_name(archive, 0, 0), "manifest.json");
  EXPECT_STREQ(zip_get_name(archive, 1, 0), "server/corvalune-mcp");
  // For an entry made on Unix the upper 16 bits of the attributes hold the file mode. The server
  // needs its execute bits to be startable once unpacked.
  for (const auto& [index, mode] : {std::pair{0, 0100644u}, std::pair{1, 0100755u}}) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, &system, &attributes);
    EXPECT_EQ(system, ZIP_OPSYS_UNIX);
    EXPECT_EQ(attributes >> 16, mode);
  }
  EXPECT_EQ(entry_text(archive, 1), server_bytes);
  const auto parsed = nlohmann::json::parse(entry_text(archive, 0));
  zip_close(archive);
  EXPECT_EQ(parsed["manifest_version"], "0.4");
  EXPECT_EQ(parsed["server"]["mcp_config"]["command"], "${__dirname}/server/corvalune-mcp");
  EXPECT_EQ(parsed["server"]["mcp_config"]["env"]["CORVALUNE_MCP_ACCESS_TOKEN"], "${user_config.access_token}");
  EXPECT_EQ(parsed["user_config"]["access_token"]["sensitive"], true);
  EXPECT_TRUE(manifest.starts_with("{\n  \"$schema\": "));
}

TEST(ExtensionPackage, AMissingServerWritesNothingAndNamesGetTheExtension) {
  TempDir dir;
  const auto destination = dir.path() / "kept.mcpb";
  std::ofstream(destination) << "kept";
  const auto built = mcp::build_mcpb_package(dir.path() / "absent", destination);
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().text().starts_with("Read the packaged MCP bridge at " + (dir.path() / "absent").string() + ": "));
  // Still the four bytes of "kept": a failed build leaves the earlier file as it was.
  EXPECT_EQ(std::filesystem::file_size(destination), 4u);

  // A missing extension is added, one that matches in another case is kept, and a different one is
  // replaced. The leading dot of a hidden file does not start an extension.
  EXPECT_EQ(mcp::with_extension_mcpb("/a/Corvalune"), "/a/Corvalune.mcpb");
  EXPECT_EQ(mcp::with_extension_mcpb("/a/Corvalune.MCPB"), "/a/Corvalune.MCPB");
  EXPECT_EQ(mcp::with_extension_mcpb("/a/Corvalune.zip"), "/a/Corvalune.mcpb");
  EXPECT_EQ(mcp::with_extension_mcpb("/a/.hidden"), "/a/.hidden.mcpb");
}

}  // namespace
}  // namespace corvalune::testing
