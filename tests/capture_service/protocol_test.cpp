// The stand-in through its real pipes: start-up, recording with the built-in demo and with scenario files,
// stop, voice profiles, devices, dictation, and input it must survive.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "standin_process/standin_process.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The contains() check must come first, because operator[] on a const Json has undefined behaviour
// for a missing key. An event without a state, or with one that is not a string, simply does not
// match.
bool has_state(const Json& event, std::string_view state) {
  return event.contains("state") && event["state"].is_string() && event["state"] == state;
}

// The state is captured by value because the returned predicate outlives this function's
// parameter.
std::function<bool(const Json&)> state_is(std::string state) {
  return [state](const Json& event) { return has_state(event, state); };
}

// Wall-clock time, since recording_started_at_ms is compared with it; steady_clock has no fixed
// epoch and would not be comparable.
std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Closing the input is what asks the process to end, so no command can be sent after this call.
// The ASSERT leaves only this helper, not the calling test; it also keeps an empty status from
// being read below.
void expect_exit_zero(StandIn& standin) {
  standin.close_input();
  const auto status = standin.wait_status();
  ASSERT_TRUE(status.has_value()) << "the stand-in did not end at the end of its input";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// The members and types of one utterance object.
void expect_utterance_members(const Json& row) {
  EXPECT_TRUE(row["id"].is_string()) << row;
  // The parser stores a literal such as 3 as unsigned and -1 as signed, so this rejects negative
  // indexes as well as fractions. The times below are held to the looser is_number_integer(),
  // which accepts both signs.
  EXPECT_TRUE(row["index"].is_number_unsigned()) << row;
  EXPECT_TRUE(row["text"].is_string()) << row;
  EXPECT_TRUE(row["source"].is_string()) << row;
  EXPECT_TRUE(row["speaker"].is_string()) << row;
  EXPECT_TRUE(row["start_ms"].is_number_integer()) << row;
  EXPECT_TRUE(row["end_ms"].is_number_integer()) << row;
  // Equal times are allowed, so an utterance may have no length. get() throws if a value is not a
  // number, which ends the test there.
  EXPECT_LE(row["start_ms"].get<std::int64_t>(), row["end_ms"].get<std::int64_t>()) << row;
}

// The output lines a scenario file's listen entries must produce, in order.
std::vector<std::string> expected_listen_lines(const std::string& path) {
  // A file that cannot be opened gives an empty list, which then differs from whatever was played.
  std::ifstream file(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) {
    // The empty check has to precede front(), which is undefined on an empty string.
    if (line.empty() || line.front() == '#') continue;
    // ordered_json keeps the members in the order the file has them. Plain Json sorts them by
    // name, so {"text":"a","id":"b"} would be dumped with id first and no longer match the played
    // line as text.
    const auto entry = nlohmann::ordered_json::parse(line);
    // An entry without "when" counts as a listen entry; one with any other value is left out.
    if (entry.value("when", "listen") != "listen") continue;
    // A raw entry is taken as it stands and need not be valid JSON. An event is written by dump()
    // without spaces, so the process must print it just as compactly to match.
    lines.push_back(entry.contains("raw") ? entry["raw"].get<std::string>() : entry["event"].dump());
  }
  return lines;
}

class CaptureStandIn : public ::testing::Test {
 protected:
  // Returns after the ready event, so tests that examine start-up events call StandIn::start
  // themselves. A value-returning function cannot use ASSERT, hence the EXPECTs: after a failure
  // the pointer may be null, and callers check it before use.
  std::unique_ptr<StandIn> start(std::map<std::string, std::string> environment = {}) {
    auto started = start_ready(dir_.path().string(), std::move(environment));
    EXPECT_TRUE(started.process) << "the stand-in could not be started";
    EXPECT_TRUE(started.ready) << "the stand-in never became ready";
    // The explicit move is needed because a member of a local is not moved implicitly on return,
    // and a unique_ptr cannot be copied.
    return std::move(started.process);
  }

  // A new folder for each test, as the fixture is built anew each time. Processes started one
  // after another within one test share it.
  TempDir dir_;
};

TEST_F(CaptureStandIn, StartUpReportsEveryEngineAndEndsReady) {
  // The model folders that exist, and the capture devices of an ALSA listing.
  std::filesystem::create_directories(dir_.path() / "models" / "language-model");
  std::filesystem::create_directories(dir_.path() / "models" / "final-transcription");
  std::ofstream(dir_.path() / "pcm") << "00-00: ALC257 Analog : ALC257 Analog : playback 1 : capture 1\n"
                                        "00-03: HDMI 0 : HDMI 0 : playback 1\n";
  // Started directly, because the start() helper would already have run past the events examined
  // below.
  auto standin = StandIn::start({{"CORVALUNE_DATA_DIR", dir_.path().string()},
                                 {"CORVALUNE_CAPTURE_PCM_LIST", (dir_.path() / "pcm").string()},
                                 {"CORVALUNE_CAPTURE_SPEED", "1000"},
                                 {"HF_ENDPOINT", "https://mirror.example.invalid"},
                                 {"HF_TOKEN", "hf_secret_value_never_logged"},
                                 {"CORVALUNE_DEBUG_AUDIO", "0"}});
  ASSERT_TRUE(standin);

  const auto loading = standin->next("state");
  ASSERT_TRUE(loading);
  EXPECT_TRUE(has_state(*loading, "loading"));
  EXPECT_TRUE((*loading)["progress"].is_number());

  const auto storage = standin->next("storage");
  ASSERT_TRUE(storage);
  // "models" is the parent folder, the others are the two created above. Comparing whole sets also
  // fails the test if a folder kind that was not created is reported.
  const std::set<std::string> kinds = {"models", "language-model", "final-transcription"};
  ASSERT_TRUE((*storage)["folders"].is_array());
  std::set<std::string> seen;
  for (const auto& folder : (*storage)["folders"]) {
    seen.insert(folder["kind"].get<std::string>());
    const std::string path = folder["path"].get<std::string>();
    // The trailing slash matters: without it a sibling such as /tmp/ab would pass as lying inside
    // /tmp/a.
    EXPECT_TRUE(path.starts_with(dir_.path().string() + "/")) << path;
  }
  EXPECT_EQ(seen, kinds);

  const auto pipeline = standin->next("pipeline");
  ASSERT_TRUE(pipeline);
  EXPECT_EQ((*pipeline)["active"], "nemotron-light");
  for (const char* member : {"provider", "requested", "fallback_reason"}) {
    EXPECT_TRUE((*pipeline)[member].is_string()) << member;
  }

  const auto devices = standin->next("audio_devices");
  ASSERT_TRUE(devices);
  int defaults = 0;
  for (const auto& device : (*devices)["devices"]) {
    EXPECT_TRUE(device["id"].is_string() && device["name"].is_string() && device["is_default"].is_boolean());
    defaults += device["is_default"].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(defaults, 1);
  // Two devices although the listing has just one line that can capture: "00-00" has "capture 1"
  // and becomes hw:0,0, while the HDMI line offers playback only and must not appear.
  ASSERT_EQ((*devices)["devices"].size(), 2u);
  EXPECT_EQ((*devices)["devices"][1]["id"], "hw:0,0");
  EXPECT_TRUE((*devices)["bypass_echo_cancellation"].is_boolean());

  EXPECT_TRUE(standin->next("diarization", state_is("ready")));
  const auto profiles = standin->next("speaker_profiles", state_is("ready"));
  ASSERT_TRUE(profiles);
  EXPECT_TRUE((*profiles)["profiles"].is_array());
  EXPECT_TRUE(standin->next("state", state_is("ready")));

  expect_exit_zero(*standin);
  // The log has to name the data folder and the model endpoint, yet must not contain the token's
  // value even though the process was given it.
  const std::string errors = standin->errors();
  EXPECT_NE(errors.find(dir_.path().string()), std::string::npos) << errors;
  EXPECT_NE(errors.find("https://mirror.example.invalid"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("hf_secret_value_never_logged"), std::string::npos) << errors;
}

TEST_F(CaptureStandIn, PipelineFollowsTheRequestedChoice) {
  const struct {
    const char* requested;  // nullptr: not set
    const char* active;
    // The event's wording differs from the variable's: "nemotron-light" is reported as
    // "lightweight". An unknown choice such as "fastest" is treated like an unset one, reported as
    // "automatic" and run as nemotron-light.
    const char* requested_member;
  } kCases[] = {
      {nullptr, "nemotron-light", "automatic"},
      {"full", "full", "full"},
      {"nemotron-light", "nemotron-light", "lightweight"},
      {"fastest", "nemotron-light", "automatic"},
  };
  for (const auto& item : kCases) {
    std::map<std::string, std::string> environment = {{"CORVALUNE_DATA_DIR", dir_.path().string()}};
    // For the unset case the key stays out of the map altogether; building a std::string from a
    // null pointer would be undefined.
    if (item.requested) environment["CORVALUNE_TRANSCRIPTION_PIPELINE"] = item.requested;
    auto standin = StandIn::start(environment);
    ASSERT_TRUE(standin);
    const auto pipeline = standin->next("pipeline");
    ASSERT_TRUE(pipeline) << (item.requested ? item.requested : "(unset)");
    EXPECT_EQ((*pipeline)["active"], item.active);
    EXPECT_EQ((*pipeline)["requested"], item.requested_member);
  }
}

TEST_F(CaptureStandIn, ListenPlaysTheDemoAndStopDeliversTheFinalTranscript) {
  auto standin = start();
  ASSERT_TRUE(standin);
  const auto before = unix_millis();
  standin->send(
      R"({"command":"listen","hotwords":["Corvalune"],"language_guide":["en"],"save_audio":false})");
  const auto listening = standin->next("state", state_is("listening"));
  ASSERT_TRUE(listening);
  ASSERT_TRUE((*listening)["recording_started_at_ms"].is_number_unsigned());
  const auto started = (*listening)["recording_started_at_ms"].get<std::int64_t>();
  // The start time must lie between sending the command and now, with one second of tolerance on
  // either side.
  EXPECT_GE(started, before - 1000);
  EXPECT_LE(started, unix_millis() + 1000);

  // The demo's utterances, last version per id, in the order the ids first appeared.
  std::vector<std::string> order;
  // The map sorts by id, so `order` separately keeps the sequence of first appearance. For events
  // a, b, a the order is a, b and latest["a"] is the third event.
  std::map<std::string, Json> latest;
  for (;;) {
    const auto utterance = standin->next("utterance");
    ASSERT_TRUE(utterance) << "the demo ended before its last line";
    expect_utterance_members(*utterance);
    EXPECT_NE((*utterance)["text"].get<std::string>().find("Scripted"), std::string::npos) << *utterance;
    const std::string id = (*utterance)["id"];
    // Has to run before the assignment below, which inserts the id and would make every id look
    // already seen.
    if (!latest.contains(id)) order.push_back(id);
    latest[id] = *utterance;
    // Leaves at the first event with this id, so the comparison with the final transcript relies
    // on that event already carrying its final text. If it never comes, the ASSERT above ends the
    // loop.
    if (id == "demo-system-6") break;
  }
  EXPECT_EQ(order.size(), 6u);

  // Sent after the last utterance, so the events kept in `latest` still say "Speaker 2"; the new
  // name is expected only in the final transcript.
  standin->send(R"({"command":"name_speaker","name":"Ada","request_id":41,"speaker":"Speaker 2"})");
  const auto named = standin->next("speaker_name_result");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)["request_id"], 41);
  EXPECT_EQ((*named)["state"], "saved");

  standin->send(R"({"command":"stop","request_id":7})");
  const auto progress = standin->next("stop_progress");
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["request_id"], 7);
  EXPECT_FALSE((*progress)["text"].get<std::string>().empty());

  const auto transcript = standin->next("transcript");
  ASSERT_TRUE(transcript);
  const auto& rows = (*transcript)["utterances"];
  // Fatal, because the loop indexes `order` by row and would run past its end if there were more
  // rows than ids.
  ASSERT_EQ(rows.size(), order.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    expect_utterance_members(rows[i]);
    EXPECT_EQ(rows[i]["id"], order[i]);
    EXPECT_EQ(rows[i]["text"], latest[order[i]]["text"]);
    const bool renamed = latest[order[i]]["speaker"] == "Speaker 2";
    // Json("Ada") gives both branches of the conditional the same type. Rows of other speakers
    // must keep the label from their last utterance event.
    EXPECT_EQ(rows[i]["speaker"], renamed ? Json("Ada") : latest[order[i]]["speaker"]) << rows[i];
  }
  EXPECT_EQ((*transcript)["speakers_pending"], false);
  EXPECT_EQ((*transcript)["partial_text"], "");
  EXPECT_TRUE((*transcript)["source"].is_string());
  EXPECT_TRUE((*transcript)["translation_revisable_from_ms"].is_number_integer());
  EXPECT_TRUE(standin->next("state", state_is("ready")));

  // Every stop_progress of this stop carries its request id, and all come before the transcript.
  const auto names = standin->names_so_far();
  // Kept as a distance from the beginning, so the search below covers only the names from the
  // transcript onwards and must find nothing.
  const auto transcript_at = std::find(names.begin(), names.end(), "transcript") - names.begin();
  EXPECT_EQ(std::find(names.begin() + transcript_at, names.end(), "stop_progress"), names.end());
  expect_exit_zero(*standin);
}

