// Runs the browser build of the game under node, for benchmarks and checks
// against the native game: node --no-experimental-fetch web/node-run.mjs
// build-web/run.js [options] FILE... The program files are copied into the
// program's file system; the TK* settings of the environment are passed on.
//
// It runs the game as the page does: the game's code is loaded and its wasm
// compiled first, as the page does while it loads, and the run is a fresh
// instance of that module, as each Fight is. At the end it says on standard
// error how long each took: "node-run: load L ms, run R ms" (node's own
// start-up before either is not the game's).
import { readFileSync } from 'node:fs';
import { basename, resolve } from 'node:path';
import { createRequire } from 'node:module';

const loadStarted = performance.now();
const [script, ...args] = process.argv.slice(2);
const createTronk = createRequire(import.meta.url)(resolve(script));
const module = await WebAssembly.compile(readFileSync(script.replace(/\.js$/, '.wasm')));
const runStarted = performance.now();
const takesValue = new Set(['--seed', '--speed', '--adapter', '--screenshot']);

const files = [];
const gameArgs = args.map((a, i) => {
  if (a.startsWith('-') || takesValue.has(args[i - 1])) return a;
  files.push(a);
  return basename(a);
});

const game = await createTronk({
  noInitialRun: true,
  instantiateWasm(imports, receive) {
    WebAssembly.instantiate(module, imports).then((instance) => receive(instance, module));
    return {};
  },
  print: (text) => process.stdout.write(text + '\n'),
  printErr: (text) => process.stderr.write(text + '\n'),
  preRun: [(m) => {
    for (const [key, value] of Object.entries(process.env))
      if (key.startsWith('TK')) m.ENV[key] = value;
  }],
  onExit: (status) => {
    const ms = (from, to) => (to - from).toFixed(0);
    process.stderr.write(`node-run: load ${ms(loadStarted, runStarted)} ms, ` +
      `run ${ms(runStarted, performance.now())} ms\n`);
    process.exitCode = status;
  },
});
for (const f of files) game.FS.writeFile(basename(f), readFileSync(f));
game.callMain(gameArgs);
