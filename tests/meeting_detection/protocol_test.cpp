// The bridge frame, the endpoint file, the proofs and the host manifest.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/sha256.h"
#include "native_messaging/auth.h"
#include "native_messaging/endpoint.h"
#include "native_messaging/frame.h"
#include "native_messaging/recording.h"
#include "native_messaging/relay.h"
#include "support/temp_dir.h"

namespace corvalune::native_messaging {
namespace {

using nlohmann::json;

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void close_a() {
    ::close(a);
    a = -1;
  }
};

void send_raw(int fd, std::uint32_t length, std::string_view payload) {
  ASSERT_EQ(::send(fd, &length, 4, 0), 4);
  if (!payload.empty()) {
    ASSERT_EQ(::send(fd, payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BridgeFrame, LengthBoundsAndEnds) {
  {
    // The largest payload: a JSON string of exactly 1 MiB.
    SocketPair pair;
    const std::string payload = "\"" + std::string(kMaxFrameBytes - 2, 'x') + "\"";
    std::thread writer([&] { send_raw(pair.a, kMaxFrameBytes, payload); });
    auto read = read_frame(pair.b);
    writer.join();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->get<std::string>().size(), kMaxFrameBytes - 2);
  }
  for (std::uint32_t length : {0u, static_cast<std::uint32_t>(kMaxFrameBytes + 1)}) {
    SocketPair pair;
    send_raw(pair.a, length, "");
    auto read = read_frame(pair.b);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), kFrameLengthInvalid);
  }
  for (std::size_t prefix : {0u, 1u, 3u}) {  // closed before or inside the length: a normal end
    SocketPair pair;
    if (prefix) {
      ASSERT_EQ(::send(pair.a, "\x05\0\0\0", prefix, 0), static_cast<ssize_t>(prefix));
    }
    pair.close_a();
    auto read = read_frame(pair.b);
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
  }
  for (std::string_view payload :
       {std::string_view("{\"a\""), std::string_view("{} x"), std::string_view("nope")}) {
    SocketPair pair;
    send_raw(pair.a, payload == "{\"a\"" ? 10 : static_cast<std::uint32_t>(payload.size()), payload);
    pair.close_a();
    EXPECT_FALSE(read_frame(pair.b)) << payload;  // cut inside the payload, trailing text, not JSON
  }
  {
    // Before authentication a large announced length is refused at once.
    SocketPair pair;
    send_raw(pair.a, kPreAuthFrameBytes + 1, "");
    auto read = read_frame(pair.b, kPreAuthFrameBytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), kFrameLengthInvalid);
  }
}

TEST(BridgeFrame, WritesCompactSortedAndRefusesOversize) {
  SocketPair pair;
  ASSERT_TRUE(write_frame(pair.a, json{{"type", "corvalune:recording-stopped"}, {"protocolVersion", 1}}));
  char buffer[128] = {};
  const auto got = ::recv(pair.b, buffer, sizeof buffer, 0);
  std::uint32_t length = 0;
  std::memcpy(&length, buffer, 4);
  EXPECT_EQ(std::string(buffer + 4, got - 4),
            R"({"protocolVersion":1,"type":"corvalune:recording-stopped"})");
  EXPECT_EQ(length, static_cast<std::uint32_t>(got - 4));
  auto too_big = write_frame(pair.a, json(std::string(kMaxFrameBytes, 'x')));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), kPayloadLengthInvalid);
}

