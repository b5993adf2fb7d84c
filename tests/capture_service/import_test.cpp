// transcribe_file and cancel_import against real audio files written with libsndfile.

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include "standin_process/standin_process.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;

// A low rate keeps the files small, and durations come out in whole milliseconds: 20000 frames are
// 2500 ms.
constexpr int kSampleRate = 8000;

// A mono 16-bit WAV file of `frames` samples of a quiet tone.
void write_wav(const std::filesystem::path& path, sf_count_t frames) {
  SF_INFO info{};
  info.samplerate = kSampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // A fatal assertion returns from this helper only, so the calling test goes on after it.
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<short> samples(static_cast<std::size_t>(frames));
  // A ramp from 0 to 3900 that repeats every 40 samples, which is 200 times a second at this rate.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>((i % 40) * 100);
  EXPECT_EQ(sf_writef_short(file, samples.data(), frames), frames);
  sf_close(file);
}

std::string transcribe(const std::filesystem::path& path) {
  return Json{{"command", "transcribe_file"},
              {"hotwords", Json::array({"Corvalune"})},
              {"language_guide", Json::array({"en"})},
              {"path", path.string()}}
      .dump();
}

class CaptureStandInImport : public ::testing::Test {
 protected:
  std::unique_ptr<StandIn> start(std::map<std::string, std::string> environment = {}) {
    auto started = start_ready((dir_ / "data").string(), std::move(environment));
    // A fatal assertion cannot be used in a function that returns a value, so the failure is only
    // recorded here and each test checks the returned pointer itself.
    EXPECT_TRUE(started.process && started.ready) << "the stand-in never became ready";
    return std::move(started.process);
  }

  TempDir dir_;
};

TEST_F(CaptureStandInImport, ScriptedTranscriptFollowsTheFileDuration) {
  // Lines follow from the duration: 25 seconds start three stretches of ten (at 0, 10 and 20), 2.5
  // seconds start one, and an empty file starts none.
  const struct {
    sf_count_t frames;
    std::size_t lines;
    std::int64_t total_ms;
  } kCases[] = {
      {kSampleRate * 25, 3, 25000},    // one line per started ten seconds
      {kSampleRate * 5 / 2, 1, 2500},  // a short file still gets one
      {0, 0, 0},                       // nothing to hear
  };
  auto standin = start();
  ASSERT_TRUE(standin);
  int n = 0;
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.total_ms);
    // The counter gives every case its own file, "meeting-1.wav" and so on, while one process
    // handles them in turn.
    const auto wav = dir_ / ("meeting-" + std::to_string(++n) + ".wav");
    write_wav(wav, item.frames);
    standin->send(transcribe(wav));

    const auto decoding = standin->next("import_progress");
    ASSERT_TRUE(decoding);
    EXPECT_EQ((*decoding)["total_ms"], item.total_ms);
    EXPECT_EQ((*decoding)["processed_ms"], 0);
    EXPECT_TRUE((*decoding)["stage"].is_string());

    const auto transcript = standin->next("import_transcript");
    ASSERT_TRUE(transcript);
    const auto& rows = (*transcript)["utterances"];
    ASSERT_EQ(rows.size(), item.lines);
    for (const auto& row : rows) {
      EXPECT_NE(row["text"].get<std::string>().find("Scripted"), std::string::npos) << row;
      EXPECT_TRUE(row["id"].is_string() && row["index"].is_number_integer() && row["source"].is_string());
      EXPECT_LE(row["start_ms"].get<std::int64_t>(), row["end_ms"].get<std::int64_t>());
    }
    if (item.lines > 0) {
      // The last line ends with the audio and not with its ten seconds: for 25 seconds that is
      // 25000, not 30000.
      EXPECT_EQ(rows.back()["end_ms"], item.total_ms);
    }

    const auto done = standin->next("import_done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["cancelled"], false);
  }
  // Every progress report stays within its total.
  for (const auto& line : standin->lines()) {
    // Goes through all the output so far, so it also covers progress reports that the loop above
    // did not look at.
    const auto event = Json::parse(line);
    if (event["event"] != "import_progress") continue;
    EXPECT_TRUE(event["processed_ms"].is_number_integer() && event["total_ms"].is_number_integer()) << line;
    EXPECT_LE(event["processed_ms"].get<std::int64_t>(), event["total_ms"].get<std::int64_t>()) << line;
  }
}