TEST_F(CaptureStandIn, ScenarioFileIsPlayedLineForLine) {
  const std::string scenario = scenario_folder() + "/standup.jsonl";
  auto standin = start({{"CORVALUNE_CAPTURE_SCENARIO", scenario}});
  ASSERT_TRUE(standin);
  standin->send(R"({"command":"listen","hotwords":[],"language_guide":[],"save_audio":false})");
  ASSERT_TRUE(standin->next("state", state_is("listening")));
  // The comparison below needs the whole listen part to have been played, so the test waits for
  // this closing notice before copying the lines.
  ASSERT_TRUE(standin->next(
      "notice", [](const Json& e) { return e["text"].get<std::string>().starts_with("Scripted"); }));

  const auto expected = expected_listen_lines(scenario);
  const auto lines = standin->lines();
  // Searches the raw text instead of parsing, since a scenario can play lines that are not JSON.
  // The pattern has no spaces and so depends on compact output.
  const auto listening = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(R"("state":"listening")") != std::string::npos;
  });
  // Fatal, because listening + 1 below would step past the end if nothing was found.
  ASSERT_NE(listening, lines.end());
  // Starts one line later, as the listening event comes from the process itself and is not among
  // the file's expected lines.
  const std::vector<std::string> played(listening + 1, lines.end());
  EXPECT_EQ(played, expected);

  standin->send(R"({"command":"stop","request_id":12})");
  // Two progress events are expected here: one the process sends by itself, then the one the
  // scenario scripts for the stop. Both must carry the id of this stop request, 12.
  const auto first = standin->next("stop_progress");
  const auto scripted = standin->next("stop_progress");
  ASSERT_TRUE(first && scripted);
  EXPECT_EQ((*first)["request_id"], 12);
  EXPECT_EQ((*scripted)["request_id"], 12);
  EXPECT_EQ((*scripted)["text"], "Scripted finish: labelling speakers");
  const auto transcript = standin->next("transcript");
  ASSERT_TRUE(transcript);
  EXPECT_EQ((*transcript)["speakers_pending"], true);
  EXPECT_EQ((*transcript)["utterances"][0]["speaker"], "Grace");
  EXPECT_TRUE(standin->next("state", state_is("ready")));
  expect_exit_zero(*standin);
}

