// The page in a real browser: Debian's Chromium, headless, driven by
// puppeteer-core, against build-web/ served on 127.0.0.1. The native game is
// the reference: a battle with a fixed seed must give the same transcript and
// the same final screen on the canvas as its headless run.
//
//   TK_WEB_DIR=build-web TK_NATIVE_RUN=build/run node --test tests/web/
//
// Waits are for conditions, each with a time-out; nothing sleeps.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { gzipSync } from 'node:zlib';
import { SIZES, battleEnd, choose, fight, newTronk, openPage, pageState, setSettings, start,
  storedScores, top, typeProgram, until, webDir } from './support.mjs';

const nativeRun = resolve(process.env.TK_NATIVE_RUN || join(top, 'build/run'));
const SEED = '4';
const STATUS_BAR = 20; // rows of the status bar under the screen

let site, browser, page, url;

// The native game's headless run of the same battle: its transcript and the
// final screen as a PNG.
function nativeBattle(names, env) {
  const dir = mkdtempSync(join(tmpdir(), 'tk-web-'));
  for (const n of names) copyFileSync(join(top, 'examples', n), join(dir, n));
  const transcript = execFileSync(nativeRun, ['--headless', '--seed', SEED, '--game-clock',
    '--screenshot', 'end.png', ...names], { cwd: dir, env: { ...process.env, TKNOINTRO: '', ...env },
    input: '', encoding: 'latin1' });
  return { transcript, png: readFileSync(join(dir, 'end.png')).toString('base64') };
}

// Pixels of the canvas that differ from the PNG, in the rectangle given.
function differentPixels(png, rect) {
  return page.evaluate(async (png, rect) => {
    const img = new Image();
    img.src = `data:image/png;base64,${png}`;
    await img.decode();
    const ref = new OffscreenCanvas(img.width, img.height).getContext('2d');
    ref.drawImage(img, 0, 0);
    const a = ref.getImageData(rect.x, rect.y, rect.w, rect.h).data;
    const canvas = document.getElementById('canvas');
    const b = canvas.getContext('2d').getImageData(rect.x, rect.y, rect.w, rect.h).data;
    let n = 0;
    for (let i = 0; i < a.length; i += 4)
      if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) ++n;
    return { n, size: [img.width, img.height], canvas: [canvas.width, canvas.height] };
  }, png, rect);
}

before(async () => {
  site = await start();
  ({ browser, url } = site);
  page = await openPage(browser, SIZES[0], null);
});

after(async () => {
  await site?.close();
});

// Nothing of the game shows before Fight: the page's introduction lies over
// the arena, and the score table is not touched, also once the page's own
// warm-up battle has been fought out of sight.
test('the page loads with its own introduction and no battle', async () => {
  await page.goto(url);
  await until('the page to be ready', async () => (await pageState(page)).state === 'ready');
  await until('the warm-up', () => page.evaluate(() => window.tkTimings.warmedUp !== undefined));
  const s = await pageState(page);
  assert.equal(s.transcript, '');
  assert.equal(s.battles, 0);
  assert.ok(await page.$eval('#intro', (e) => !e.hidden && /Fight/.test(e.textContent)));
  assert.equal(await storedScores(page), null);
  const t = await page.evaluate(() => window.tkTimings);
  const wasm = readFileSync(join(webDir, 'run.wasm'));
  console.log(`figure: run.wasm ${wasm.length} bytes, ${gzipSync(wasm, { level: 9 }).length} ` +
    `gzipped; the page ready ${t.wasmReady.toFixed(0)} ms after it began loading`);
});

