// The interface language runtime with the shipped Simplified Chinese table.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { loadScripts, memoryStorage } from './load.mjs';

function runtime({ search = '', href, storage = memoryStorage(), languages = [], language = '' } = {}) {
  const context = loadScripts(['app.js', 'i18n.js', 'locales/zh-CN.js'], {
    location: { search, href: href ?? `http://127.0.0.1:4000/w/1/index.html${search}` },
    localStorage: storage,
    navigator: { languages, language },
  });
  return context.CorvaluneApp.i18n;
}

describe('resolve', () => {
  const cases = [
    ['zh-CN', ['en-US'], 'zh-CN'],
    ['en', ['zh-CN'], 'en'],
    ['system', ['zh-TW', 'en-US'], 'zh-CN'],
    ['system', ['en-GB', 'zh-CN'], 'en'],
    ['system', ['de-DE'], 'en'],
    ['system', [], 'en'],
    ['system', ['de-DE', 'ZH'], 'zh-CN'],
    ['klingon', ['zh-CN'], 'zh-CN'],
    [undefined, ['fr-FR', 'en'], 'en'],
  ];
  for (const [preference, languages, expected] of cases) {
    test(`${preference} with ${JSON.stringify(languages)} is ${expected}`, () => {
      assert.equal(runtime().resolve(preference, languages), expected);
    });
  }
});

test('English: t interpolates, host text passes through, no date locale', () => {
  const i18n = runtime();
  assert.equal(i18n.setLocale('en'), 'en');
  assert.equal(i18n.t('Starts in {minutes} minutes', { minutes: 5 }), 'Starts in 5 minutes');
  assert.equal(i18n.t('{a} and {b}', { a: 1 }), '1 and {b}');
  assert.equal(i18n.t('{a} and {a}', { a: '{b}', b: 2 }), '{b} and {b}', 'values are not substituted again');
  assert.equal(i18n.t('Close'), 'Close');
  assert.equal(i18n.translateHostText('Ready'), 'Ready');
  assert.equal(i18n.translateHostText('Preparing transcription · 42%'), 'Preparing transcription · 42%');
  assert.equal(i18n.dateLocale(), undefined);
});

test('an unsupported locale falls back to English', () => {
  const i18n = runtime();
  i18n.setLocale('zh-CN');
  assert.equal(i18n.setLocale('fr'), 'en');
  assert.equal(i18n.currentLocale(), 'en');
  assert.equal(i18n.t('Close'), 'Close');
});

describe('Simplified Chinese', () => {
  const i18n = runtime();
  i18n.setLocale('zh-CN');

  test('t translates keys, keeps unknown lines and fills placeholders', () => {
    assert.equal(i18n.t('Close'), '关闭');
    assert.equal(i18n.t('A line nobody translated'), 'A line nobody translated');
    assert.equal(i18n.t('{action} failed · {detail}', { action: i18n.t('Appearance'), detail: 'x' }), '外观失败 · x');
    assert.equal(i18n.t('constructor'), 'constructor', 'object members are not keys');
    assert.equal(i18n.dateLocale(), 'zh-CN');
  });

  test('host text without its sentence: by its exact entry, else as written, never by reading the English', () => {
    const cases = [
      ['This Corvalune command is not available in this build yet.', '此版本尚未提供该 Corvalune 命令。'],
      ['Transcript storage is unavailable: disk I/O error', 'Transcript storage is unavailable: disk I/O error'],
      ['Voice profile saved for Ana', 'Voice profile saved for Ana'],
      ['SearchCore returned a null chunk ID', 'SearchCore returned a null chunk ID'],
      ['Preparing transcription · soon%', 'Preparing transcription · soon%'],
    ];
    for (const [english, shown] of cases) assert.equal(i18n.translateHostText(english), shown, english);
    assert.equal(i18n.translateHostText(null), null);
    assert.equal(i18n.translateHostText(undefined), undefined);
  });
});

