// Runs test files in the order given, `concurrency` at once: `node --test` sorts the files it is given by
// name, so the longest files could not be started first and a run ended on one of them alone.
// usage: node run_files.mjs <concurrency> <file>...
import { run } from 'node:test';
import { spec } from 'node:test/reporters';

const [concurrency, ...files] = process.argv.slice(2);
if (!/^[1-9][0-9]*$/.test(concurrency ?? '') || files.length === 0) {
  console.error('usage: node run_files.mjs <concurrency> <file>...');
  process.exit(2);
}
const stream = run({ files, concurrency: Number(concurrency) });
// Any failure, a file that could not run included, fails the run.
stream.on('test:fail', () => {
  process.exitCode = 1;
});
stream.compose(new spec()).pipe(process.stdout);
