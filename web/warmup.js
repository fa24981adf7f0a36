// The page's game made ready for its first Fight. A browser first runs new
// wasm code as it compiled it quickly, and compiles a function again for
// speed only once it has run a while, in the background; a battle begun
// before that runs at about half its speed. So once the page has loaded, a
// short headless battle of the examples in an instance of its own, thrown
// away after, runs the battle's code a while, and the browser has the fast
// code ready by the time a player's Fight asks for it (every instance of
// the module shares its code). It shows nothing and keeps nothing: it writes
// into its own file system, and what it prints is dropped.
//
// The page and web/node-run.mjs (which measures the page's speed) both call
// warmUp, so the benchmark fights as the page does.

export const WARM_UP_PROGRAMS = ['sniper.tk', 'hunter.tk', 'runner.tk', 'dodger.tk', 'turret.tk',
  'duck.tk'];
// About 200 passes: some 20 ms once compiled, and enough for the browser to
// take the battle's busiest functions on for compiling again.
const WARM_UP_ENV = { TKTIME: '20', TKNOINTRO: '', TKNOPAUSE: '', TKNOSOUND: '' };
const WARM_UP_ARGS = ['--headless', '--seed', '1', '--', ...WARM_UP_PROGRAMS];

// Fights the warm-up in a fresh instance of `module` made by `createTronk`
// (run.js); `texts` gives each of WARM_UP_PROGRAMS its text. Resolves when
// the battle is over: to true when it ended as a battle ends, by the game's
// exit, and to false when it failed, which leaves the page as it was.
export async function warmUp(createTronk, module, texts) {
  let ended = false;
  try {
    const instance = await createTronk({
      noInitialRun: true,
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(module, imports).then((i) => receive(i, module));
        return {};
      },
      print: () => {}, printErr: () => {}, stdin: () => null,
      preRun: [(m) => {
        Object.assign(m.ENV, WARM_UP_ENV);
        for (const name of WARM_UP_PROGRAMS) m.FS.writeFile(name, texts[name]);
      }],
      quit: (status, toThrow) => {
        ended = true;
        throw toThrow;
      },
    });
    instance.callMain(WARM_UP_ARGS);
  } catch {
    // The exit ends the battle by throwing; any other failure only means
    // the first Fight runs slower.
  }
  return ended;
}