TEST_F(CaptureStandIn, ScenarioControlsRefuseAndEndTheRecording) {
  {
    // Each case has its own block, so its process handle is gone before the next process starts in
    // the same data folder.
    auto standin = start({{"CORVALUNE_CAPTURE_SCENARIO", scenario_folder() + "/refused_listen.jsonl"}});
    ASSERT_TRUE(standin);
    standin->send(R"({"command":"listen","hotwords":[],"language_guide":[],"save_audio":false})");
    const auto rejected = standin->next("listen_rejected");
    ASSERT_TRUE(rejected);
    EXPECT_EQ((*rejected)["text"], "Scripted refusal: the microphone is in use by another application.");
    // Not recording, so a stop only reports the ready state.
    standin->send(R"({"command":"stop","request_id":1})");
    EXPECT_TRUE(standin->next("state", state_is("ready")));
    // Taken only after the ready event has come, so a progress event sent before it would be among
    // the names.
    const auto names = standin->names_so_far();
    EXPECT_EQ(std::count(names.begin(), names.end(), "stop_progress"), 0);
    const auto lines = standin->lines();
    // Looks for the bare word in any line, not just in state events: a refused recording must
    // never be announced as listening.
    EXPECT_EQ(
        std::find_if(lines.begin(), lines.end(),
                     [](const std::string& line) { return line.find("listening") != std::string::npos; }),
        lines.end());
    expect_exit_zero(*standin);
  }
  {
    auto standin = start({{"CORVALUNE_CAPTURE_SCENARIO", scenario_folder() + "/crash_mid_recording.jsonl"}});
    ASSERT_TRUE(standin);
    standin->send(R"({"command":"listen","hotwords":[],"language_guide":[],"save_audio":false})");
    EXPECT_TRUE(standin->next("utterance", [](const Json& e) { return e["id"] == "crash-2"; }));
    // The input is still open and no stop was sent, so the process must end by itself, with the
    // scenario's exit code 3. expect_exit_zero() would not fit here.
    const auto status = standin->wait_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << "wait status " << *status;
  }
  {
    // A missing scenario file does not prevent start-up. It shows only when a recording is
    // requested, as a rejection whose text names the file.
    auto standin = start({{"CORVALUNE_CAPTURE_SCENARIO", dir_.path().string() + "/missing.jsonl"}});
    ASSERT_TRUE(standin);
    standin->send(R"({"command":"listen","hotwords":[],"language_guide":[],"save_audio":false})");
    const auto rejected = standin->next("listen_rejected");
    ASSERT_TRUE(rejected);
    EXPECT_NE((*rejected)["text"].get<std::string>().find("missing.jsonl"), std::string::npos);
    expect_exit_zero(*standin);
  }
}