// A browser whose WebAssembly cannot take the game's code (one without its
// vector instructions) is told so, and Fight stays off; the editor still opens.
test('a browser that cannot run the game says so and fights nothing', async () => {
  const other = await openPage(browser, SIZES[0], null);
  try {
    await other.evaluateOnNewDocument(() => {
      const refuse = () => Promise.reject(new Error('invalid opcode'));
      WebAssembly.compileStreaming = refuse;
      WebAssembly.compile = refuse;
    });
    await other.goto(url);
    await until('the page to give up', async () => (await pageState(other)).state === 'unusable');
    assert.match(await other.$eval('#notice', (e) => e.textContent),
      /This browser cannot run the game \(invalid opcode\): it needs WebAssembly with vector/);
    assert.ok(await other.$eval('#fight', (e) => e.disabled));
    assert.match(await other.$eval('#fight', (e) => e.title), /cannot run the game/);
    await until('the editor', () => other.evaluate(() => window.tkTimings.editor !== undefined));
    assert.deepEqual(other.problems, []);
  } finally {
    await other.close();
    await page.bringToFront(); // the other tests' page draws its frames again
  }
});

test('a battle with a fixed seed ends as the native game\'s does', async () => {
  const names = ['sniper.tk', 'duck.tk'];
  await choose(page, names);
  await setSettings(page, { seed: SEED, 'game-clock': true, pauses: false, sound: false, speed: '0',
    time: '60', number: '1', adapter: 'vga', afterglow: false, colours: false });
  const s = await battleEnd(page, await fight(page));
  assert.equal(s.status, 0, s.transcript);
  const native = nativeBattle(names, { TKNOPAUSE: '', TKNOSOUND: '', TKTIME: '60' });
  const clean = (t) => t.replace(/\r/g, '').trimEnd();
  assert.equal(clean(s.transcript), clean(native.transcript));
  assert.match(s.transcript, /RATINGS/);
  await until('the pane to show all the game wrote', async () =>
    (await page.$eval('#transcript', (e) => e.textContent)) === s.transcript);
  // The arena's frame and the status panel beside it, then the whole screen; the
  // status bar lies under the screen on the canvas.
  for (const rect of [{ x: 0, y: 0, w: 480, h: 480 }, { x: 480, y: 0, w: 160, h: 480 },
    { x: 0, y: 0, w: 640, h: 480 }]) {
    const d = await differentPixels(native.png, rect);
    assert.deepEqual(d.canvas, [d.size[0], d.size[1] + STATUS_BAR]);
    assert.equal(d.n, 0, `${d.n} pixels differ in ${JSON.stringify(rect)}`);
  }
});

// The inspector is a pane of its own: the arena keeps its size, and the pane
// shows the inspector's part of the game's picture pixel for pixel.
test('F2 opens the inspector as a pane beside the arena and F10 aborts the battle', async () => {
  await setSettings(page, { seed: '', 'game-clock': false, speed: '10', time: '300', afterglow: true });
  const before = await fight(page);
  await until('the arena', async () => /Reading in program.*\n.*Reading in program/.test(
    (await pageState(page)).transcript));
  const arena = () => page.$eval('#screen-box', (b) => b.getBoundingClientRect().width);
  const width = await arena();
  await page.focus('#canvas');
  await page.keyboard.press('F2');
  await until('the inspector', () => page.$eval('#inspector-pane', (p) => !p.hidden));
  assert.equal(await arena(), width);
  // The pane is copied after every picture, so between two they agree.
  const same = await page.evaluate(() => {
    const c = document.getElementById('canvas'), p = document.getElementById('inspector');
    const sw = Math.round(((c.height - 20) * 4) / 3);
    const a = c.getContext('2d').getImageData(sw, 0, c.width - sw, c.height).data;
    const b = p.getContext('2d').getImageData(0, 0, p.width, p.height).data;
    return a.length === b.length && a.every((v, i) => v === b[i]) && [p.width, p.height];
  });
  assert.deepEqual(same, [380, 500]);
  if (process.env.TK_WEB_SHOTS) await page.screenshot({ path: join(process.env.TK_WEB_SHOTS, 'inspector.png') });
  await page.keyboard.press('F10');
  const s = await battleEnd(page, before);
  assert.match(s.transcript, /Battle aborted\./);
});