describe('host sentences', () => {
  const i18n = runtime();
  // A value that is a sentence of its own (a reason the host worded) fills its place with its English.
  const fill = (key, args) => key.replace(/\{(\d)\}/g, (whole, index) => {
    const value = args[Number(index)];
    return typeof value === 'object' ? fill(value.key, value.args) : value;
  });
  // The sentence beside the English, as the host sends it, and what it reads as in Chinese: the same
  // Chinese as when these sentences were read by patterns over the English.
  const cases = [
    ['Opening {0} · starting transcription', ['Weekly sync'], '正在打开 Weekly sync · 正在开始转写'],
    ['A template name is at most {0} characters.', ['80'], '模板名称最多 80 个字符。'],
    ['A template needs at least {0} sections.', ['2'], '模板至少需要 2 个章节。'],
    ['Say what belongs under {0}.', ['Decisions'], '请说明“决定”下应包含的内容。'],
    ['The heading {0} is used twice.', ['Risks'], '标题“Risks”被使用了两次。'],
    ['Preparing transcription · {0}%', ['42'], '正在准备转写 · 42%'],
    ['Preparing transcription (capture stand-in) · {0}%', ['40'], '正在准备转写（捕获替身）· 40%'],
    ['Listening (capture stand-in: {0})', ['built-in demo meeting'], '正在聆听（捕获替身：内置演示会议）'],
    ['Capture service stopped — restarting ({0}/{1})…', ['1', '3'], '采集服务已停止 — 正在重启（1/3）…'],
    ['Now recording {0}.', ['Northwind Atlas'], '正在录制 Northwind Atlas。'],
    ['Local translation paused: {0}', ['model busy'], '本地翻译已暂停：model busy'],
    ['The phone link could not start: {0}', ['port in use'], '手机连接无法启动：port in use'],
    ['Saving the transcript failed: {0}', ['database or disk is full'], '保存转写失败：database or disk is full'],
    ['The prepared action is not a valid draft: {0}', ['missing field `text`'], '准备好的操作不是有效的草稿：missing field `text`'],
    ['Calendar check failed: {0}', [{ key: 'Google Calendar returned HTTP {0}.', args: ['503'] }],
      '日历检查失败：Google 日历返回了 HTTP 503。'],
    ['Calendar check failed: {0}', [{ key: 'Outlook Calendar returned HTTP {0}.', args: ['429 Too Many Requests'] }],
      '日历检查失败：Outlook 日历返回了 HTTP 429 Too Many Requests。'],
    ['Calendar check failed: {0}', [{ key: 'A reason nobody translated {0}.', args: ['x'] }],
      '日历检查失败：A reason nobody translated x.'],
    ['Google account identity returned HTTP {0}.', ['500'], 'Google 账户身份返回了 HTTP 500。'],
    ['{0} disconnected · {1}', ['Google Calendar', 'revoked'], 'Google 日历已断开连接 · revoked'],
    ['{0} disconnected · {1}', ['Calendar on this computer', 'access removed'], '这台电脑上的日历已断开连接 · access removed'],
    ['Disconnecting {0}…', ['Google Calendar'], '正在断开 Google 日历…'],
    ['Online meeting at {0} · waiting for you', ['10:00'], '10:00 的在线会议 · 正在等你'],
    ['open notification settings: {0}', ['no settings program is installed'], '无法打开通知设置：没有安装设置程序'],
    ['Privacy settings could not be opened: {0}', ['no settings program is installed'], '无法打开隐私设置：没有安装设置程序'],
    ['{0} sign-in is already open in your browser.', ['Otter'], 'Otter 登录页面已在你的浏览器中打开。'],
    ['{0} sign-in was cancelled.', ['Granola'], 'Granola 登录已取消。'],
    ['{0} did not say how to sign in.', ['Otter'], 'Otter 未说明如何登录。'],
    ['{0} asked Corvalune to slow down; the rest will follow.', ['Fireflies'], 'Fireflies 要求 Corvalune 放慢速度；其余内容稍后送达。'],
    ['{0} sync stopped because Corvalune is closing.', ['Otter'], '由于 Corvalune 正在关闭，Otter 同步已停止。'],
    ['{0} sign-in has expired. Connect {0} again.', ['Granola'], 'Granola 登录已过期。请重新连接 Granola。'],
    ['{0} no longer accepts the sign-in. Connect {0} again.', ['Otter'], 'Otter 不再接受此登录。请重新连接 Otter。'],
    ['{0} offered no meeting list.', ['Granola'], 'Granola 未提供会议列表。'],
    ['{0} offered no transcript tool.', ['Granola'], 'Granola 未提供转写工具。'],
    ['{0} refused the meeting list: {1}', ['Otter', 'forbidden'], 'Otter 拒绝提供会议列表：forbidden'],
    ['{0} is incomplete or damaged. Choose Repair model to ask Ollama to restore its files. {1}', ['gemma3', 'Blob missing.'],
      'gemma3 不完整或已损坏。请选择“修复模型”，让 Ollama 恢复其文件。Blob missing.'],
    ['Ollama could not repair {0} automatically. Remove that model in Ollama, then set it up again.', ['gemma3'],
      'Ollama 无法自动修复 gemma3。请在 Ollama 中移除该模型，然后重新设置。'],
    ['Voice profile saved for {0}', ['Ana $1'], '已为 Ana $1 保存声纹档案'],
    ['Could not delete voice profile: {0}', ['busy'], '无法删除声纹档案：busy'],
    ['Transcript storage is unavailable: {0}', ['disk I/O error'], '转写存储不可用：disk I/O error'],
    ['The capture service exited with {0}.', ['exit status: 9'], '采集服务已退出：exit status: 9。'],
    ['Reading attached files: section {0} of {1}', ['2', '5'], '正在阅读附加文件：第 2 段，共 5 段'],
    ['This file was already imported as “{0}”.', ['Northwind Atlas'], '此文件已作为“Northwind Atlas”导入。'],
    ['Saving the imported transcript failed: {0}', ['full'], '保存导入的转写失败：full'],
    ['workflow analysis model: {0}', ['Unavailable("no model")'], '工作流分析模型：Unavailable("no model")'],
    // A reason that is a fixed host sentence reads by its own entry.
    ['The workflow could not check this meeting because no local model answered: {0} Choose a model in Settings › Local AI, then run the workflow again.',
      ['Local AI is off. Choose Built-in or Ollama in Settings to use Discover, summaries, translation, and Live Assistance.'],
      '工作流无法检查此会议，因为没有本地模型应答：本地 AI 已关闭。请在设置中选择“内置”或 Ollama，以使用探索、摘要、翻译和实时辅助。'
        + ' 请在“设置 › 本地 AI”中选择模型，然后重新运行工作流。'],
    // Refusals before a command runs, the reason a sentence of its own.
    ['invalid args `{0}` for command `{1}`: {2}',
      ['name', 'start_speaker_enrollment', { key: 'command {0} missing required key {1}', args: ['start_speaker_enrollment', 'name'] }],
      '命令 `start_speaker_enrollment` 的参数 `name` 无效：命令 start_speaker_enrollment 缺少必需的键 name'],
    ['invalid args `{0}` for command `{1}`: {2}',
      ['enabled', 'set_open_at_login', { key: 'invalid type: {0}, expected {1}', args: ['string "x"', 'a boolean'] }],
      '命令 `set_open_at_login` 的参数 `enabled` 无效：类型无效：string "x"，应为 a boolean'],
    ['invalid args `{0}` for command `{1}`: {2}', ['source', 'sync_connected_source', 'unknown source `x`'],
      '命令 `sync_connected_source` 的参数 `source` 无效：unknown source `x`'],
    ['Command {0} not allowed by ACL', ['list_sessions'], '访问控制不允许命令 list_sessions'],
  ];

  test('English shows the text as sent, sentence or not', () => {
    i18n.setLocale('en');
    for (const [key, args] of cases) assert.equal(i18n.translateHostText(fill(key, args), { key, args }), fill(key, args));
  });

  test('Chinese: by the template, each value translated as host text', () => {
    i18n.setLocale('zh-CN');
    for (const [key, args, chinese] of cases) assert.equal(i18n.translateHostText(fill(key, args), { key, args }), chinese, key);
  });

  test('values are filled once and never read as templates or replacements', () => {
    i18n.setLocale('zh-CN');
    const sentence = { key: 'Now recording {0}.', args: ['{0} $1 $& {1}'] };
    assert.equal(i18n.translateHostText('Now recording {0} $1 $& {1}.', sentence), '正在录制 {0} $1 $& {1}。');
    assert.equal(i18n.translateHostText('Now recording {0}.', { key: 'Now recording {0}.', args: [] }), '正在录制 {0}。',
      'a place with no value stays as written');
  });

  test('a sentence the table does not know, or a malformed one, leaves the text to the exact entries', () => {
    i18n.setLocale('zh-CN');
    for (const sentence of [{ key: 'Nobody translated {0}.', args: ['x'] }, { key: 7, args: [] },
      { key: 'Now recording {0}.', args: 'Weekly sync' }, 'Now recording {0}.', null]) {
      assert.equal(i18n.translateHostText('Close', sentence), '关闭', JSON.stringify(sentence));
      assert.equal(i18n.translateHostText('Now recording Weekly sync.', sentence), 'Now recording Weekly sync.',
        JSON.stringify(sentence));
    }
  });
});