TEST_F(CaptureStandInImport, ScenarioBesideTheFileIsPlayed) {
  auto standin = start();
  ASSERT_TRUE(standin);
  const auto wav = dir_ / "interview.wav";
  write_wav(wav, kSampleRate * 12);
  // The scenario's name is the full audio name plus the suffix, "interview.wav.scenario.jsonl",
  // with ".wav" kept. It has to be there before the command is sent.
  std::filesystem::copy_file(scenario_folder() + "/interview.scenario.jsonl",
                             wav.string() + ".scenario.jsonl");
  standin->send(transcribe(wav));

  EXPECT_TRUE(
      standin->next("import_progress", [](const Json& e) { return e["stage"] == "separating speakers"; }));
  const auto transcript = standin->next("import_transcript");
  ASSERT_TRUE(transcript);
  std::vector<std::string> ids;
  for (const auto& row : (*transcript)["utterances"]) ids.push_back(row["id"]);
  // These ids show that the rows come from the scenario. Going by duration alone, 12 seconds would
  // have given two lines, not three.
  EXPECT_EQ(ids, (std::vector<std::string>{"interview-1", "interview-2", "interview-3"}));
  const auto done = standin->next("import_done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["cancelled"], false);
  // The scenario's utterances reach the application as import progress, never as live utterances.
  const auto names = standin->names_so_far();
  EXPECT_EQ(std::count(names.begin(), names.end(), "utterance"), 0);
}

TEST_F(CaptureStandInImport, FilesThatCannotBeReadFail) {
  std::ofstream(dir_ / "notes.wav") << "these are not audio samples";
  std::filesystem::create_directory(dir_ / "folder.wav");
  // A missing file, a text file with an audio name, a folder and an empty path. One process takes
  // all four, so a failed import must leave it able to accept the next command.
  const std::filesystem::path kPaths[] = {dir_ / "missing.wav", dir_ / "notes.wav", dir_ / "folder.wav", ""};
  auto standin = start();
  ASSERT_TRUE(standin);
  for (const auto& path : kPaths) {
    standin->send(transcribe(path));
    const auto failed = standin->next("import_failed");
    ASSERT_TRUE(failed) << path;
    EXPECT_FALSE((*failed)["text"].get<std::string>().empty());
  }
  const auto names = standin->names_so_far();
  // Counted after the last failure, so it covers all four paths: a file that cannot be read must
  // fail before any progress is reported.
  EXPECT_EQ(std::count(names.begin(), names.end(), "import_progress"), 0);
}

TEST_F(CaptureStandInImport, CancelEndsTheImportWithoutATranscript) {
  // A scenario whose one line comes after a minute: the import is surely still running when cancelled.
  const auto wav = dir_ / "long.wav";
  write_wav(wav, kSampleRate);
  std::ofstream(wav.string() + ".scenario.jsonl")
      << R"({"after_ms": 60000, "event": {"event": "utterance", "id": "late", "index": 0, "text": "Scripted late line.", "source": "system", "speaker": "Speaker 1", "start_ms": 0, "end_ms": 1000}})"
      << "\n";
  // The test relies on the scenario's 60000 ms being waited out in real time; played faster, the
  // import could finish before the cancel arrives.
  auto standin = start({{"CORVALUNE_CAPTURE_SPEED", "1"}});
  ASSERT_TRUE(standin);
  standin->send(transcribe(wav));
  // Waiting for the first progress report makes sure the cancel meets an import that has begun.
  ASSERT_TRUE(standin->next("import_progress"));
  standin->send(R"({"command":"cancel_import"})");
  const auto done = standin->next("import_done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["cancelled"], true);

  // A new import may start at once; the cancelled one never reports again.
  write_wav(dir_ / "short.wav", kSampleRate);
  standin->send(transcribe(dir_ / "short.wav"));
  const auto next_done = standin->next("import_done");
  ASSERT_TRUE(next_done);
  EXPECT_EQ((*next_done)["cancelled"], false);
  const auto transcript_names = standin->names_so_far();
  // The count spans both imports. The single transcript belongs to short.wav, whose import is
  // known to be done, so the cancelled one sent none. It did not report a failure either: a cancel
  // ends in import_done.
  EXPECT_EQ(std::count(transcript_names.begin(), transcript_names.end(), "import_transcript"), 1);
  EXPECT_EQ(std::count(transcript_names.begin(), transcript_names.end(), "import_failed"), 0);
}

}  // namespace
}  // namespace corvalune::testing
