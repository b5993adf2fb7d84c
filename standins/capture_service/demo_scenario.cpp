// The built-in demo meeting: about 25 seconds of scripted lines from two sources and three speakers, in the
// same JSON-lines format as scenario files (README.md). Every text says that it is scripted.

#include "scenario.h"

namespace corvalune::capture_standin {

// The view points at a string literal, which lives as long as the program, so a caller may keep it
// without copying the text. The script holds seven utterance events for six spoken lines:
// demo-system-3 comes twice with the same id, index 2 and times, the second time with revised
// wording, so the id and not the arrival tells the lines apart. The number at the end of an id is
// one above the index, as in demo-microphone-5 with index 4; a line added in the middle shifts
// both for the lines after it.
std::string_view demo_scenario_text() {
  // The jsonl delimiter lets the text hold quotes and parentheses unescaped, such as those around
  // the word revised. The text begins right after the opening parenthesis, so its first line is
  // the # line and not a blank one. The after_ms waits and the start_ms and end_ms inside the
  // events are separate figures, and changing one does not move the other. Up to the first
  // utterance the waits add up to 300 + 900 + 1000 + 2000 = 4200, equal to its end_ms; over the
  // whole script they reach 23900, while the last utterance ends at 25000.
  return R"jsonl(# Built-in demo meeting of the capture stand-in.
{"after_ms":0,"event":{"event":"notice","text":"Playing the capture stand-in's demo meeting: nothing is recorded or transcribed."}}
{"after_ms":300,"event":{"event":"level","value":0.35,"source":"system"}}
{"after_ms":0,"event":{"event":"level","value":0.05,"source":"microphone"}}
{"after_ms":900,"event":{"event":"partial","text":"Scripted demo line 1: welcome to","source":"system"}}
{"after_ms":1000,"event":{"event":"level","value":0.4,"source":"system"}}
{"after_ms":2000,"event":{"event":"utterance","id":"demo-system-1","index":0,"text":"Scripted demo line 1: welcome to the stand-in meeting; nothing here was transcribed.","source":"system","speaker":"Speaker 1","start_ms":0,"end_ms":4200}}
{"after_ms":300,"event":{"event":"level","value":0.5,"source":"microphone"}}
{"after_ms":0,"event":{"event":"level","value":0.1,"source":"system"}}
{"after_ms":900,"event":{"event":"partial","text":"Scripted demo line 2: thanks,","source":"microphone"}}
{"after_ms":2100,"event":{"event":"utterance","id":"demo-microphone-2","index":1,"text":"Scripted demo line 2: thanks, today we walk through the release checklist.","source":"microphone","speaker":"Me","start_ms":4500,"end_ms":7800}}
{"after_ms":100,"event":{"event":"metrics","asr_ms":180.0,"final_queue_ms":40.0,"preview_first_token_ms":120.0,"final_throughput_xrt":6.5,"audio_backlog_ms":0.0,"rss_mb":96.0,"final_asr_worst_ms":240.0,"asr_budget_stops":0,"source":"system"}}
{"after_ms":300,"event":{"event":"level","value":0.45,"source":"system"}}
{"after_ms":0,"event":{"event":"level","value":0.05,"source":"microphone"}}
{"after_ms":1000,"event":{"event":"partial","text":"Scripted demo line 3: the build is","source":"system"}}
{"after_ms":3000,"event":{"event":"utterance","id":"demo-system-3","index":2,"text":"Scripted demo line 3: the build is green and the installer is signed.","source":"system","speaker":"Speaker 2","start_ms":8200,"end_ms":12600}}
{"after_ms":400,"event":{"event":"utterance","id":"demo-system-3","index":2,"text":"Scripted demo line 3 (revised): the build is green, and the installer is signed.","source":"system","speaker":"Speaker 2","start_ms":8200,"end_ms":12600}}
{"after_ms":600,"event":{"event":"partial","text":"Scripted demo line 4: documentation","source":"system"}}
{"after_ms":3400,"event":{"event":"utterance","id":"demo-system-4","index":3,"text":"Scripted demo line 4: the documentation still needs the new screenshots.","source":"system","speaker":"Speaker 1","start_ms":13000,"end_ms":17400}}
{"after_ms":300,"event":{"event":"level","value":0.55,"source":"microphone"}}
{"after_ms":0,"event":{"event":"level","value":0.05,"source":"system"}}
{"after_ms":1000,"event":{"event":"partial","text":"Scripted demo line 5: I will take","source":"microphone"}}
{"after_ms":2300,"event":{"event":"utterance","id":"demo-microphone-5","index":4,"text":"Scripted demo line 5: I will take the screenshots by Friday.","source":"microphone","speaker":"Me","start_ms":17800,"end_ms":21000}}
{"after_ms":100,"event":{"event":"metrics","asr_ms":175.0,"final_queue_ms":35.0,"preview_first_token_ms":110.0,"final_throughput_xrt":6.8,"audio_backlog_ms":0.0,"rss_mb":98.0,"final_asr_worst_ms":260.0,"asr_budget_stops":0,"source":"microphone"}}
{"after_ms":300,"event":{"event":"level","value":0.4,"source":"system"}}
{"after_ms":0,"event":{"event":"level","value":0.05,"source":"microphone"}}
{"after_ms":1000,"event":{"event":"partial","text":"Scripted demo line 6: great,","source":"system"}}
{"after_ms":2300,"event":{"event":"utterance","id":"demo-system-6","index":5,"text":"Scripted demo line 6: great, that closes the checklist for today.","source":"system","speaker":"Speaker 2","start_ms":21400,"end_ms":25000}}
{"after_ms":300,"event":{"event":"level","value":0.0,"source":"system"}}
{"after_ms":0,"event":{"event":"level","value":0.0,"source":"microphone"}}
)jsonl";
}

}  // namespace corvalune::capture_standin
