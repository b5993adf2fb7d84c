// Builds the summary editor into one minified script and writes the open-source notices of every package
// that went into it beside the script.
//
//   node build.mjs <output folder>
//
// The output folder receives summary-editor.js and summary-editor.notices.txt.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, 'dist'));
fs.mkdirSync(out, { recursive: true });

const result = await esbuild.build({
  absWorkingDir: here,
  entryPoints: [path.join(here, 'src', 'summary-editor.js')],
  bundle: true,
  minify: true,
  format: 'iife',
  target: ['es2020'],
  legalComments: 'none',
  metafile: true,
  write: false,
  logLevel: 'warning',
});
const script = result.outputFiles[0].text;

// The packages whose code is in the bundle: the nearest package.json above each input file.
const packages = new Map();
for (const input of Object.keys(result.metafile.inputs)) {
  let folder = path.dirname(path.resolve(here, input));
  while (folder.startsWith(here) && folder !== here) {
    const manifest = path.join(folder, 'package.json');
    if (fs.existsSync(manifest)) {
      const { name, version, license } = JSON.parse(fs.readFileSync(manifest, 'utf8'));
      if (name && !packages.has(name)) packages.set(name, { folder, version, license });
      break;
    }
    folder = path.dirname(folder);
  }
}

const LICENSE_FILES = /^(licen[cs]e|copying|notice)(\.(md|txt))?$/i;
if (!packages.size) throw new Error('no package of the bundle was found for the notices');
const sections = [...packages.keys()].sort().map((name) => {
  const { folder, version, license } = packages.get(name);
  const texts = fs.readdirSync(folder).filter((file) => LICENSE_FILES.test(file)).sort()
    .map((file) => fs.readFileSync(path.join(folder, file), 'utf8').trim());
  if (!texts.length) throw new Error(`${name} ships no license text to include in the notices`);
  return `${name} ${version} (${license || 'see below'})\n\n${texts.join('\n\n')}`;
});
const notices = 'The summary editor of Corvalune includes the following open-source packages.\n\n'
  + sections.join(`\n\n${'-'.repeat(72)}\n\n`) + '\n';

fs.writeFileSync(path.join(out, 'summary-editor.js'), script);
fs.writeFileSync(path.join(out, 'summary-editor.notices.txt'), notices);
console.log(`summary editor: ${script.length} bytes, ${packages.size} packages`);
