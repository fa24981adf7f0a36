// The page's replays: each battle fought is recorded, Replay watches it
// again, and the timeline under the arena seeks in it both ways.
//
//   TK_WEB_DIR=build-web node --test tests/web/replay.test.mjs
//
// Waits are for conditions, each with a time-out; nothing sleeps.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { SIZES, battleEnd, choose, fight, newTronk, openPage, pageState, setSettings, start,
  text, top, typeProgram, until, visible } from './support.mjs';

const STATUS_BAR = 20; // rows of the status bar under the screen, which show the clock
// With this seed the hunter is destroyed in pass 123 and the duck in pass 268,
// which ends the battle.
const TRONKS = ['sniper.tk', 'hunter.tk', 'duck.tk'];
const DESTROYED = [123, 268];

let site, page;

before(async () => {
  site = await start();
  page = await openPage(site.browser, SIZES[0], site.url);
});

after(async () => {
  await site?.close();
});

// A test that failed halfway leaves its replay on: the next one stops it.
beforeEach(async () => {
  const { state, battles } = await pageState(page);
  if (state !== 'running') return;
  await page.click('#stop');
  await battleEnd(page, battles);
});

// Moves the slider to `pass` as a player would; the seek's refusal, or null.
async function seek(pass) {
  return page.evaluate((pass) => {
    const slider = document.getElementById('timeline-pass');
    slider.value = String(pass);
    slider.dispatchEvent(new Event('input'));
    return window.tkPage.replay.refused;
  }, pass);
}

// The canvas's pixels as they are once the next frame is drawn: the arena,
// or the status bar under it. With `pass`, the slider is moved there just
// after that frame, and the pixels are the ones the seek left, before the
// frame after it.
const shownPixels = (bar, pass = null) => page.evaluate(async (rows, bar, pass) => {
  await new Promise((r) => requestAnimationFrame(r));
  if (pass !== null) {
    const slider = document.getElementById('timeline-pass');
    slider.value = String(pass);
    slider.dispatchEvent(new Event('input'));
  }
  const c = document.getElementById('canvas');
  const [top, height] = bar ? [c.height - rows, rows] : [0, c.height - rows];
  return Array.from(c.getContext('2d').getImageData(0, top, c.width, height).data).join();
}, STATUS_BAR, bar, pass);
const arenaPixels = () => shownPixels(false);
const barPixels = () => shownPixels(true);
const arenaAtSeek = (pass) => shownPixels(false, pass);

// The battle of TRONKS fought to its end, for Replay.
async function fightTheBattle() {
  await choose(page, TRONKS);
  await setSettings(page, { seed: '4', 'game-clock': true, pauses: false, sound: false, speed: '0',
    time: '600', number: '1', adapter: 'vga', afterglow: false, colours: false });
  return battleEnd(page, await fight(page));
}

// Replay halted, once the replay has started and its timeline is there.
async function replayHalted() {
  await page.click('#replay-halted');
  await until('the replay to start', async () => (await pageState(page)).state === 'running');
  await until('the timeline', () => visible(page, '#timeline'));
}

test('a battle fought is replayed, and its timeline seeks back and forward alike', async () => {
  assert.equal(await visible(page, '#replay'), false, 'no record before a battle');
  await fightTheBattle();
  assert.equal(await visible(page, '#timeline'), false, 'a battle has no timeline');

  const started = await pageState(page);
  await replayHalted();
  const replay = (await pageState(page)).replay;
  assert.equal(replay.last, DESTROYED[1]);
  assert.deepEqual(replay.ticks, DESTROYED);
  assert.equal(await page.$$eval('#timeline-ticks .tick', (t) => t.length), DESTROYED.length);

  const N = 200;
  // The first seek waits until the replay is shown (its start-up is over).
  await until('a seek to be taken', async () => (await seek(N)) === null);
  const reached = await arenaPixels();
  assert.equal(await seek(1), null);
  const start = await arenaPixels();
  assert.notEqual(start, reached, 'the start looks unlike pass 200');
  assert.equal(await seek(150), null);
  assert.equal(await seek(N), null);
  assert.equal(await arenaPixels(), reached, 'pass 200 reached forward from the start');
  assert.equal((await pageState(page)).replay.pass, N);
  assert.match(await page.$eval('#timeline-shown', (e) => e.textContent), /pass 200 of 268/);
  // A pass sought is shown at once, however soon after the last frame.
  for (const pass of [50, 250, 120]) {
    const atSeek = await arenaAtSeek(pass);
    assert.equal(atSeek, await arenaPixels(), `pass ${pass} is shown as soon as it is sought`);
  }

  await page.click('#stop');
  const aborted = await battleEnd(page, started.battles);
  assert.equal(await visible(page, '#timeline'), false, 'the timeline goes with its replay');
  // Played through, the replay ends as its battle did; the record is still the battle's.
  await page.click('#replay');
  const played = await battleEnd(page, aborted.battles);
  assert.equal(played.status, 0, played.transcript);
  assert.deepEqual(page.problems, []);
});

