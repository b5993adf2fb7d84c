// The locale check over the shipped frontend, and over a small fixture that holds one of each fault it
// must report.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { checkLocales, cppStringLiterals, hostTablePairs } from './locale_check.mjs';

test('the shipped table covers the translated pages exactly', () => {
  assert.deepEqual(checkLocales(), []);
});

function fixture(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvalune-locale-'));
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
  }
  return dir;
}

test('a fixture with one of each fault gets one report for each', (t) => {
  const dir = fixture({
    'frontend/index.html': `<!doctype html><html><head><title>Home</title>
<style nonce="x">html[lang="zh-CN"] .x::after { content: "打开"; } .x::after { content: "Open"; }</style></head>
<body><p>
  Known   text</p><button title="Tooltip" aria-label="Close">×</button><p>Missing words</p>
<!-- <p>Commented out</p> --><textarea>Typed</textarea><p>42 · ‹</p>
<script src="i18n.js"></script><script src="feature.js"></script>
<script>t('Script text'); reportCommandError("Quoted \\"action\\"", e); t(\`Template \${x}\`); t(name);</script>
</body></html>`,
    'frontend/other.html': '<p>Never translated</p>',
    'frontend/feature.js': "commandError('Feature action');",
    'frontend/locales/zh-CN.js': `(function () { window.CorvaluneApp.i18n.addLocale('zh-CN', { strings: {
      'Home': '主页', 'Known text': '已知文本', 'Tooltip': '提示', 'Close': '关闭', 'Script text': '脚本文本',
      'Quoted "action"': '引号', 'Feature action': '功能', 'Open': '开',
      'Stale entry': '过期', 'Written by the host.': '主机', 'Starts in {minutes} minutes': '{mins} 分钟后开始',
      'Empty': '' },
      templates: { 'Sent {0} times.': '已发送 {1} 次。', 'Never sent {0}.': '从未 {0}' },
      patterns: [['^Bad (.+) and (.+)$', '坏 $1'], ['^Broken (', 'x'], ['^Fine (\\\\d+)$', '好 $1']] }); })();`,
    'src/app.cpp': `// "Stale entry" in a comment does not count
const char c = '"'; auto s = fail("Written by the host."); auto r = R"x(Starts in {minutes} minutes)x";
auto n = base::sentence("Sent {0} times.", 3); auto m = base::sentence(
    "Not translated " "{0}.", x);
// base::sentence("Commented out {0}.", x)`,
    'src/host_text.cpp': '{"Close", "关掉"},\n{"Not in the table", "无"},',
  });
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const problems = checkLocales({
    frontend: path.join(dir, 'frontend'),
    sources: path.join(dir, 'src'),
    standins: path.join(dir, 'standins'),
    hostTable: path.join(dir, 'src', 'host_text.cpp'),
  });
  assert.deepEqual(problems.sort(), [
    'index.html: t() with a template literal cannot be checked; use "{name}" placeholders',
    'empty translation: "Empty"',
    'missing: "Missing words" (index.html)',
    'missing template: "Not translated {0}." (app.cpp)',
    'placeholders differ: "Sent {0} times." → "已发送 {1} 次。"',
    'unused template: "Never sent {0}."',
    'the table has patterns: translate a host text by its sentence or its exact entry',
    'placeholders differ: "Starts in {minutes} minutes" → "{mins} 分钟后开始"',
    'style label "Open" has no html[lang="zh-CN"] rule showing "开"',
    'the application says "Close" → "关掉", the table "关闭"',
    'unused: "Empty"',
    'unused: "Stale entry"',
    'unused: "Starts in {minutes} minutes"',
  ].sort());
});

test('C++ literals: adjacent pieces join, comments, characters and raw strings are skipped', () => {
  const source = 'a("One " "sentence."); // "not this"\n/* "nor this" */ b(\'"\', "Two\\"quoted\\""); c(R"(raw)");';
  assert.deepEqual(cppStringLiterals(source), ['One sentence.', 'Two"quoted"']);
  assert.deepEqual(hostTablePairs('{"Long "\n "text", "长" "文本"},'), [['Long text', '长文本']]);
});