TEST_F(CaptureStandIn, StopWhileNotRecordingReportsReady) {
  auto standin = start();
  ASSERT_TRUE(standin);
  standin->send(R"({"command":"stop","request_id":3})");
  EXPECT_TRUE(standin->next("state", state_is("ready")));
  // With no recording there is nothing to finish, so the ready state must come without any
  // progress or transcript before it.
  const auto names = standin->names_so_far();
  EXPECT_EQ(std::count(names.begin(), names.end(), "stop_progress"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "transcript"), 0);
  expect_exit_zero(*standin);
}

TEST_F(CaptureStandIn, VoiceProfilesAnswerEachRequestById) {
  auto standin = start();
  ASSERT_TRUE(standin);
  standin->send(R"({"command":"name_speaker","name":"Grace","request_id":5,"speaker":"Speaker 1"})");
  // A name of blanks still gets an answer under its own request id, so a caller waiting for
  // request 6 is not left hanging, but it must not be saved.
  standin->send(R"({"command":"name_speaker","name":"  ","request_id":6,"speaker":"Speaker 2"})");
  const auto first = standin->next("speaker_name_result");
  const auto second = standin->next("speaker_name_result");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["request_id"], 5);
  EXPECT_EQ((*first)["state"], "saved");
  EXPECT_EQ((*second)["request_id"], 6);
  EXPECT_NE((*second)["state"], "saved");
  EXPECT_TRUE((*second)["text"].is_string());

  standin->send(R"({"command":"enroll_speaker","name":"Hedy"})");
  EXPECT_TRUE(standin->next("speaker_profiles", state_is("enrolling")));
  const auto enrolled = standin->next("speaker_profiles", state_is("ready"));
  ASSERT_TRUE(enrolled);
  // Grace was saved by naming a speaker in request 5, Hedy by enrolment, and the blank name of
  // request 6 left no entry. Json arrays compare in order, so the sequence counts too.
  EXPECT_EQ((*enrolled)["profiles"], Json::array({"Grace", "Hedy"}));

  standin->send(R"({"command":"delete_speaker_profile","name":"Grace"})");
  const auto deleted = standin->next("speaker_profiles");
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["profiles"], Json::array({"Hedy"}));
  expect_exit_zero(*standin);
}

