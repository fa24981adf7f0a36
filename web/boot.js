// The first script of the page: the game's code is fetched and compiled while
// the page's other scripts load; a server that does not call it
// application/wasm gets it compiled from its bytes.
window.tkTimings = { start: performance.now() };
window.tkWasm = WebAssembly.compileStreaming(fetch('run.wasm')).catch(() =>
  fetch('run.wasm').then((r) => r.arrayBuffer()).then((b) => WebAssembly.compile(b)))
  .then((m) => { window.tkTimings.wasmCompiled = performance.now(); return m; });
// A browser that cannot compile it is told so by the page once it has loaded.
window.tkWasm.catch(() => {});
