// How the browser suites start Debian's Chromium, whether each file starts its own or the run shares one
// (browser_server.mjs).
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const CHROMIUM_OPTIONS = {
  // Debian's Chromium through a launcher that merges the feature switches (see chromium.sh).
  executablePath: path.join(here, 'chromium.sh'),
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    // Every window of this Chromium loads the address bar's suggestion popups as web pages in a renderer of
    // their own, which the pages under test never show: as much processor time per opened page as the
    // page itself.
    '--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup',
  ],
};