describe('addresses and the stored preference', () => {
  test('languageUrl sets lang and keeps the rest in place', () => {
    const i18n = runtime();
    assert.equal(i18n.languageUrl('zh-CN', 'http://h/w/1/index.html'), 'http://h/w/1/index.html?lang=zh-CN');
    assert.equal(i18n.languageUrl('en', 'http://h/index.html?lang=zh-CN&tab=live'), 'http://h/index.html?lang=en&tab=live');
    assert.equal(i18n.languageUrl('en', 'http://h/i.html?a=%20b&lang=x&lang=y#top'), 'http://h/i.html?a=%20b&lang=en#top');
  });

  test('urlPreference accepts only valid preferences', () => {
    const i18n = runtime();
    assert.equal(i18n.urlPreference('?lang=system'), 'system');
    assert.equal(i18n.urlPreference('?lang=zh-CN'), 'zh-CN');
    assert.equal(i18n.urlPreference('?lang=klingon'), undefined);
    assert.equal(i18n.urlPreference(''), undefined);
  });

  test('readPreference: the address first, then storage, else system', () => {
    assert.equal(runtime({ search: '?lang=en', storage: memoryStorage({ 'corvalune.ui-language': 'zh-CN' }) }).readPreference(), 'en');
    assert.equal(runtime({ storage: memoryStorage({ 'corvalune.ui-language': 'zh-CN' }) }).readPreference(), 'zh-CN');
    assert.equal(runtime({ storage: memoryStorage({ 'corvalune.ui-language': 'fr' }) }).readPreference(), 'system');
  });

  test('throwing storage: the address still decides and nothing throws', () => {
    const storage = memoryStorage({}, { failing: true });
    const fromUrl = runtime({ search: '?lang=zh-CN', storage });
    assert.equal(fromUrl.readPreference(), 'zh-CN');
    assert.equal(fromUrl.languageUrl('zh-CN'), 'http://127.0.0.1:4000/w/1/index.html?lang=zh-CN', 'nothing to reload to');
    assert.doesNotThrow(() => fromUrl.writePreference('en'));
    assert.equal(runtime({ storage }).readPreference(), 'system');
  });

  test('writePreference stores under the shared key', () => {
    const storage = memoryStorage();
    runtime({ storage }).writePreference('zh-CN');
    assert.equal(storage.map.get('corvalune.ui-language'), 'zh-CN');
  });

  test('systemLanguages: the list, else the single language, empty entries dropped', () => {
    assert.deepEqual([...runtime({ languages: ['zh-TW', '', 'en'] }).systemLanguages()], ['zh-TW', 'en']);
    assert.deepEqual([...runtime({ languages: [], language: 'de-DE' }).systemLanguages()], ['de-DE']);
    assert.deepEqual([...runtime({ languages: [], language: '' }).systemLanguages()], []);
  });
});

describe('isolate', () => {
  // A name inside a longer text: wrapped in U+2068 … U+2069, with isolate controls of its own removed so
  // that none can end the isolation early; overrides and embeddings stay, confined to the name.
  const cases = [
    ['Weekly sync', '\u2068Weekly sync\u2069'],
    ['\u202Eevil', '\u2068\u202Eevil\u2069'],
    ['a\u2069\u202Eb', '\u2068a\u202Eb\u2069'],
    ['\u2066\u2067\u2068x\u2069', '\u2068x\u2069'],
    ['', '\u2068\u2069'],
  ];
  for (const [name, expected] of cases) {
    test(JSON.stringify(name), () => assert.equal(runtime().isolate(name), expected));
  }
});
