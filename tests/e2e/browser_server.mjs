// One headless Chromium for a whole run of the browser suites. Each test file used to start a browser of
// its own: on a small machine that start (the browser, its GPU, network and storage processes) and its
// shutdown cost seconds of processor time per file, and the browsers idling beside one another took more.
// The harness connects to this one when CORVALUNE_TEST_BROWSER names it, and every openBrowser() still
// gets a context of its own (its own storage, permissions and renderer processes), closed with it.
//
// Prints "browser: <endpoint>" once the browser accepts connections, and ends it when its standard input
// closes or it is asked to end: the script that started it needs no process number to clean up.

import { chromium } from 'playwright-core';

import { CHROMIUM_OPTIONS } from './chromium_options.mjs';

const server = await chromium.launchServer(CHROMIUM_OPTIONS);
let ending = false;
async function end(code) {
  if (ending) return;
  ending = true;
  await server.close().catch(() => {});
  process.exit(code);
}
process.stdin.on('end', () => end(0));
process.stdin.on('close', () => end(0));
process.stdin.resume();
process.on('SIGTERM', () => end(0));
process.on('SIGINT', () => end(130));
server.process().once('exit', () => {
  if (!ending) {
    console.error('browser server: Chromium ended by itself');
    process.exit(1);
  }
});
console.log(`browser: ${server.wsEndpoint()}`);
