// The check of host sentences without a Chinese entry, over the shipped tree and over a fixture that
// holds one of each way a text is sent, or is not.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { isFormattedSentence, isPageSentence, missingSentences } from './host_sentence_check.mjs';

test('every host sentence a page can show has its zh-CN entry', () => {
  assert.deepEqual(missingSentences(), []);
});

function fixture(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-host-sentences-'));
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
  }
  return dir;
}

test('a fixture reports the sentences sent to a page and only those', (t) => {
  const dir = fixture({
    'src/feature/texts.h': `
inline constexpr std::string_view kFromTable = "The table's sentence is sent.";
inline constexpr std::string_view kNeverSent = "Nobody sends this sentence.";
inline constexpr std::string_view kTranslated = "Already translated.";
inline constexpr std::string_view kPrompt = "Answer the question in one word.";
inline constexpr std::string_view kFromOutcome = "An outcome's sentence.";
inline constexpr std::string_view kBranchReason = "A branch's reason.";
inline constexpr std::string_view kRunDetail = "A run's detail.";`,
    'src/feature/commands.cpp': `#include "feature/texts.h"
Result<void> a() { return fail("A literal failure."); }
Result<void> b() { return fail(std::string(texts::kFromTable)); }
Result<void> c() { return fail(std::string(kTranslated)); }
Result<void> d() { return fail(fmt::format("Could not read {}.", name)); }
Result<void, WaitError> d2() { return fail(WaitError{fmt::format("{} authorization timed out. Try again.", brand)}); }
Result<void> d3() { return fail(kind, fmt::format("{} refused the sign-in: {}", brand, why)); }
Result<void> d4() { return fail(fmt::format("read {}: {}", path, error)); }
Result<void> d5() { return fail(base::sentence("Could not open {0}.", name)); }
Result<void> e() { return fail(std::string("Open the file: ") + error); }
Result<void> f() { return fail("sqlite step failed"); }
command::CommandError g() { return command::CommandError("bad_code", "A coded refusal."); }
void h(State& state) { state.status = "A state line."; state.label = "No end mark"; }
auto i = base::sentence("A sentence without values."); auto j = base::sentence("Has {0} values.", 2);
// return fail("A commented-out failure.");
std::string k() { return ask_model(kPrompt); }
Result<void, SyncError> l() { return fail(SyncError{SyncCode::busy, "A typed failure."}); }
ModelOutcome m() { return ModelOutcome::unavailable(std::string(texts::kFromOutcome)); }
void n(Reply* reply) { reply->reject("A shell refusal."); }
Status o() { return runtime_status(model, State::missing, "A status its maker words."); }
std::string explain(Code code) {
  switch (code) { case Code::busy: return "A function's fixed answer."; }
  return "Its last answer.";
}
std::string words_nobody_sends() { return "Nobody fails with this answer."; }
Result<void> p(Code code) { return fail(explain(code)); }
constexpr auto kAsked = R"(Call its answer kind status ("Is this a question?") and fail ("Nor this.").)";
// A formatted sentence reaches the call through a function that formats it, a variable, or the template
// of a sentence; one formatted and only logged is not sent.
std::string malformed(const Spec& spec) { return fmt::format("{} returned a malformed record.", spec.name); }
std::string logged_only(const Spec& spec) { return fmt::format("{} was only logged.", spec.name); }
Result<void> q(const Spec& spec) { log(logged_only(spec)); return fail(malformed(spec)); }
Result<void, TokenError> r(std::string_view brand, std::string_view context, std::string detail) {
  const std::string unreadable = fmt::format("{} returned an unreadable reply.", brand);
  const std::string kept = fmt::format("{} kept this to itself.", brand);
  fmt::print(stderr, "{}", kept);
  if (detail.empty()) return fail(unreadable);
  return fail(TokenRefusal::refused, fmt::format("{} did not {}: {}", brand, context, detail));
}
void s(State& state, std::string_view name) { state.status_sentence = base::Sentence{fmt::format("{} is not connected.", name), {}}; }
void u(Branch& branch) { branch.status_reason = std::string(kBranchReason); }
Result<void> v(RunContext& run) { return set_run_state(run, RunState::failed, kRunDetail, std::nullopt); }`,
    'src/other/unrelated.cpp': 'Result<void> x() { return fail(std::string(kNeverSent)); }',
    'src/mcp/dispatch.cpp': `auto y = std::unexpected(ApplicationError::make(codes::kDenied, "For an assistant only."));
auto z = std::unexpected(rate_error(texts::kTooQuickly));`,
    'frontend/locales/zh-CN.js': `(function () { window.CorvaluneApp.i18n.addLocale('zh-CN', {
      strings: { 'Already translated.': '已翻译。', 'Could not read {}.': '无法读取 {}。' },
      templates: { 'Has {0} values.': '有 {0} 个值。', 'Could not open {0}.': '无法打开 {0}。' } }); })();`,
  });
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const missing = missingSentences({
    table: path.join(dir, 'frontend', 'locales', 'zh-CN.js'),
    roots: [path.join(dir, 'src')],
  });
  // A formatted sentence is listed even with an entry: the page is sent its filled English, never the template.
  assert.deepEqual(missing.filter(({ formatted }) => formatted).map(({ text }) => text).sort(), [
    'Could not read {}.',
    '{} authorization timed out. Try again.',
    '{} did not {}: {}',
    '{} is not connected.',
    '{} refused the sign-in: {}',
    '{} returned a malformed record.',
    '{} returned an unreadable reply.',
  ]);
  assert.deepEqual(missing.filter(({ formatted }) => !formatted).map(({ text }) => text).sort(), [
    "A branch's reason.",
    'A coded refusal.',
    "A function's fixed answer.",
    'A literal failure.',
    "A run's detail.",
    'A sentence without values.',
    'A shell refusal.',
    'A state line.',
    'A status its maker words.',
    'A typed failure.',
    "An outcome's sentence.",
    'Its last answer.',
    "The table's sentence is sent.",
  ]);
  assert.match(missing.find(({ text }) => text === "The table's sentence is sent.").where, /feature\/texts\.h$/);
});

test('the form of a sentence a person reads', () => {
  const cases = [
    ['Dictation is switched off in Settings.', true],
    ['Finalizing transcript…', true],
    ['Join now and start listening?', true],
    ['SearchCore returned a null chunk ID', false],
    ['no such table: sessions', false],
    ['Open Ollama: ', false],
    ['Could not read {}.', false],
    ['Ready.', false],
  ];
  for (const [text, counts] of cases) assert.equal(isPageSentence(text), counts, text);
});

test('the form of a format string that fills into a sentence', () => {
  const cases = [
    ['{} authorization was cancelled.', true],
    ["{}'s sign-in server is not a URL.", true],
    ['Saving the transcript failed: {}', true],
    ['Recording {} no longer exists.', true],
    ['{} did not {}: {}', true],
    ['{}: {}', false],
    ['{}: decode response: {}', false],
    ['read {}: {}', false],
    ['{} {}: {}', false],
    ['Could not read the file.', false],
    ['http://127.0.0.1:{}{}', false],
  ];
  for (const [text, counts] of cases) assert.equal(isFormattedSentence(text), counts, text);
});
