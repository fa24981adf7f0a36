// The page in a real browser: Debian's Chromium, headless, driven by
// puppeteer-core, against build-web/ served on 127.0.0.1. The native game is
// the reference: a battle with a fixed seed must give the same transcript and
// the same final screen on the canvas as its headless run.
//
//   TK_WEB_DIR=build-web TK_NATIVE_RUN=build/run node --test tests/web/
//
// Waits are for conditions, each with a time-out; nothing sleeps.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { gzipSync } from 'node:zlib';

const top = resolve(import.meta.dirname, '../..');
const webDir = resolve(process.env.TK_WEB_DIR || join(top, 'build-web'));
const nativeRun = resolve(process.env.TK_NATIVE_RUN || join(top, 'build/run'));
const puppeteer = createRequire(join(webDir, 'node') + '/')('puppeteer-core');
const BATTLE_MS = 120000;
const SEED = '4';
const STATUS_BAR = 20; // rows of the status bar under the screen

let server, browser, page, url;

function freePort() {
  return new Promise((done, fail) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => done(port));
    }).on('error', fail);
  });
}

async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setImmediate(r));
  }
}

async function serve() {
  const port = await freePort();
  server = spawn('python3', ['-m', 'http.server', '--bind', '127.0.0.1', '--directory', webDir,
    String(port)], { stdio: 'ignore' });
  // The server goes with this process however it ends; puppeteer does the same
  // for the browser on a signal.
  process.on('exit', () => server.kill());
  url = `http://127.0.0.1:${port}/`;
  await until('the file server', () => fetch(url).then((r) => r.ok, () => false));
}

const pageState = () => page.evaluate(() => ({ ...window.tkPage }));

async function setSettings(s) {
  await page.evaluate((s) => {
    for (const [id, v] of Object.entries(s)) {
      const el = document.getElementById(id);
      if (el.type === 'checkbox') el.checked = v; else el.value = v;
    }
  }, s);
}

async function choose(names) {
  await page.evaluate((names) => {
    for (const box of document.querySelectorAll('#tronk-list input')) {
      const want = names.includes(box.closest('li').dataset.name);
      if (box.checked !== want) box.click();
    }
  }, names);
}

async function fight() {
  const before = (await pageState()).battles;
  await page.click('#fight');
  await until('the battle to start', async () => (await pageState()).state === 'running');
  return before;
}

async function battleEnd(before) {
  return until('the battle to end', async () => {
    const s = await pageState();
    return s.state === 'ended' && s.battles > before && s;
  }, BATTLE_MS);
}