TEST(EndpointFile, FormatModeAndReplacement) {
  testing::TempDir dir;
  const auto path = dir / "data" / std::string(kEndpointFileName);
  const mode_t previous = ::umask(0);
  const std::string token(64, 'a');
  ASSERT_TRUE(write_endpoint_file(path, {2, 4242, token, 77}));
  ASSERT_TRUE(write_endpoint_file(path, {2, 4243, token, 78}));
  ::umask(previous);
  EXPECT_EQ(read_file(path),
            "{\n  \"version\": 2,\n  \"port\": 4243,\n  \"token\": \"" + token + "\",\n  \"pid\": 78\n}");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data"), {}), 1);  // no temporary left
  auto read = read_endpoint_file(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->port, 4243);
  for (const auto& [version, port, size, pid] : std::vector<std::tuple<int, int, int, int>>{
           {1, 1, 64, 1}, {2, 0, 64, 1}, {2, 1, 63, 1}, {2, 1, 64, 0}}) {
    ASSERT_TRUE(write_json_atomically(
        path, endpoint_text({static_cast<std::uint8_t>(version), static_cast<std::uint16_t>(port),
                             std::string(size, 'b'), static_cast<std::uint32_t>(pid)})));
    auto refused = read_endpoint_file(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Native Messaging endpoint descriptor is invalid");
  }
  auto random = random_hex(32);
  ASSERT_TRUE(random);
  EXPECT_EQ(random->size(), 64u);
  EXPECT_EQ(random->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(BridgeAuthentication, ProofsDifferByRoleAndCoverTheInputs) {
  const std::string token(64, 'c');
  const std::string nonce(64, 'D');
  const std::string origin = allowed_origin();
  ASSERT_EQ(origin.size(), 52u);
  const auto server = compute_proof("server", token, nonce, origin);
  const auto client = compute_proof("client", token, nonce, origin);
  EXPECT_NE(server, client);
  base::Sha256 token_only;
  token_only.update(token);
  EXPECT_NE(server, base::to_hex(token_only.finish()));
  EXPECT_NE(server,
            compute_proof("server", token, std::string(64, 'd'), origin));  // case of the nonce counts
  EXPECT_TRUE(is_hex_nonce(nonce));
  EXPECT_FALSE(is_hex_nonce(std::string(63, 'a')));
  EXPECT_FALSE(is_hex_nonce(std::string(65, 'a')));
  EXPECT_FALSE(is_hex_nonce(std::string(63, 'a') + "g"));
}

TEST(HostManifest, ContentAndFolders) {
  const auto manifest = json::parse(host_manifest_text("/opt/corvalune/corvalune"));
  const json expected{{"allowed_origins", {allowed_origin()}},
                      {"description", "Local Corvalune browser companion bridge"},
                      {"name", "digital.yorv.corvalune"},
                      {"path", "/opt/corvalune/corvalune"},
                      {"type", "stdio"}};
  EXPECT_EQ(manifest.dump(), expected.dump());
  EXPECT_EQ(host_manifest_text("/x").find("\n}\n"), std::string::npos);  // no line break after the brace
  EXPECT_EQ(manifest_folders("/home/u/.config", "/home/u").size(), 5u);
}

// The Chromium browsers read their configuration folder from XDG_CONFIG_HOME, and Firefox from HOME; a
// relative XDG_CONFIG_HOME is not one.
TEST(HostManifest, WrittenWhereEachBrowserReadsIt) {
  testing::TempDir temp;
  const std::string home = (temp.path() / "home").string();
  const std::string config = (temp.path() / "config").string();
  struct Case {
    std::vector<std::string> environment;
    std::filesystem::path chrome;  // where Chrome's manifest is
  };
  const std::string name = std::string(kHostName) + ".json";
  for (const Case& c :
       {Case{{"HOME=" + home, "XDG_CONFIG_HOME=" + config}, std::filesystem::path(config)},
        Case{{"HOME=" + home}, std::filesystem::path(home) / ".config"},
        Case{{"HOME=" + home, "XDG_CONFIG_HOME=relative"}, std::filesystem::path(home) / ".config"}}) {
    std::filesystem::remove_all(temp.path());
    ASSERT_TRUE(install_host_manifests("/opt/corvalune/corvalune", base::Environment(c.environment)));
    for (const char* chromium :
         {"google-chrome", "chromium", "BraveSoftware/Brave-Browser", "microsoft-edge"}) {
      EXPECT_TRUE(std::filesystem::exists(c.chrome / chromium / "NativeMessagingHosts" / name)) << chromium;
    }
    EXPECT_TRUE(
        std::filesystem::exists(std::filesystem::path(home) / ".mozilla/native-messaging-hosts" / name));
    if (c.chrome != std::filesystem::path(home) / ".config") {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home) / ".config"))
          << "nothing below HOME/.config";
    }
  }
  EXPECT_FALSE(install_host_manifests("/x", base::Environment({"XDG_CONFIG_HOME=" + config})));
}

TEST(SpeakerTimeline, SpansFromEvents) {
  RecordingAttribution record;
  record.started_at_ms = 10'000;
  const std::pair<std::string, std::int64_t> tab{"client", 7};
  const json a{{"participantId", "a"}, {"participantName", "Ann"}};
  const json b{{"participantId", " b "}, {"participantName", std::string(201, 'n')}};
  EXPECT_TRUE(record.apply_event(tab, 11'000, "active-speaker-changed", &a));
  EXPECT_TRUE(record.apply_event(tab, 11'500, "active-speaker-changed", &a));  // same speaker: no split
  EXPECT_TRUE(record.apply_event(tab, 14'000, "active-speaker-changed", &b));
  EXPECT_TRUE(record.apply_event(tab, 16'000, "context-heartbeat", nullptr));
  EXPECT_FALSE(record.apply_event(tab, 15'000, "context-heartbeat", nullptr));  // older than the last
  const auto& source = record.sources.at(tab);
  ASSERT_EQ(source.spans.size(), 2u);
  EXPECT_EQ(source.spans[0].participant.participant_name, "Ann");
  EXPECT_EQ(source.spans[0].start_offset_ms, 1'000);
  EXPECT_EQ(source.spans[0].end_offset_ms, 4'000);
  EXPECT_EQ(source.spans[1].participant.participant_id, "b");
  EXPECT_FALSE(source.spans[1].participant.participant_name);  // 201 characters: no name
  EXPECT_EQ(source.spans[1].end_offset_ms, 6'000);
  EXPECT_FALSE(source.current_speaker);
  for (std::int64_t t = 1; t <= 8; ++t)
    record.apply_event({"other", t}, 16'000 + t, "context-heartbeat", nullptr);
  EXPECT_EQ(record.sources.size(), 8u);
  EXPECT_FALSE(record.sources.contains(tab));  // the least recently updated was evicted
}

}  // namespace
}  // namespace corvalune::native_messaging
