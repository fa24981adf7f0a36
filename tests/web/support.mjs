// What the page's browser tests share: the page served on 127.0.0.1 from
// build-web/, Debian's Chromium driven by puppeteer-core, and waits for
// conditions, each with a time-out; nothing sleeps.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';

export const top = resolve(import.meta.dirname, '../..');
export const webDir = resolve(process.env.TK_WEB_DIR || join(top, 'build-web'));
export const puppeteer = createRequire(join(webDir, 'node') + '/')('puppeteer-core');
export const BATTLE_MS = 120000;
// The sizes a player meets: two desktop screens and a phone with touch.
export const SIZES = [
  { name: '1366x768', width: 1366, height: 768 },
  { name: '1920x1080', width: 1920, height: 1080 },
  { name: 'phone 390x844', width: 390, height: 844, hasTouch: true, isMobile: true },
];

function freePort() {
  return new Promise((done, fail) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => done(port));
    }).on('error', fail);
  });
}

export async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setImmediate(r));
  }
}

// The file server and the browser; close() ends both. Every request the page
// makes is counted, so a test can see one that failed.
export async function start() {
  const port = await freePort();
  const server = spawn('python3', ['-m', 'http.server', '--bind', '127.0.0.1', '--directory', webDir,
    String(port)], { stdio: 'ignore' });
  // The server goes with this process however it ends; puppeteer does the same
  // for the browser on a signal.
  process.on('exit', () => server.kill());
  const url = `http://127.0.0.1:${port}/`;
  await until('the file server', () => fetch(url).then((r) => r.ok, () => false));
  const browser = await puppeteer.launch({
    executablePath: process.env.TK_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--disable-gpu'],
  });
  return { url, browser, close: async () => { await browser.close(); server.kill(); } };
}

// A page of the given size; what went wrong on it (errors, failed requests,
// policy violations) is collected in page.problems.
export async function openPage(browser, size, url, context = browser.defaultBrowserContext()) {
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('response', (r) => { if (r.status() >= 400) page.problems.push(`${r.status()} ${r.url()}`); });
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/.test(m.text())) page.problems.push(m.text());
  });
  await page.setViewport({ width: size.width, height: size.height, hasTouch: !!size.hasTouch,
    isMobile: !!size.isMobile });
  if (url) await goto(page, url);
  return page;
}

export async function goto(page, url) {
  await page.goto(url);
  await until('the page to be ready', async () => (await pageState(page)).state === 'ready');
}

export const pageState = (page) => page.evaluate(() => ({ ...window.tkPage }));

export async function setSettings(page, s) {
  await page.evaluate((s) => {
    for (const [id, v] of Object.entries(s)) {
      const el = document.getElementById(id);
      if (el.type === 'checkbox') el.checked = v; else el.value = v;
      el.dispatchEvent(new Event(el.type === 'checkbox' || el.tagName === 'SELECT' ? 'change' : 'input'));
    }
  }, s);
}

export async function choose(page, names) {
  await page.evaluate((names) => {
    for (const box of document.querySelectorAll('#tronk-list input')) {
      const want = names.includes(box.closest('li').dataset.name);
      if (box.checked !== want) box.click();
    }
  }, names);
}

export async function fight(page) {
  const before = (await pageState(page)).battles;
  await page.click('#fight');
  await until('the battle to start', async () => (await pageState(page)).state === 'running');
  return before;
}

export async function battleEnd(page, before) {
  return until('the battle to end', async () => {
    const s = await pageState(page);
    return s.state === 'ended' && s.battles > before && s;
  }, BATTLE_MS);
}

export const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
export const visible = (page, sel) => page.$eval(sel, (e) => !e.closest('[hidden]') &&
  e.getBoundingClientRect().width > 0);

// Whether the element lies wholly inside the viewport, without scrolling.
export const onScreen = (page, sel) => page.$eval(sel, (e) => {
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 &&
    r.bottom <= innerHeight + 0.5;
});

// The game's score table as IndexedDB holds it, or null. The database is
// neither made nor held open here: the game's next open must not wait on it.
export const storedScores = (page) => page.evaluate(async () => {
  if (!(await indexedDB.databases()).some((d) => d.name === '/data')) return null;
  const db = await new Promise((done, fail) => {
    const open = indexedDB.open('/data');
    open.onerror = () => fail(open.error);
    open.onsuccess = () => done(open.result);
  });
  try {
    if (!db.objectStoreNames.contains('FILE_DATA')) return null;
    const file = await new Promise((done, fail) => {
      const get = db.transaction('FILE_DATA').objectStore('FILE_DATA').get('/data/tkscore');
      get.onsuccess = () => done(get.result);
      get.onerror = () => fail(get.error);
    });
    return file ? new TextDecoder().decode(file.contents) : null;
  } finally {
    db.close();
  }
});

// The text of one of the player's tronks as IndexedDB holds it, or undefined.
export const storedTronk = (page, name) => page.evaluate((name) => new Promise((done, fail) => {
  const open = indexedDB.open('tronks');
  open.onerror = () => fail(open.error);
  open.onsuccess = () => {
    const get = open.result.transaction('programs').objectStore('programs').get(name);
    get.onsuccess = () => { done(get.result); open.result.close(); };
    get.onerror = () => fail(get.error);
  };
}), name);

// Replaces the editor's text as a player would: everything selected, then typed.
export async function typeProgram(page, program) {
  await page.click('.cm-content');
  await page.keyboard.down('Control');
  await page.keyboard.press('a');
  await page.keyboard.up('Control');
  await page.keyboard.type(program);
}

export async function newTronk(page, name) {
  page.once('dialog', (d) => d.accept(name));
  await page.click('#new');
  await until('the new tronk', async () => (await text(page, '#editing')).includes(`${name}.tk`));
}