TEST_F(CaptureStandIn, CancelledEnrolmentSavesNoProfile) {
  // At normal speed enrolment takes eight seconds, long enough to cancel it surely.
  auto standin = start({{"CORVALUNE_CAPTURE_SPEED", "1"}});
  ASSERT_TRUE(standin);
  standin->send(R"({"command":"enroll_speaker","name":"Hedy"})");
  ASSERT_TRUE(standin->next("speaker_profiles", state_is("enrolling")));
  standin->send(R"({"command":"cancel_speaker_enrollment"})");
  // No predicate here: the very next profile event must be the one that ends the enrolment, and a
  // second "enrolling" would fail the check below.
  const auto cancelled = standin->next("speaker_profiles");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(has_state(*cancelled, "ready"));
  // Json::array() is an empty list, which is not equal to null, so the member must be present as
  // an array even with no profiles.
  EXPECT_EQ((*cancelled)["profiles"], Json::array());
  expect_exit_zero(*standin);
}

TEST_F(CaptureStandIn, AudioDeviceChoiceIsReported) {
  auto standin = start();
  ASSERT_TRUE(standin);
  standin->send(
      R"({"bypass_echo_cancellation":true,"command":"set_audio_devices","microphone_device_id":"stand-in-headset"})");
  standin->send(R"({"command":"audio_devices"})");
  // Setting the devices is answered with a report of its own and the query with another, so two
  // are read. Both must show the new choice.
  for (int i = 0; i < 2; ++i) {
    const auto devices = standin->next("audio_devices");
    ASSERT_TRUE(devices);
    EXPECT_EQ((*devices)["device_id"], "stand-in-headset");
    EXPECT_EQ((*devices)["bypass_echo_cancellation"], true);
  }
  // A null id withdraws the choice: the next report must have device_id null rather than the
  // earlier headset.
  standin->send(
      R"({"bypass_echo_cancellation":false,"command":"set_audio_devices","microphone_device_id":null})");
  const auto reset = standin->next("audio_devices");
  ASSERT_TRUE(reset);
  EXPECT_TRUE((*reset)["device_id"].is_null());
  EXPECT_EQ((*reset)["bypass_echo_cancellation"], false);
  expect_exit_zero(*standin);
}

