// Runs the browser build of the game under node, for benchmarks and checks
// against the native game: node --no-experimental-fetch web/node-run.mjs
// build-web/run.js [--cold] [options] FILE... The program files are copied
// into the program's file system; the TK* settings of the environment are
// passed on.
//
// It runs the game as the page does: the game's code is loaded and its wasm
// compiled first, as the page does while it loads, then the page's warm-up
// battle is fought (web/warmup.js), and after the time a player takes at
// least to click Fight, the run is a fresh instance of that module, as each
// Fight is. With --cold the run follows the compiling at once, with no
// warm-up: a Fight clicked the moment the page could take it. At the end it
// says on standard error how long each took: "node-run: load L ms, warm-up
// W ms, run R ms" (node's own start-up before them is not the game's).
import { readFileSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { WARM_UP_PROGRAMS, warmUp } from './warmup.js';

// The least time between the page's loading and a player's click on Fight.
const CLICK_MS = 500;

const loadStarted = performance.now();
const [script, ...given] = process.argv.slice(2);
const cold = given[0] === '--cold';
const args = cold ? given.slice(1) : given;
const createTronk = createRequire(import.meta.url)(resolve(script));
const module = await WebAssembly.compile(readFileSync(script.replace(/\.js$/, '.wasm')));
const loaded = performance.now();
if (!cold) {
  const examples = join(dirname(fileURLToPath(import.meta.url)), '..', 'examples');
  const texts = Object.fromEntries(WARM_UP_PROGRAMS.map((n) => [n, readFileSync(join(examples, n))]));
  await warmUp(createTronk, module, texts);
}
const warmedUp = performance.now();
if (!cold) await new Promise((clicked) => setTimeout(clicked, CLICK_MS));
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
    process.stderr.write(`node-run: load ${ms(loadStarted, loaded)} ms, ` +
      `warm-up ${ms(loaded, warmedUp)} ms, run ${ms(runStarted, performance.now())} ms\n`);
    process.exitCode = status;
  },
});
for (const f of files) game.FS.writeFile(basename(f), readFileSync(f));
game.callMain(gameArgs);
