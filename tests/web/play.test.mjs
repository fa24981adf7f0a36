// The page as a player meets it, at the three sizes of SIZES (the phone with
// touch): the start, the layout, the key buttons and taps, the storage of
// tronks, the checks of settings and links, shared battles, the score table,
// the summary, the reference, and the page's safety.
//
//   TK_WEB_DIR=build-web node --test tests/web/play.test.mjs
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { deflateSync } from 'node:zlib';
import { SIZES, battleEnd, choose, fight, goto, newTronk, onScreen, openPage, pageState,
  setSettings, start, storedScores, storedTronk, text, typeProgram, until, visible } from './support.mjs';

const MAX_FILE = 65525;
const shots = process.env.TK_WEB_SHOTS;
let site;

before(async () => { site = await start(); });
after(async () => { await site?.close(); });

const link = (battle) => `${site.url}#b=${deflateSync(Buffer.from(
  typeof battle === 'string' ? battle : JSON.stringify(battle))).toString('base64url')}`;
const fresh = () => site.browser.createBrowserContext();
const notice = (page) => until('a notice', () => page.$eval('#notice', (n) => !n.hidden && n.textContent));

for (const size of SIZES) {
  describe(`at ${size.name}`, () => {
    let context, page;
    before(async () => {
      context = await fresh();
      page = await openPage(site.browser, size, site.url, context);
    });
    after(async () => {
      assert.deepEqual(page.problems, []);
      await context.close();
    });

    // Fight reaches the arena at once: the page's introduction stood for the
    // game's, and the title and start prompt do not wait.
    test('Fight goes from the introduction straight to the arena, laid out on the screen', async () => {
      assert.ok(await visible(page, '#intro'));
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
      await setSettings(page, { seed: '4', speed: '10', time: '300' });
      const before = await fight(page);
      const ms = await until('the arena', () => page.evaluate(() => window.tkTimings.arena), 10000);
      console.log(`figure: ${size.name}: Fight to the arena ${ms.toFixed(0)} ms, ` +
        `arena at scale ${(await pageState(page)).scale}`);
      assert.ok(!(await visible(page, '#intro')));
      await page.focus('#canvas');
      await page.keyboard.press('F2');
      await until('the inspector', () => page.$eval('#inspector-pane', (p) => !p.hidden));
      const wanted = size.hasTouch ? ['#screen-box', '#keys']
        : ['#screen-box', '#keys', '#fight', '#inspector', '.cm-editor'];
      for (const sel of wanted) assert.ok(await onScreen(page, sel), `${sel} on screen`);
      const box = await page.$eval('#screen-box', (b) => b.getBoundingClientRect().width);
      assert.ok(box >= (size.hasTouch ? size.width - 24 : 640), `arena ${box} wide`);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
      if (shots) await page.screenshot({ path: join(shots, `battle-${size.width}.png`) });
      await page.click('#stop');
      assert.match((await battleEnd(page, before)).transcript, /Battle aborted\./);
    });

    // Each button gives the game its key; a tap on the arena is any key.
    test('the key buttons and a tap on the arena drive the game', async () => {
      await setSettings(page, { speed: '10', time: '300', pauses: true, seed: '4' });
      const before = await fight(page);
      await until('the battle', async () => /Reading in program: duck/.test((await pageState(page)).transcript));
      const press = (key) => (size.hasTouch ? page.tap : page.click).call(page, `#keys [data-key="${key}"]`);
      await press('F9');
      await until('the Speed field to follow F9', async () => (await page.$eval('#speed', (e) => e.value)) === '20');
      await press('F8');
      await press('F8');
      await until('the Speed field to follow F8', async () => (await page.$eval('#speed', (e) => e.value)) === '5');
      await press('F5');
      await until('the halt', () => page.evaluate(() => window.tkPage.transcript !== null));
      await press('F10');
      await until('the abort', async () => /Battle aborted/.test((await pageState(page)).transcript));
      // The table waits for a key (pauses are on): the tap is that key.
      if (size.hasTouch) await page.tap('#screen-box');
      else await page.click('#keys [data-key=" "]');
      await battleEnd(page, before);
      await setSettings(page, { speed: '10' });
    });

    test('a finished battle shows its summary large, and the score table can be seen and reset', async () => {
      await setSettings(page, { seed: '4', speed: '0', time: '60', pauses: false, 'game-clock': true });
      await battleEnd(page, await fight(page));
      assert.ok(await visible(page, '#summary'));
      assert.match(await text(page, '#summary-text'), /^Battle summary:.*\n.*Place Tronk/);
      if (shots) await page.screenshot({ path: join(shots, `summary-${size.width}.png`) });
      await page.click('#show-scores');
      await until('the table', async () => /SNIPER\.TK/.test(await text(page, '#scores-text')));
      assert.match(await storedScores(page), /SNIPER\.TK/);
      page.once('dialog', (d) => d.accept());
      await page.click('#scores-reset');
      await until('the reset', async () => /No battle/.test(await text(page, '#scores-text')));
      assert.equal(await storedScores(page), null);
      await page.click('#scores-close');
    });

    test('tronks are kept in IndexedDB one by one, with the game\'s size limit', async () => {
      await newTronk(page, 'mine');
      await typeProgram(page, 'REM mine\nGOTO 10\n');
      await until('the save', async () => (await storedTronk(page, 'mine.tk')) === 'REM mine\nGOTO 10\n');
      // A file at the limit loads; typing past it is refused and said.
      const load = (name, bytes) => page.$eval('#load', (el, name, n) => {
        const t = new DataTransfer();
        t.items.add(new File(['REM'.padEnd(n)], name));
        el.files = t.files;
        el.dispatchEvent(new Event('change'));
      }, name, bytes);
      await load('full.tk', MAX_FILE);
      await until('the full tronk', async () => (await storedTronk(page, 'full.tk'))?.length === MAX_FILE);
      await page.click('.cm-content');
      await page.keyboard.press('End');
      await page.keyboard.type('x');
      assert.match(await notice(page), /too long: 65526 bytes, at most 65525/);
      assert.equal((await storedTronk(page, 'full.tk')).length, MAX_FILE);
      // A file over the limit is not loaded.
      await page.evaluate(() => { document.getElementById('notice').hidden = true; });
      await load('huge.tk', MAX_FILE + 1);
      assert.match(await notice(page), /huge\.tk is too long: 65526 bytes/);
      assert.equal(await page.$('#tronk-list li[data-name="huge.tk"]'), null);
      await page.click('#tronk-list li[data-name="mine.tk"]');
      // A full storage is said on the page.
      await page.evaluate(() => {
        IDBObjectStore.prototype.put = () => { throw new DOMException('full', 'QuotaExceededError'); };
      });
      await typeProgram(page, 'REM lost?\n');
      assert.match(await notice(page), /mine\.tk could not be saved: the browser's storage for this page is full/);
      // What was saved before comes back with the ticks and settings.
      await setSettings(page, { time: '77' });
      await choose(page, ['mine.tk', 'duck.tk']);
      await goto(page, site.url);
      await until('the editor', () => page.$('.cm-editor'));
      assert.ok(await page.$('#tronk-list li[data-name="mine.tk"]'));
      assert.equal(await page.$eval('#time', (e) => e.value), '77');
      const ticked = await page.$$eval('#tronk-list input:checked', (l) => l.map((b) => b.closest('li').dataset.name));
      assert.deepEqual(ticked.sort(), ['duck.tk', 'mine.tk']);
      await choose(page, ['sniper.tk', 'duck.tk']);
    });

    // Every setting is checked as the game would, before the game sees it.
    test('a wrong setting is marked and keeps Fight back', async () => {
      const cases = [['speed', '100000', /Speed: .* to 1000/], ['time', '', /Time limit/],
        ['time', '0', /Time limit/], ['seed', '-1', /Seed/], ['seed', '4294967296', /Seed/],
        ['number', '10', /Ends when/], ['speed', '1e3', /Speed/]];
      for (const [id, value, message] of cases) {
        const was = await page.$eval(`#${id}`, (e) => e.value);
        await setSettings(page, { [id]: value });
        assert.ok(await page.$eval('#fight', (b) => b.disabled), `${id}=${value}`);
        assert.match(await text(page, '#settings-error'), message);
        assert.ok(await page.$eval(`#${id}`, (e) => e.classList.contains('invalid')));
        await setSettings(page, { [id]: was });
        assert.ok(!(await page.$eval('#fight', (b) => b.disabled)), `${id} back at ${was}`);
      }
    });
  });
}

// Links and shared battles open the same way at every size: one size is enough.
describe('links', () => {
  let context, page;
  before(async () => {
    context = await fresh();
    page = await openPage(site.browser, SIZES[0], site.url, context);
  });
  after(async () => { await context.close(); });

  const quick = { speed: '0', time: '20', pauses: false, gameClock: true };
  const good = { tronks: [{ name: 'sniper.tk', text: 'REM other\n1 GOTO 1\n' },
    { name: 'duck.tk', text: 'END\n' }], settings: quick };
  test('a link that is wrong opens the page with a message saying what', async () => {
    const bomb = `${site.url}#b=${deflateSync(Buffer.from(`{"tronks":[{"name":"a","text":"${' '.repeat(3e6)}"}]}`)).toString('base64url')}`;
    const cases = [
      [link({ tronks: [null] }), /a battle has 2 to 10 tronks, this one 1/],
      [link({ tronks: [null, null] }), /tronk 1 has no program text/],
      [link({ ...good, settings: { adapter: 'xyz' } }), /Adapter: one of vga/],
      [link({ ...good, settings: { speed: 100000 } }), /Speed: .* to 1000/],
      [link({ tronks: Array(12).fill(good.tronks[1]) }), /this one 12/],
      [link({ tronks: [good.tronks[0], { name: 'big', text: ' '.repeat(MAX_FILE + 1) }] }), /big\.tk is too long/],
      [link('not json'), /not JSON/],
      [`${site.url}#b=AAAA`, /does not inflate/],
      [`${site.url}#b=%%%`, /beyond base64url/],
      [bomb, /inflates to more than/],
    ];
    for (const [url, message] of cases) {
      await page.goto('about:blank');
      await goto(page, url);
      assert.match(await notice(page), message, url.slice(0, 80));
      assert.ok(!(await page.$eval('#fight', (b) => b.disabled)));
      assert.ok(await page.$('#tronk-list li[data-name="hunter.tk"]'), 'the player\'s own list');
    }
  });

  // A shared battle is a view of its own until its tronks are kept.
  test('a shared battle opens read-only and ready, and its tronks can be kept', async () => {
    await page.goto('about:blank');
    await goto(page, link(good));
    assert.ok(await visible(page, '#shared-bar'));
    const names = await page.$$eval('#tronk-list li', (l) => l.map((li) => li.dataset.name));
    assert.deepEqual(names, ['sniper.tk', 'duck.tk']);
    assert.match(await text(page, '#editing'), /sniper\.tk \(shared, read-only\)/);
    await until('the editor', () => page.$('.cm-editor'));
    assert.match(await text(page, '.cm-content'), /REM other/);
    assert.equal(await page.$eval('#speed', (e) => e.value), '0');
    assert.ok(!(await page.$eval('#fight', (b) => b.disabled)));
    const s = await battleEnd(page, await fight(page));
    assert.match(s.transcript, /Reading in program: sniper\.tk/);
    await page.click('#keep-shared');
    const kept = await page.$$eval('#tronk-list input:checked', (l) => l.map((b) => b.closest('li').dataset.name));
    assert.deepEqual(kept.sort(), ['duck2.tk', 'sniper2.tk']); // the examples keep their names
    assert.ok(!(await visible(page, '#shared-bar')));
    // The link made from these says so when it is made.
    await page.click('#share');
    assert.match(await notice(page), /link/i);
    assert.match(await page.$eval('#share-link', (e) => e.value), /#b=/);
  });

  // Names, programs, PRINT output and links only ever become text.
  test('nothing of a link, a name or a program runs as script', async () => {
    const evil = '<img src=x onerror=window.pwned=1><script>window.pwned=1</script>';
    const battle = { tronks: [{ name: evil, text: `PRINT "${evil}"\nEND\n` },
      { name: 'b', text: `REM ${evil}\nEND\n` }], settings: { ...quick, seed: '1' } };
    await page.goto('about:blank');
    await goto(page, link(battle));
    await battleEnd(page, await fight(page));
    await page.click('#show-reference');
    await until('the reference', () => page.$('#reference-text h2'));
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.$$eval('img', (l) => l.length), 0);
    assert.equal(await page.$$eval('body script', (l) => l.filter((s) => !s.src).length), 0);
    const csp = await page.$eval('meta[http-equiv="Content-Security-Policy"]', (m) => m.content);
    assert.match(csp, /script-src 'self' 'wasm-unsafe-eval'/);
    assert.deepEqual(page.problems, []); // no 404 (favicon included), no policy refused
  });

  test('the reference is in the page, and its examples load into the editor', async () => {
    await page.goto('about:blank');
    await goto(page, site.url);
    await page.click('#show-reference');
    await until('the reference', () => page.$('#reference-text .example button'));
    assert.match(await text(page, '#reference-text h2'), /The tronk language/);
    const example = await page.$eval('#reference-text .example code', (c) => c.textContent);
    await page.click('#reference-text .example button');
    await until('the example', async () => /example\.tk/.test(await text(page, '#editing')));
    await until('its text', async () => (await storedTronk(page, 'example.tk')) === example);
  });
});
