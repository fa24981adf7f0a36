// Runs the browser build of the game under node, for benchmarks and checks
// against the native game: node --no-experimental-fetch web/node-run.mjs
// build-web/run.js [options] FILE... The program files are copied into the
// program's file system; the TK* settings of the environment are passed on.
import { readFileSync } from 'node:fs';
import { basename, resolve } from 'node:path';
import { createRequire } from 'node:module';

const [script, ...args] = process.argv.slice(2);
const createTronk = createRequire(import.meta.url)(resolve(script));
const takesValue = new Set(['--seed', '--speed', '--adapter', '--screenshot']);

const files = [];
const gameArgs = args.map((a, i) => {
  if (a.startsWith('-') || takesValue.has(args[i - 1])) return a;
  files.push(a);
  return basename(a);
});

const started = performance.now();
const game = await createTronk({
  noInitialRun: true,
  print: (text) => process.stdout.write(text + '\n'),
  printErr: (text) => process.stderr.write(text + '\n'),
  preRun: [(m) => {
    for (const [key, value] of Object.entries(process.env))
      if (key.startsWith('TK')) m.ENV[key] = value;
  }],
  onExit: (status) => {
    process.stderr.write(`node-run: ${(performance.now() - started).toFixed(0)} ms\n`);
    process.exitCode = status;
  },
});
for (const f of files) game.FS.writeFile(basename(f), readFileSync(f));
game.callMain(gameArgs);
