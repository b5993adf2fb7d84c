// Folds the download folders the host measures into the two totals the Storage card shows (speech
// models and the built-in AI model) and formats a size the way the file manager beside the window counts
// it. Pure functions only: the card itself is painted by the Local AI script.
(function () {
  'use strict';

  const app = window.CorvaluneApp;

  const SPEECH_KINDS = new Set(['models', 'final-transcription', 'speaker-separation', 'gpu-runtime', 'search-model']);
  const LANGUAGE_KIND = 'language-model';
  // The only speech download that can be cleaned up; the chosen speech models are never a removal target.
  const CLEANUP_KIND = 'final-transcription';
  const UNITS = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'];

  // A size counts only as a finite number above 0: anything else adds nothing and marks nothing removable.
  function countedBytes(value) {
    return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
  }

  // [speech row, language row] when any folder of a known kind is present (even at 0 bytes), else [].
  function storageRows(folders) {
    let known = false;
    let speechBytes = 0;
    let languageBytes = 0;
    let cleanupKind = null;
    let removable = false;
    for (const folder of Array.isArray(folders) ? folders : []) {
      if (!folder || typeof folder !== 'object') continue;
      const bytes = countedBytes(folder.bytes);
      if (SPEECH_KINDS.has(folder.kind)) {
        known = true;
        speechBytes += bytes;
        if (folder.kind === CLEANUP_KIND && bytes > 0 && folder.removable === true) cleanupKind = CLEANUP_KIND;
      } else if (folder.kind === LANGUAGE_KIND) {
        known = true;
        languageBytes += bytes;
        if (bytes > 0 && folder.removable === true) removable = true;
      }
    }
    if (!known) return [];
    return [
      { kind: 'models', bytes: speechBytes, cleanupKind },
      { kind: LANGUAGE_KIND, bytes: languageBytes, removable },
    ];
  }

  // Sizes in 1024s when `binaryUnits`, else 1000s, up to terabytes, in the interface locale; one decimal
  // for gigabytes and terabytes, none below. A missing or negative size reads as 0.
  function formatStorageSize(bytes, binaryUnits, locale) {
    const base = binaryUnits ? 1024 : 1000;
    let value = countedBytes(bytes);
    let unit = 0;
    while (value >= base && unit < UNITS.length - 1) {
      value /= base;
      unit += 1;
    }
    const i18n = app.i18n;
    const inForce = locale !== undefined ? locale : (i18n ? i18n.dateLocale() || undefined : undefined);
    return new Intl.NumberFormat(inForce, {
      style: 'unit',
      unit: UNITS[unit],
      // Bytes are spelled out: the short form reads "0 byte".
      unitDisplay: unit === 0 ? 'long' : 'short',
      maximumFractionDigits: unit >= 3 ? 1 : 0,
    }).format(value);
  }

  app.define('modelStorage', { storageRows, formatStorageSize });
})();