// The native game's headless run of the same battle: its transcript and the
// final screen as a PNG.
function nativeBattle(names, env) {
  const dir = mkdtempSync(join(tmpdir(), 'tk-web-'));
  for (const n of names) copyFileSync(join(top, 'examples', n), join(dir, n));
  const transcript = execFileSync(nativeRun, ['--headless', '--seed', SEED, '--game-clock',
    '--screenshot', 'end.png', ...names], { cwd: dir, env: { ...process.env, ...env },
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

const storedScores = () => page.evaluate(() => new Promise((done, fail) => {
  const open = indexedDB.open('/data');
  open.onerror = () => fail(open.error);
  open.onsuccess = () => {
    const get = open.result.transaction('FILE_DATA').objectStore('FILE_DATA').get('/data/tkscore');
    get.onsuccess = () => done(get.result ? new TextDecoder().decode(get.result.contents) : null);
    get.onerror = () => fail(get.error);
  };
}));

before(async () => {
  await serve();
  browser = await puppeteer.launch({
    executablePath: process.env.TK_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--disable-gpu'],
  });
  page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 900 });
  page.on('pageerror', (e) => console.error('page error:', e.message));
});

after(async () => {
  await browser?.close();
  server?.kill();
});

test('the page loads and the game shows its introduction on the canvas', async () => {
  await page.goto(url);
  await until('the page to be ready', async () => (await pageState()).state === 'ready');
  const lit = await until('a picture on the canvas', () => page.evaluate(() => {
    const c = document.getElementById('canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] || d[i + 1] || d[i + 2]) ++n;
    return n;
  }));
  assert.ok(lit > 1000, `only ${lit} lit pixels`);
  const t = await page.evaluate(() => window.tkTimings);
  const wasm = readFileSync(join(webDir, 'run.wasm'));
  console.log(`figure: run.wasm ${wasm.length} bytes, ${gzipSync(wasm, { level: 9 }).length} ` +
    `gzipped; first picture ${t.firstPicture.toFixed(0)} ms after the page began loading`);
});

test('a battle with a fixed seed ends as the native game\'s does', async () => {
  const names = ['sniper.tk', 'duck.tk'];
  await choose(names);
  await setSettings({ seed: SEED, 'game-clock': true, pauses: false, sound: false, speed: '0',
    time: '60', number: '1', adapter: 'vga', afterglow: false, colours: false });
  const s = await battleEnd(await fight());
  assert.equal(s.status, 0, s.transcript);
  const native = nativeBattle(names, { TKNOPAUSE: '', TKNOSOUND: '', TKTIME: '60' });
  const clean = (t) => t.replace(/\r/g, '').trimEnd();
  assert.equal(clean(s.transcript), clean(native.transcript));
  assert.match(s.transcript, /RATINGS/);
  // The arena's frame and the status panel beside it, then the whole screen; the
  // status bar lies under the screen on the canvas.
  for (const rect of [{ x: 0, y: 0, w: 480, h: 480 }, { x: 480, y: 0, w: 160, h: 480 },
    { x: 0, y: 0, w: 640, h: 480 }]) {
    const d = await differentPixels(native.png, rect);
    assert.deepEqual(d.canvas, [d.size[0], d.size[1] + STATUS_BAR]);
    assert.equal(d.n, 0, `${d.n} pixels differ in ${JSON.stringify(rect)}`);
  }
});

test('F2 opens the inspector beside the screen and F10 aborts the battle', async () => {
  await setSettings({ seed: '', 'game-clock': false, speed: '10', time: '300', afterglow: true });
  const before = await fight();
  await until('the arena', async () => /Reading in program.*\n.*Reading in program/.test(
    (await pageState()).transcript));
  const width = () => page.$eval('#canvas', (c) => c.width);
  const screen = await width();
  await page.focus('#canvas');
  await page.keyboard.press('F2');
  await until('the inspector', async () => (await width()) > screen);
  if (process.env.TK_WEB_SHOTS) await page.screenshot({ path: join(process.env.TK_WEB_SHOTS, 'inspector.png') });
  await page.keyboard.press('F10');
  const s = await battleEnd(before);
  assert.match(s.transcript, /Battle aborted\./);
});

test('keys reach the game quickly during an unpaced battle', async () => {
  await setSettings({ speed: '0', time: '100000', 'game-clock': true });
  const before = await fight();
  await until('the battle', async () => /Reading in program/.test((await pageState()).transcript));
  await page.evaluate(() => { window.tkTimings.keyLatency = []; });
  await page.focus('#canvas');
  for (let i = 0; i < 10; ++i) await page.keyboard.press('a');
  await page.keyboard.press('F10');
  await battleEnd(before);
  const lat = await page.evaluate(() => window.tkTimings.keyLatency);
  assert.equal(lat.length, 11);
  console.log(`figure: key latency in an unpaced battle: max ${Math.max(...lat).toFixed(1)} ms, ` +
    `median ${lat.sort((a, b) => a - b)[5].toFixed(1)} ms`);
});

test('a syntax error is reported with the line the editor numbers', async () => {
  page.once('dialog', (d) => d.accept('broken'));
  await page.click('#new');
  await until('the new tronk', () => page.evaluate(() =>
    document.getElementById('editing').textContent.includes('broken.tk')));
  await page.click('.cm-content');
  await page.keyboard.down('Control');
  await page.keyboard.press('a');
  await page.keyboard.up('Control');
  await page.keyboard.type('REM broken\nXVEL = 10\nYVEL = 3 * * 2\nEND\n');
  await choose(['broken.tk', 'duck.tk']);
  await setSettings({ seed: SEED, speed: '0', time: '20' });
  const before = await fight();
  await until('the report', async () => / in line /.test((await pageState()).transcript));
  await page.focus('#canvas');
  await page.keyboard.press('Enter'); // the report waits for a key
  const s = await battleEnd(before);
  assert.match(s.transcript, /program "BROKEN\.TK":.* in line 3/);
  const marked = await page.evaluate(() => ({
    report: document.getElementById('error-line').textContent,
    line: document.querySelector('.cm-errorLine')?.textContent,
  }));
  assert.match(marked.report, /line 3/);
  assert.equal(marked.line, 'YVEL = 3 * * 2');
});

test('a share link opens the same battle', async () => {
  await page.click('#share');
  const link = await until('the link', () => page.$eval('#share-link', (e) => e.value));
  const other = await browser.newPage();
  await other.goto(link);
  const chosen = await until('the shared tronks', () => other.evaluate(() => {
    const names = [...document.querySelectorAll('#tronk-list input:checked')]
      .map((b) => b.closest('li').dataset.name);
    return names.length && names;
  }));
  assert.deepEqual(chosen.sort(), ['broken.tk', 'duck.tk']);
  await other.close();
});

test('the score table is kept across a reload', async () => {
  const fought = (transcript) => Number(/SNIPER\.TK\s+(\d+)\s/.exec(transcript)?.[1]);
  const before = fought((await pageState()).transcript);
  assert.ok(before > 0, 'the last table rates the sniper');
  const scores = await storedScores();
  assert.match(scores, /SNIPER\.TK/);
  assert.match(scores, /BROKEN\.TK/);
  await page.reload();
  await until('the page to be ready', async () => (await pageState()).state === 'ready');
  assert.equal(await storedScores(), scores);
  // The reload brought the page's own settings back: no pause waits for a key.
  await setSettings({ seed: SEED, speed: '0', time: '20', 'game-clock': true, pauses: false,
    sound: false });
  await choose(['sniper.tk', 'duck.tk']);
  const s = await battleEnd(await fight());
  assert.equal(fought(s.transcript), before + 1, s.transcript);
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
  const dir = mkdtempSync(join(tmpdir(), 'tk-bench-'));
  for (const f of ['loop.tk', 'idle.tk']) copyFileSync(join(top, 'bench', f), join(dir, f));
  const t0 = process.hrtime.bigint();
  execFileSync(nativeRun, ['--headless', '--game-clock', 'loop.tk', 'idle.tk'],
    { cwd: dir, env: { ...process.env, TKTIME: '100000', TKNOPAUSE: '' }, input: '',
      stdio: ['pipe', 'ignore', 'ignore'] });
  const native = Number(process.hrtime.bigint() - t0) / 1e6;
  console.log(`figure: bench loop (1e6 passes) ${ms.toFixed(0)} ms in the browser, ` +
    `${native.toFixed(0)} ms native: ${((100 * native) / ms).toFixed(0)}% of native speed`);
  assert.equal(status, 0);
});