// A seek that the replay cannot do (a pass beyond its end, which only a
// slider whose range went past it would ask for) is said on the page, and on
// the status bar in the place of REPLAY; the slider, the transcript and the
// battle stay as they stood, and the replay goes on to its record's end.
test('a seek the replay cannot do is said and changes nothing', async () => {
  const fought = await fightTheBattle();
  await replayHalted();
  const shown = 100, last = DESTROYED[1], beyond = last + 1;
  await until('a seek to be taken', async () => (await seek(shown)) === null);
  const arena = await arenaPixels(), bar = await barPixels();
  const { transcript } = await pageState(page);

  await page.$eval('#timeline-pass', (s, max) => { s.max = max; }, String(beyond));
  const why = `there is no pass ${beyond}: the replay has passes 1 to ${last}`;
  assert.equal(await seek(beyond), why);
  assert.equal(await text(page, '#status'), `The replay stays at pass ${shown}: ${why}.`);
  assert.equal(await page.$eval('#timeline-pass', (s) => s.value), String(shown));
  assert.match(await text(page, '#timeline-shown'), /pass 100 of 268/);
  await until('the status bar to say why', async () => (await barPixels()) !== bar);
  assert.equal(await arenaPixels(), arena);
  assert.equal((await pageState(page)).transcript, transcript);

  assert.equal(await seek(shown), null, 'the pass shown is sought again');
  await until('the status bar to say REPLAY again', async () => (await barPixels()) === bar);
  assert.equal(await arenaPixels(), arena);
  await page.click('#keys button[data-key=" "]');
  const played = await battleEnd(page, fought.battles);
  assert.equal(played.status, 0, played.transcript);
  assert.deepEqual(page.problems, []);
});

// Seeks to `pass` by the slider; the milliseconds it took and the refusal, or null.
const timedSeek = (pass) => page.evaluate((pass) => {
  const slider = document.getElementById('timeline-pass');
  const t = performance.now();
  slider.value = String(pass);
  slider.dispatchEvent(new Event('input'));
  return [performance.now() - t, window.tkPage.replay.refused];
}, pass);

const AT_ONCE_RUNS = 3; // first seeks, each from the replay shown again: the machine is shared

// A figure more than a test: a replay of ten melee tronks over 30,000 passes
// sought by its timeline, to its end as soon as the replay is shown, then to
// passes picked at random, back and forward; every seek lands.
test('a long replay of ten tronks seeks to any pass', async () => {
  const melee = readFileSync(join(top, 'bench', 'melee.tk'), 'latin1').split('\n')
    .filter((line) => !line.startsWith('REM')).join('\n');
  const names = [];
  for (let i = 0; i < 10; ++i) {
    await newTronk(page, `melee${i}`);
    await typeProgram(page, melee);
    names.push(`melee${i}.tk`);
  }
  await choose(page, names);
  await setSettings(page, { seed: '1', 'game-clock': true, pauses: false, sound: false, speed: '0',
    time: '3000', number: '0', adapter: 'vga' });
  const before = await fight(page);
  let ended = await battleEnd(page, before);
  await replayHalted();
  const last = (await pageState(page)).replay.last;
  assert.ok(last > 29000, `the battle lasted ${last} passes`);
  const firsts = [];
  for (let run = 0; run < AT_ONCE_RUNS; ++run) {
    if (run > 0) {
      await page.click('#stop');
      ended = await battleEnd(page, ended.battles);
      await replayHalted();
    }
    let first;
    await until('a seek to be taken', async () => (first = await timedSeek(last))[1] === null);
    firsts.push(first[0]);
  }
  firsts.sort((a, b) => a - b);
  const times = [];
  let x = 12345;
  for (let i = 0; i < 50; ++i) {
    x = (x * 1103515245 + 12345) % 2147483648;
    const [ms, refused] = await timedSeek(1 + (x % last));
    assert.equal(refused, null);
    times.push(ms);
  }
  times.sort((a, b) => a - b);
  console.log(`figure: replay of ${last} passes, ten tronks, in the page: first seek to the end ` +
    `${firsts[AT_ONCE_RUNS >> 1].toFixed(1)} ms (median of ${firsts.map((t) => t.toFixed(0))}); ` +
    `50 seeks to random passes: median ${times[times.length / 2].toFixed(2)} ms, slowest ` +
    `${times.at(-1).toFixed(2)} ms`);
  await page.click('#stop');
  const stopped = await battleEnd(page, ended.battles);

  // Shown again, the replay is fought ahead while it stands halted: the
  // timeline's ready part grows to its end, and a seek there is then at once.
  await replayHalted();
  const shown = performance.now();
  await until('the replay to be fought ahead to its end',
    async () => (await pageState(page)).replay.ready === last);
  const ahead = performance.now() - shown;
  const [ms, refused] = await timedSeek(last);
  assert.equal(refused, null);
  const width = await page.$eval('#timeline-ready', (e) => e.style.width);
  assert.equal(width, '100%');
  console.log(`figure: the same replay shown halted again is fought ahead to its end in ` +
    `${ahead.toFixed(0)} ms; a seek to its end then takes ${ms.toFixed(1)} ms`);
  await page.click('#stop');
  await battleEnd(page, stopped.battles);
  assert.deepEqual(page.problems, []);
});