test('keys reach the game quickly during an unpaced battle', async () => {
  await setSettings(page, { speed: '0', time: '100000', 'game-clock': true });
  const before = await fight(page);
  await until('the battle', async () => /Reading in program/.test((await pageState(page)).transcript));
  await page.evaluate(() => { window.tkTimings.keyLatency = []; });
  await page.focus('#canvas');
  for (let i = 0; i < 10; ++i) await page.keyboard.press('a');
  await page.keyboard.press('F10');
  await battleEnd(page, before);
  const lat = await page.evaluate(() => window.tkTimings.keyLatency);
  assert.equal(lat.length, 11);
  console.log(`figure: key latency in an unpaced battle: max ${Math.max(...lat).toFixed(1)} ms, ` +
    `median ${lat.sort((a, b) => a - b)[5].toFixed(1)} ms`);
});

// An unpaced battle leaves the browser its frames, and F10 is taken within a
// few of them: the page's log says in which frame the key came and the game
// ended.
test('at Speed 0 the page keeps drawing frames and F10 ends the battle within a few', async () => {
  // The battle goes on while a tronk runs, long after any test.
  await setSettings(page, { speed: '0', time: '1000000', number: '0', 'game-clock': true,
    pauses: false });
  const before = await fight(page);
  await until('the battle', async () => /Reading in program/.test((await pageState(page)).transcript));
  const from = (await pageState(page)).frames;
  await until('frames drawn during the battle', async () => (await pageState(page)).frames >= from + 10);
  await page.focus('#canvas');
  await page.keyboard.press('F10');
  const s = await battleEnd(page, before);
  assert.match(s.transcript, /Battle aborted\./);
  const key = s.log.findLast((e) => e.what === 'key' && e.detail === 'F10');
  const exit = s.log.findLast((e) => e.what === 'exit');
  const frames = exit.frame - key.frame;
  console.log(`figure: F10 at Speed 0 ended the battle ${(exit.ms - key.ms).toFixed(1)} ms and ` +
    `${frames} frames after the key`);
  assert.ok(frames <= 3, `${frames} frames between F10 and the end`);
  // A tab that drew no frames would pass the count: a second is far more than
  // a frame on any machine, and far less than a battle that keeps the tab.
  assert.ok(exit.ms - key.ms < 1000, `${exit.ms - key.ms} ms between F10 and the end`);
  await setSettings(page, { number: '1' });
});

test('a syntax error is reported with the line the editor numbers', async () => {
  await newTronk(page, 'broken');
  await typeProgram(page, 'REM broken\nXVEL = 10\nYVEL = 3 * * 2\nEND\n');
  await choose(page, ['broken.tk', 'duck.tk']);
  await setSettings(page, { seed: SEED, speed: '0', time: '20' });
  const before = await fight(page);
  await until('the report', async () => / in line /.test((await pageState(page)).transcript));
  await page.focus('#canvas');
  await page.keyboard.press('Enter'); // the report waits for a key
  const s = await battleEnd(page, before);
  assert.match(s.transcript, /program "BROKEN\.TK":.* in line 3/);
  const marked = await page.evaluate(() => ({
    report: document.getElementById('error-line').textContent,
    line: document.querySelector('.cm-errorLine')?.textContent,
  }));
  assert.match(marked.report, /line 3/);
  assert.equal(marked.line, 'YVEL = 3 * * 2');
  // The fix clears the mark and the report under the editor.
  await typeProgram(page, 'REM broken\nXVEL = 10\nYVEL = 3 * 2\nEND\n');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.cm-errorLine'),
    document.getElementById('error-line').textContent]), [null, '']);
});