TEST_F(CaptureStandIn, DictationRunsThroughItsStates) {
  auto standin = start();
  ASSERT_TRUE(standin);
  standin->send(R"({"command":"dictate_start","language":"en"})");
  EXPECT_TRUE(standin->next("dictation", state_is("listening")));
  standin->send(R"({"command":"dictate_stop"})");
  EXPECT_TRUE(standin->next("dictation", state_is("decoding")));
  // Matching on the state passes over dictation events in other states, such as previews. The
  // final text arrives with the ready state.
  const auto ready = standin->next("dictation", state_is("ready"));
  ASSERT_TRUE(ready);
  EXPECT_NE((*ready)["text"].get<std::string>().find("Scripted"), std::string::npos);

  // Nothing to stop or cancel: the application's session is ended all the same.
  standin->send(R"({"command":"dictate_cancel"})");
  // The dictation has already ended, yet the cancel must still be answered with "cancelled".
  EXPECT_TRUE(standin->next("dictation", state_is("cancelled")));
  expect_exit_zero(*standin);
}

// The scripted speaker's preview is said in the language the dictation starts in (the window's).
TEST_F(CaptureStandIn, TheScriptedPreviewSpeaksTheDictationLanguage) {
  for (const auto& [language, said] : {std::pair{"en", "Scripted dictation preview"}, std::pair{"zh", "脚本听写预览"}}) {
    auto standin = start();
    ASSERT_TRUE(standin);
    standin->send(std::string(R"({"command":"dictate_start","language":")") + language + R"("})");
    EXPECT_TRUE(standin->next("dictation", state_is("listening")));
    // The preview arrives while the dictation is still listening; no dictate_stop is needed to
    // bring it out.
    const auto preview = standin->next("dictation", state_is("preview"));
    ASSERT_TRUE(preview) << language;
    EXPECT_EQ((*preview)["text"], said);
    standin->send(R"({"command":"dictate_cancel"})");
    EXPECT_TRUE(standin->next("dictation", state_is("cancelled")));
    expect_exit_zero(*standin);
  }
}

TEST_F(CaptureStandIn, AScenarioScriptsTheDictationPreviewsAndItsFinalText) {
  auto standin = start({{"CORVALUNE_CAPTURE_SCENARIO", scenario_folder() + "/dictation.jsonl"}});
  ASSERT_TRUE(standin);
  standin->send(R"({"command":"dictate_start","language":"de"})");
  EXPECT_TRUE(standin->next("dictation", state_is("listening")));
  // Waits for the second preview before stopping, so that both have been sent when the events are
  // counted at the end. value() supplies "" for an event without text, which the const operator[]
  // could not do.
  const auto second = standin->next("dictation", [](const Json& e) {
    return e.value("text", "") == "Scripted dictation, second";
  });
  ASSERT_TRUE(second);
  standin->send(R"({"command":"dictate_stop"})");
  EXPECT_TRUE(standin->next("dictation", state_is("decoding")));
  const auto ready = standin->next("dictation", state_is("ready"));
  ASSERT_TRUE(ready);
  // The text is the scenario's own, although the dictation was started in "de".
  EXPECT_EQ((*ready)["text"], "Scripted dictation, second preview made final.");
  // The scenario's dictation entries are not played while listening to a meeting.
  standin->send(R"({"command":"listen","hotwords":[],"language_guide":[],"save_audio":false})");
  ASSERT_TRUE(standin->next("state", state_is("listening")));
  standin->send(R"({"command":"stop","request_id":"r-1"})");
  // The count below is taken after the whole recording has finished, so a dictation entry wrongly
  // played during it would raise the total above 5.
  ASSERT_TRUE(standin->next("transcript"));
  const auto names = standin->names_so_far();
  EXPECT_EQ(std::count(names.begin(), names.end(), "dictation"), 5);  // listening, 2 previews, decoding, ready
  expect_exit_zero(*standin);
}

TEST_F(CaptureStandIn, BadCommandLinesAreSurvived) {
  auto standin = start();
  ASSERT_TRUE(standin);
  // Covers broken JSON, valid JSON that is no object, missing or unknown commands, members of the
  // wrong type, a repeated key, bytes that are not UTF-8, and blank lines. The 3 MiB of "[" means
  // 3,145,728 open arrays: a parser that recurses once per level would exhaust its stack.
  const std::string kBad[] = {
      "plain words",
      "{\"command\":\"listen\"",
      "[\"listen\"]",
      "42",
      "{}",
      "{\"command\":7}",
      "{\"command\":\"no_such_command\"}",
      "{\"command\":\"stop\",\"request_id\":-1,\"request_id\":2}",
      "{\"command\":\"name_speaker\",\"request_id\":\"9\",\"speaker\":[],\"name\":{}}",
      "{\"command\":\"transcribe_file\",\"path\":12}",
      "{\"command\":\"embed\",\"id\":\"e\",\"token_ids\":[[1,-2]]}",
      "{\"command\":\"llm_generate\",\"id\":\"q\",\"stream\":\"yes\",\"user\":3}",
      "{\"command\":\"set_audio_devices\",\"microphone_device_id\":5,\"bypass_echo_cancellation\":\"no\"}",
      "{\"command\":\"dictate_start\",\"language\":\"\\u0000\"}",
      "{\"command\":\"notice\",\"text\":\"\xFF\xFE\"}",
      std::string(3 * 1024 * 1024, '['),
      "   ",
      "\r",
  };
  for (const auto& line : kBad) standin->send(line);
  // A valid command after all the bad ones: its answer shows that the process is alive and still
  // reading its input.
  standin->send(R"({"command":"audio_devices"})");
  const auto devices = standin->next("audio_devices");
  ASSERT_TRUE(devices);
  // Still false, so the earlier set_audio_devices line with "no" in place of a boolean did not
  // switch the bypass on.
  EXPECT_EQ((*devices)["bypass_echo_cancellation"], false);
  // The application shows error events to the user; bad input never produces one.
  const auto names = standin->names_so_far();
  EXPECT_EQ(std::count(names.begin(), names.end(), "error"), 0);
  expect_exit_zero(*standin);
}

}  // namespace
}  // namespace corvalune::testing