test('the score table is kept across a reload', async () => {
  const fought = (transcript) => Number(/SNIPER\.TK\s+(\d+)\s/.exec(transcript)?.[1]);
  const before = fought((await pageState(page)).transcript);
  assert.ok(before > 0, 'the last table rates the sniper');
  const scores = await storedScores(page);
  assert.match(scores, /SNIPER\.TK/);
  assert.match(scores, /BROKEN\.TK/);
  await page.reload();
  await until('the page to be ready', async () => (await pageState(page)).state === 'ready');
  await until('the editor', () => page.$('.cm-editor'));
  assert.equal(await storedScores(page), scores);
  // The reload brought the page's own settings back: no pause waits for a key.
  await setSettings(page, { seed: SEED, speed: '0', time: '20', 'game-clock': true, pauses: false,
    sound: false });
  await choose(page, ['sniper.tk', 'duck.tk']);
  const s = await battleEnd(page, await fight(page));
  assert.equal(fought(s.transcript), before + 1, s.transcript);
});

// The native game's headless run of the benchmark loop with time limit
// `tktime`, in ms.
function nativeLoopMs(tktime) {
  const dir = mkdtempSync(join(tmpdir(), 'tk-bench-'));
  for (const f of ['loop.tk', 'idle.tk']) copyFileSync(join(top, 'bench', f), join(dir, f));
  const t0 = process.hrtime.bigint();
  execFileSync(nativeRun, ['--headless', '--game-clock', 'loop.tk', 'idle.tk'],
    { cwd: dir, env: { ...process.env, TKTIME: tktime, TKNOPAUSE: '' }, input: '',
      stdio: ['pipe', 'ignore', 'ignore'] });
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

// A figure more than a test: the benchmark loop fought as the page fights a
// battle, by steps between the browser's tasks and drawn on the canvas at
// Speed 0, beside the native game's headless run; it must reach its time limit.
test('the page fights the benchmark loop unpaced', async () => {
  const text = (f) => readFileSync(join(top, 'bench', f), 'latin1');
  for (const name of ['loop', 'idle']) {
    await newTronk(page, name);
    await typeProgram(page, text(`${name}.tk`));
  }
  await choose(page, ['loop.tk', 'idle.tk']);
  await setSettings(page, { seed: SEED, speed: '0', time: '100000', 'game-clock': true,
    pauses: false, sound: false });
  const before = await fight(page);
  const s = await battleEnd(page, before);
  assert.match(s.transcript, /Time exceeded/);
  const ms = s.log.findLast((e) => e.what === 'exit').ms -
    (await page.evaluate(() => window.tkTimings.fight));
  const native = nativeLoopMs('100000');
  console.log(`figure: bench loop (1e6 passes) ${ms.toFixed(0)} ms fought by the page, ` +
    `${native.toFixed(0)} ms native headless: ${((100 * native) / ms).toFixed(0)}% of native speed`);
});

// A figure more than a test: the benchmark loop in the browser and natively,
// headless both; the browser's run must end as the native one does.
test('the headless game runs the benchmark loop in the browser', async () => {
  const text = (f) => readFileSync(join(top, 'bench', f), 'latin1');
  const [ms, status] = await page.evaluate(async (loop, idle) => {
    const started = performance.now();
    const status = await new Promise((done) => createTronk({
      noInitialRun: true, print() {}, printErr() {}, stdin: () => null,
      canvas: document.createElement('canvas'),
      preRun: [(m) => {
        Object.assign(m.ENV, { TKTIME: '100000', TKNOPAUSE: '' });
        m.FS.writeFile('loop.tk', loop);
        m.FS.writeFile('idle.tk', idle);
      }],
      onExit: done,
    }).then((m) => m.callMain(['--headless', '--game-clock', 'loop.tk', 'idle.tk'])));
    return [performance.now() - started, status];
  }, text('loop.tk'), text('idle.tk'));
  const native = nativeLoopMs('100000');
  console.log(`figure: bench loop (1e6 passes) ${ms.toFixed(0)} ms in the browser, ` +
    `${native.toFixed(0)} ms native: ${((100 * native) / ms).toFixed(0)}% of native speed`);
  assert.equal(status, 0);
});
