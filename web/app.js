// The page: the tronk list and its editor, the settings, and the battles,
// each fought by a fresh instance of the game (createTronk, from run.js) on
// the canvas. Nothing of the game runs before Fight: the page's own
// introduction lies over the arena until then. The player's tronks live in
// IndexedDB (store.js), tkscore in the game's IndexedDB folder, written back
// after every change the game makes to it.
import { MAX_FILE, countError, fileName, programTooLong, settingErrors } from './checks.js';
import { copyPane, layOut } from './layout.js';
import { setUpPad } from './pad.js';
import { setUpPanels, showOverlay, showSummary } from './panels.js';
import { decodeBattle, encodeBattle } from './share.js';
import { openStore, whyNotSaved } from './store.js';
import { warmUp } from './warmup.js';
import dodger from '../examples/dodger.tk';
import duck from '../examples/duck.tk';
import hunter from '../examples/hunter.tk';
import runner from '../examples/runner.tk';
import sniper from '../examples/sniper.tk';
import turret from '../examples/turret.tk';

const EXAMPLES = { 'sniper.tk': sniper, 'hunter.tk': hunter, 'runner.tk': runner,
  'dodger.tk': dodger, 'turret.tk': turret, 'duck.tk': duck };
const PAGE_KEY = 'tronk.page'; // the settings and the ticked tronks, across reloads
const SCORE_DIR = '/data';   // IndexedDB: the score table
const PLAY_DIR = '/play';    // memory: the chosen programs, the current folder
const RECORD = 'battle.json'; // the record of the battle fought, in the current folder
const $ = (id) => document.getElementById(id);
const canvas = $('canvas');
const timings = window.tkTimings;
timings.appStart = performance.now();
// The first time each step of loading is reached, for those who measure it.
const mark = (step) => { if (timings[step] === undefined) timings[step] = performance.now(); };
const page = { state: 'loading', status: null, transcript: '', battles: 0, notices: [], log: [],
  frames: 0, pendingSync: Promise.resolve() };
window.tkPage = page; // what the page is doing, for those who watch it

// The page's event log: what happened (a key on the arena, the game's exit),
// when, and in which of the frames counted while a battle is on.
function note(what, detail) {
  page.log.push({ what, detail, ms: performance.now(), frame: page.frames });
}
function countFrames() {
  page.frames += 1;
  if (page.state === 'running') requestAnimationFrame(countFrames);
}

// A message over the page that stays until the next one, or until closed.
function notify(text) {
  page.notices.push(text);
  const p = $('notice');
  p.textContent = text;
  p.hidden = !text;
}
$('notice').addEventListener('click', () => { $('notice').hidden = true; });

// ---- The tronks --------------------------------------------------------------

let store = null;     // the player's tronks, once read
let own = {};         // name -> text, the player's tronks
let shared = null;    // name -> text of a shared battle while it is shown
let myChosen = null;  // the player's ticks, kept while a shared battle is shown
let chosen = new Set(['sniper.tk', 'duck.tk']);
let current = 'sniper.tk';

const isExample = (name) => Object.hasOwn(EXAMPLES, name);
const isLocked = (name) => shared !== null || isExample(name);
const textOf = (name) => (shared ? shared.get(name)
  : isExample(name) ? EXAMPLES[name] : own[name]);
const allNames = () => (shared ? [...shared.keys()]
  : [...Object.keys(EXAMPLES), ...Object.keys(own).sort()]);
const chosenNames = () => allNames().filter((n) => chosen.has(n));

// Saves one tronk; a failure is said on the page with its reason. Writes of
// one tronk are kept in order, and only the last text waiting is written.
const writing = new Map();
function saveTronk(name) {
  const was = writing.get(name) || Promise.resolve();
  const next = was.then(() => (name in own ? store.put(name, own[name]) : store.remove(name)))
    .then(() => { if ($('notice').dataset.failed === name) notify(''); })
    .catch((err) => {
      notify(`${name} could not be saved: ${whyNotSaved(err)}. Download it to keep it.`);
      $('notice').dataset.failed = name;
    });
  writing.set(name, next);
  return next;
}

function freeName(wanted) {
  const name = fileName(wanted) || 'tronk.tk';
  if (textOf(name) === undefined) return name;
  for (let i = 2; ; ++i) {
    const other = name.replace(/\.tk$/, `${i}.tk`);
    if (textOf(other) === undefined) return other;
  }
}

function renderList() {
  const list = $('tronk-list');
  list.replaceChildren(...allNames().map((name) => {
    const li = document.createElement('li');
    li.dataset.name = name;
    li.classList.toggle('current', name === current);
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = chosen.has(name);
    box.setAttribute('aria-label', `fight with ${name}`);
    box.addEventListener('change', () => {
      box.checked ? chosen.add(name) : chosen.delete(name);
      keepPage();
      updateButtons();
    });
    li.append(box, ` ${name}`);
    if (isExample(name) && !shared) li.append(Object.assign(document.createElement('span'),
      { className: 'example', textContent: ' example' }));
    li.addEventListener('click', (e) => { if (e.target !== box) openTronk(name); });
    return li;
  }));
  updateButtons();
}

// ---- The editor --------------------------------------------------------------

// Loaded after the page is ready (see main); until then the tronk to show
// and the line to mark wait for it.
let editor = null;
let pendingLine = null;

async function loadEditor() {
  const { createEditor } = await import('./editor.js');
  editor = createEditor($('editor'), textOf(current), isLocked(current), {
    changed(text) {
      if (isLocked(current)) return;
      own[current] = text;
      $('error-line').textContent = '';
      saveTronk(current);
    },
    tooLong: (text) => programTooLong(current, text),
    refused: (why) => notify(`${why}: the edit is not taken.`),
  });
  if (pendingLine !== null) editor.markLine(pendingLine);
}

function editorTitle(name) {
  if (shared) return `Editor: ${name} (shared, read-only)`;
  return `Editor: ${name}${isExample(name) ? ' (example, read-only)' : ''}`;
}

function openTronk(name) {
  current = name;
  pendingLine = null;
  editor?.show(textOf(name), isLocked(name));
  $('editing').textContent = editorTitle(name);
  $('error-line').textContent = '';
  renderList();
}

function addTronk(name, text) {
  own[name] = text;
  saveTronk(name);
  openTronk(name);
}

$('new').addEventListener('click', () => {
  const wanted = prompt('Name of the new tronk', 'mine.tk');
  if (wanted === null) return;
  const name = freeName(wanted);
  addTronk(name, 'REM ' + name + '\n10 A = A + 10\nR = SCAN(A)\nIF R < 0 THEN AIM = A : SHOT = -R\nGOTO 10\n');
});
$('rename').addEventListener('click', () => {
  if (isLocked(current)) return;
  const name = fileName(prompt('New name', current));
  if (!name || name === current) return;
  if (textOf(name) !== undefined) return alert(`${name} exists already.`);
  const [old, text] = [current, own[current]];
  delete own[old];
  saveTronk(old);
  if (chosen.delete(old)) chosen.add(name);
  addTronk(name, text);
  keepPage();
});
$('delete').addEventListener('click', () => {
  if (isLocked(current) || !confirm(`Delete ${current}?`)) return;
  delete own[current];
  chosen.delete(current);
  saveTronk(current);
  keepPage();
  openTronk('sniper.tk');
});
// A file over the game's size limit is refused before it is read.
$('load').addEventListener('change', async (e) => {
  for (const file of e.target.files) {
    const name = freeName(file.name);
    if (file.size > MAX_FILE) {
      notify(`Program ${file.name} is too long: ${file.size} bytes, at most ${MAX_FILE} are allowed. ` +
        'It is not loaded.');
      continue;
    }
    addTronk(name, await file.text());
  }
  e.target.value = '';
});
$('download').addEventListener('click', () => {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([textOf(current)], { type: 'text/plain' }));
  a.download = current;
  a.click();
  URL.revokeObjectURL(a.href);
});

// An example of the reference becomes a tronk of the player's own.
function loadExample(text) {
  if (shared) leaveShared();
  addTronk(freeName('example.tk'), text);
  $('reference').close();
}

// An error report of the game ('program "NAME.TK":... in line N') marks that
// line when the tronk is the one in the editor, and opens it otherwise.
function showError(text) {
  const m = /program "([^"]+)":(.*?) in line (\d+)/.exec(text);
  if (!m) return;
  const name = allNames().find((n) => n.toUpperCase() === m[1].toUpperCase());
  if (!name) return;
  if (name !== current) openTronk(name);
  const line = Number(m[3]);
  if (editor) editor.markLine(line);
  else pendingLine = line;
  $('error-line').textContent = `${name}: ${m[2]} in line ${line}`;
}

// ---- Settings ----------------------------------------------------------------

const FIELDS = [['adapter', 'adapter'], ['time', 'time'], ['number', 'number'], ['speed', 'speed'],
  ['seed', 'seed']];
const BOXES = [['sound', 'sound'], ['pauses', 'pauses'], ['game-clock', 'gameClock'],
  ['afterglow', 'afterglow'], ['colours', 'colours']];

function settings() {
  const s = {};
  for (const [id, key] of FIELDS) s[key] = $(id).value.trim();
  for (const [id, key] of BOXES) s[key] = $(id).checked;
  return s;
}

function applySettings(s) {
  for (const [id, key] of FIELDS) if (s[key] !== undefined) $(id).value = String(s[key]);
  for (const [id, key] of BOXES) if (s[key] !== undefined) $(id).checked = Boolean(s[key]);
  checkSettings();
}

// Marks each wrong field and says what it takes; true when all are good.
function checkSettings() {
  const errors = settingErrors(settings());
  for (const [id, key] of FIELDS) {
    $(id).classList.toggle('invalid', key in errors);
    $(id).setAttribute('aria-invalid', String(key in errors));
  }
  $('settings-error').textContent = Object.values(errors).join('. ');
  updateButtons();
  return Object.keys(errors).length === 0;
}

// The settings and the player's ticks outlive a reload; a shared battle's
// are its own and are not kept.
function keepPage() {
  if (shared) return;
  try {
    localStorage.setItem(PAGE_KEY, JSON.stringify({ settings: settings(), chosen: [...chosen] }));
  } catch { /* the page works on without it */ }
}

function restorePage() {
  let kept;
  try {
    kept = JSON.parse(localStorage.getItem(PAGE_KEY) || 'null');
  } catch {
    return;
  }
  if (kept?.settings && Object.keys(settingErrors(kept.settings)).length === 0)
    applySettings(kept.settings);
  if (Array.isArray(kept?.chosen))
    chosen = new Set(kept.chosen.filter((n) => textOf(n) !== undefined));
}

for (const [id] of [...FIELDS, ...BOXES])
  $(id).addEventListener(id === 'adapter' || BOXES.some(([b]) => b === id) ? 'change' : 'input',
    () => { checkSettings(); keepPage(); });

function commandLine(s, names) {
  const args = ['--adapter', s.adapter, '--speed', s.speed];
  if (s.seed !== '') args.push('--seed', s.seed);
  if (s.gameClock) args.push('--game-clock');
  if (s.afterglow === false) args.push('--afterglow', 'off');
  if (s.colours === false) args.push('--mono');
  return [...args, '--record', RECORD, '--', ...names];
}

// A replay of the last battle's record, halted at its start or playing.
function replayLine(s, halted) {
  return ['--speed', s.speed, '--replay', RECORD, ...(halted ? ['--halted'] : [])];
}

// The page gives its own introduction, so the game's is left out.
function environment(s) {
  const env = { TKTIME: String(s.time), TKNUMBER: String(s.number), TKNOINTRO: '' };
  if (!s.sound) env.TKNOSOUND = '';
  if (!s.pauses) env.TKNOPAUSE = '';
  return env;
}

// ---- The game ----------------------------------------------------------------

const wasm = window.tkWasm; // compiling since the page's head
const NO_GAME = 'This browser cannot run the game';
let game = null;      // the instance fighting now
let exited = null;    // its exit status, once it has ended

// What the game wrote: page.transcript keeps its newest TRANSCRIPT_KEPT
// characters or more, enough for the summary and the last words, and the pane
// shows its newest TRANSCRIPT_SHOWN. The lines of a frame are added to the
// pane at once when the browser draws, so a tronk that prints in every turn
// costs one small addition a frame, not a rewrite of all it printed before.
const TRANSCRIPT_KEPT = 1 << 23;
const TRANSCRIPT_SHOWN = 1 << 20;
let unshown = [];      // lines written since the pane was last drawn
let unshownChars = 0;  // their characters
let shownChars = 0;    // characters the pane holds

function showTranscript() {
  if (unshown.length === 0) return;
  const pre = $('transcript');
  const text = (unshown.join('\n') + '\n').slice(-TRANSCRIPT_SHOWN);
  unshown = [];
  unshownChars = 0;
  pre.append(text);
  shownChars += text.length;
  while (shownChars > TRANSCRIPT_SHOWN) {
    shownChars -= pre.firstChild.textContent.length;
    pre.firstChild.remove();
  }
  pre.scrollTop = pre.scrollHeight;
}

function clearTranscript() {
  page.transcript = '';
  unshown = [];
  unshownChars = 0;
  shownChars = 0;
  $('transcript').textContent = '';
}

// Keeps the newest TRANSCRIPT_KEPT characters from a whole line on, once the
// text has grown to twice that: each character is cut once.
function keepTranscriptEnd() {
  if (page.transcript.length <= 2 * TRANSCRIPT_KEPT) return;
  const cut = page.transcript.length - TRANSCRIPT_KEPT;
  page.transcript = page.transcript.slice(page.transcript.indexOf('\n', cut) + 1);
}

function dropUnshown() {
  let n = 0;
  while (unshownChars > TRANSCRIPT_SHOWN) unshownChars -= unshown[n++].length + 1;
  unshown.splice(0, n);
}

function transcriptLine(line) {
  page.transcript += line + '\n';
  keepTranscriptEnd();
  if (unshown.push(line) === 1) requestAnimationFrame(showTranscript);
  unshownChars += line.length + 1;
  // A hidden page draws no frames: what it could never show is let go.
  if (unshownChars > 2 * TRANSCRIPT_SHOWN) dropUnshown();
  showError(line);
}

function syncScores(fs) {
  return new Promise((resolve) => fs.syncfs(false, (err) => {
    if (err) transcriptLine(`(the score table could not be kept: ${err})`);
    resolve();
  }));
}

// tkscore is replaced by a rename when the game writes it: each one is
// written back to IndexedDB as soon as the one before is, so the ratings
// survive a closed tab.
function keepScoresSynced(fs) {
  const rename = fs.rename;
  fs.rename = (from, to) => {
    rename.call(fs, from, to);
    if (to.startsWith(SCORE_DIR + '/'))
      page.pendingSync = page.pendingSync.then(() => syncScores(fs));
  };
}

// The current folder holds the programs, in memory, and a link to the score
// table in IndexedDB, which the game follows when it updates the table.
function prepareFiles(m, programs) {
  const fs = m.FS;
  fs.mkdir(SCORE_DIR);
  fs.mount(fs.filesystems.IDBFS, {}, SCORE_DIR);
  fs.mkdir(PLAY_DIR);
  fs.symlink(`${SCORE_DIR}/tkscore`, `${PLAY_DIR}/tkscore`);
  m.addRunDependency('tkscore');
  fs.syncfs(true, (err) => {
    if (err) transcriptLine(`(the score table could not be read: ${err})`);
    mark('scoresRead');
    for (const [name, text] of programs) fs.writeFile(`${PLAY_DIR}/${name}`, text);
    fs.chdir(PLAY_DIR);
    keepScoresSynced(fs);
    m.removeRunDependency('tkscore');
  });
}

// The last picture of the graphics screen: a battle ends on the text
// screen, and the page then shows the arena with the score table again.
let leftPicture = null;
function keepLeftPicture(from) {
  leftPicture = from.getContext('2d').getImageData(0, 0, from.width, from.height);
}

function showLeftPicture() {
  if (!leftPicture) return;
  canvas.width = leftPicture.width;
  canvas.height = leftPicture.height;
  canvas.getContext('2d').putImageData(leftPicture, 0, 0);
  layOut();
  copyPane();
}

// Every picture: the inspector's pane follows it, and the first picture of
// the arena after Fight is timed.
function presented() {
  copyPane();
  if (game?.tkGraphics && timings.arena === undefined && timings.fight !== undefined)
    timings.arena = performance.now() - timings.fight;
}

// The game's loop: main begins the battle, then each step fights it for a
// share of a task and says what it stands at (web/driver.cpp). More to do
// goes on at the next task, once the browser has painted and taken keys, so
// the tab answers at any speed; a wait goes on at the next frame. Once the
// battle is over, the score table it wrote is kept before the run ends with
// the battle's status. An exit is seen by quit; any other failure is said.
const STEP_MS = 8;
const STEP_MORE = 0;
const STEP_END = 4;
function runMain(instance, args, failed) {
  const all = ['run', ...args];
  const argv = instance._malloc(4 * (all.length + 1));
  all.forEach((arg, i) => {
    const n = instance.lengthBytesUTF8(arg) + 1;
    const at = instance._malloc(n);
    instance.stringToUTF8(arg, at, n);
    instance.setValue(argv + 4 * i, at, 'i32');
  });
  instance.setValue(argv + 4 * all.length, 0, 'i32');
  const guarded = (call) => {
    try {
      return call();
    } catch (err) {
      if (err?.name !== 'ExitStatus') failed(err);
      return null;
    }
  };
  const status = guarded(() => instance.ccall('main', 'number', ['number', 'number'],
    [all.length, argv]));
  if (status === null) return;
  if (!instance._tk_fighting()) return guarded(() => instance._tk_finish(status));
  const channel = new MessageChannel();
  const step = () => {
    const need = guarded(() => instance._tk_step(STEP_MS));
    if (!$('timeline').hidden) guarded(() => showReady(instance));
    if (need === STEP_MORE) channel.port2.postMessage(0);
    else if (need === STEP_END) page.pendingSync.then(() => guarded(() =>
      instance._tk_finish(instance._tk_status())));
    else if (need !== null) requestAnimationFrame(step);
  };
  channel.port1.onmessage = step;
  step();
}

async function stopGame() {
  if (!game) return;
  game._tk_close_screen();
  await exited;
}

// Fights `args` with the files given (name and text), in a fresh instance;
// the run's exit status, once it has ended.
async function startGame(files, args, s) {
  await stopGame();
  const module = await wasm;
  let ended;
  exited = new Promise((resolve) => { ended = resolve; });
  clearTranscript();
  leftPicture = null;
  const instance = await createTronk({
    canvas, noInitialRun: true,
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(module, imports).then((i) => receive(i, module));
      return {};
    },
    print: transcriptLine, printErr: transcriptLine, stdin: () => null,
    onCanvasSize: layOut, onPresent: presented, onScreenLeft: keepLeftPicture,
    preRun: [(m) => { Object.assign(m.ENV, environment(s)); prepareFiles(m, files); }],
    // Every way out of the game (an exit inside it, or main's return that
    // runMain turns into one) ends here, also while its call is still pending.
    quit: (status, toThrow) => {
      note('exit', status);
      ended(status);
      throw toThrow;
    },
  });
  mark('instance');
  game = instance;
  updateButtons();
  mark('main');
  runMain(instance, args, (err) => {
    transcriptLine(`(the game failed: ${err.message || err})`);
    ended(-1);
  });
  if (args.includes('--replay') && instance._tk_fighting()) showTimeline(instance);
  const status = await exited;
  hideTimeline();
  if (!args.includes('--replay')) keepRecord(instance.FS);
  await page.pendingSync;
  await syncScores(instance.FS);
  if (game === instance) game = null;
  updateButtons();
  return status;
}

// Why Fight cannot start now, or null.
function whyNoFight() {
  if (page.state === 'loading') return 'The game is loading';
  if (page.state === 'unusable') return NO_GAME;
  if (page.state === 'running') return 'A battle is on';
  const bad = Object.values(settingErrors(settings()));
  if (bad.length) return `Fix the settings: ${bad.join('. ')}`;
  return countError(chosenNames().length, settings().number);
}

// The record of the battle just fought, for Replay; null when it wrote none.
let record = null;
function keepRecord(fs) {
  try {
    record = fs.readFile(`${PLAY_DIR}/${RECORD}`);
  } catch {
    record = null;
  }
}

// Why Replay cannot start now, or null: it needs a record, and the page as
// Fight does, but not the ticks.
function whyNoReplay() {
  if (!record) return 'No battle was fought yet';
  if (page.state === 'loading' || page.state === 'running') return whyNoFight();
  const bad = Object.values(settingErrors(settings()));
  return bad.length ? `Fix the settings: ${bad.join('. ')}` : null;
}

function fight() {
  const names = chosenNames();
  if (whyNoFight()) return;
  battle(`Fighting ${names.join(', ')}`, names.map((n) => [n, textOf(n)]),
    commandLine(settings(), names));
}

function replay(halted) {
  if (whyNoReplay()) return;
  battle(`Replaying the last battle${halted ? ', halted at its start' : ''}`,
    [[RECORD, record]], replayLine(settings(), halted));
}

// Runs the game on the canvas: a battle or a replay, `what` says which.
function battle(what, files, args) {
  showOverlay(null);
  $('error-line').textContent = '';
  editor?.clearMark();
  timings.fight = performance.now();
  timings.arena = undefined;
  $('status').textContent = `${what}: the buttons below give the keys.`;
  canvas.focus();
  page.state = 'running';
  requestAnimationFrame(countFrames);
  updateButtons();
  startGame(files, args, settings()).catch((err) => {
    transcriptLine(`(the game could not start: ${err.message || err})`);
    return -1;
  }).then((status) => {
    showLeftPicture();
    page.status = status;
    page.state = 'ended';
    page.battles += 1;
    updateButtons();
    if (status === 0) {
      showSummary(page.transcript);
      $('status').textContent = 'The battle is over: its summary is over the arena.';
    } else {
      const why = page.transcript.trim().split('\n').pop() || '';
      $('status').textContent = `The game ended with status ${status}${why ? `: ${why}` : ''}.`;
    }
  });
}

function updateButtons() {
  const why = whyNoFight();
  const idle = page.state !== 'running';
  $('fight').disabled = why !== null;
  $('fight').title = why || `Fight with ${chosenNames().join(', ')}`;
  for (const id of ['replay', 'replay-halted']) {
    $(id).disabled = whyNoReplay() !== null;
    $(id).hidden = !record;
  }
  $('chosen-count').textContent = `(${chosenNames().length} ticked: 2 to 10 fight)`;
  for (const b of $('keys').querySelectorAll('button')) b.disabled = !game;
  $('rename').disabled = $('delete').disabled = isLocked(current);
  $('new').disabled = $('load').disabled = shared !== null;
  $('scores-reset').hidden = !idle;
  if (page.state === 'ready' || page.state === 'ended')
    if (why && why !== 'A battle is on') $('status').textContent = `${why}.`;
    else if (page.state === 'ready') $('status').textContent = 'Press Fight.';
}

$('fight').addEventListener('click', fight);
$('replay').addEventListener('click', () => replay(false));
$('replay-halted').addEventListener('click', () => replay(true));

// ---- The timeline of a replay ------------------------------------------------

// A slider from the first pass to the last, with a tick at each pass in
// which tronks were destroyed; moving it seeks there, and a seek that is
// not done says why and leaves the battle and the slider as they stood.
let shownPass = 1;
function showTimeline(instance) {
  const last = instance._tk_last_pass();
  const slider = $('timeline-pass');
  slider.max = String(last);
  slider.value = '1';
  shownPass = 1;
  const ticks = [];
  for (let i = 0; i < instance._tk_destroyed_count(); ++i) ticks.push(instance._tk_destroyed_pass(i));
  $('timeline-ticks').replaceChildren(...ticks.map((p) => Object.assign(document.createElement('span'), {
    className: 'tick', title: `pass ${p}: destroyed`,
    style: `left: ${last > 1 ? ((p - 1) / (last - 1)) * 100 : 0}%`,
  })));
  $('timeline-shown').textContent = `pass 1 of ${last}`;
  page.replay = { last, ticks, pass: null, seeks: 0, refused: null, ready: 0 };
  $('timeline-ready').style.width = '0';
  $('timeline').hidden = false;
}

// The part of the timeline that a seek reaches at once: while the replay
// waits, it is fought ahead of the pass shown, and the part grows with it.
function showReady(instance) {
  const ready = instance._tk_ready_pass();
  if (ready === page.replay.ready) return;
  page.replay.ready = ready;
  const last = page.replay.last;
  const part = last > 1 ? Math.max(ready - 1, 0) / (last - 1) : 1;
  $('timeline-ready').style.width = `${part * 100}%`;
}

function hideTimeline() {
  $('timeline').hidden = true;
}

$('timeline-pass').addEventListener('input', () => {
  const slider = $('timeline-pass');
  const pass = Number(slider.value);
  if (!game) return;
  const why = game.ccall('tk_seek', 'string', ['number'], [pass]);
  page.replay.seeks += 1;
  if (why) {
    slider.value = String(shownPass);
    page.replay.refused = why;
    $('status').textContent = `The replay stays at pass ${shownPass}: ${why}.`;
    return;
  }
  shownPass = pass;
  page.replay.pass = pass;
  page.replay.refused = null;
  $('timeline-shown').textContent = `pass ${pass} of ${page.replay.last}`;
  $('status').textContent = `The replay is halted at pass ${pass}.`;
});
$('snapshot').addEventListener('click', () => canvas.toBlob((blob) => {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = 'battle.png';
  a.click();
}));
canvas.addEventListener('keydown', (e) => {
  note('key', e.key);
  timings.keyLatency = timings.keyLatency || [];
  timings.keyLatency.push(performance.now() - e.timeStamp);
});
setUpPad(() => game !== null, (next) => {
  const speed = Number($('speed').value);
  if (Number.isInteger(speed)) $('speed').value = String(next(speed));
  checkSettings();
  keepPage();
});
setUpPanels(() => page.state === 'running');

// ---- The reference ---------------------------------------------------------

let referenceShown = null;
$('show-reference').addEventListener('click', async () => {
  referenceShown ||= import('./reference.js').then(({ renderReference }) =>
    renderReference($('reference-text'), loadExample));
  $('reference').showModal();
  await referenceShown;
});
$('reference-close').addEventListener('click', () => $('reference').close());

// ---- Share links -------------------------------------------------------------

$('share').addEventListener('click', async () => {
  const names = chosenNames();
  const why = countError(names.length, 0);
  if (why) return notify(`${why}: a link shares a battle.`);
  const battle = { tronks: names.map((n) => ({ name: n, text: textOf(n) })), settings: settings() };
  const link = `${location.href.split('#')[0]}#b=${await encodeBattle(battle)}`;
  $('share-link').value = link;
  $('share-link').select();
  try {
    await navigator.clipboard.writeText(link);
    notify(`The link to this battle of ${names.length} tronks is copied (${link.length} characters).`);
  } catch {
    notify('The link to this battle is in the field beside Share link: copy it from there.');
  }
});

// A shared battle is a view of its own: its tronks, read-only and ticked,
// and its settings, until the player keeps them or goes back.
function showShared(battle) {
  myChosen = chosen;
  shared = new Map(battle.tronks.map((t) => [t.name, t.text]));
  chosen = new Set(shared.keys());
  applySettings(battle.settings);
  $('shared-bar').hidden = false;
  $('shared-text').textContent = `A shared battle of ${shared.size} tronks, read-only: press Fight, ` +
    'keep them among your own, or go back to yours.';
  openTronk(battle.tronks[0].name);
}

function leaveShared() {
  shared = null;
  chosen = myChosen;
  $('shared-bar').hidden = true;
  history.replaceState(null, '', location.pathname + location.search);
  openTronk(chosen.values().next().value || 'sniper.tk');
}

// The shared tronks join the player's: one of the same name and text is
// taken as it is, any other gets a free name.
function keepShared() {
  const kept = [];
  const texts = [...shared];
  leaveShared();
  for (const [name, text] of texts) {
    const same = textOf(name) === text ? name : null;
    const taken = same || freeName(name);
    if (!same) {
      own[taken] = text;
      saveTronk(taken);
    }
    kept.push(taken);
  }
  chosen = new Set(kept);
  keepPage();
  openTronk(kept[0]);
}
$('keep-shared').addEventListener('click', keepShared);
$('leave-shared').addEventListener('click', leaveShared);

async function openShared() {
  const read = await decodeBattle(location.hash);
  if (!read) return;
  if (read.error) notify(`This link does not open a battle: ${read.error}. Your own tronks are shown.`);
  else showShared(read.battle);
}
window.addEventListener('hashchange', async () => {
  if (page.state === 'running') return;
  if (shared) leaveShared();
  await openShared();
  updateButtons();
});

// ---- Start -------------------------------------------------------------------

async function main() {
  layOut();
  store = await openStore();
  own = store.own;
  if (!store.kept) notify(`Your tronks are not kept after this page closes: ${store.why}.`);
  restorePage();
  await openShared();
  checkSettings();
  openTronk(shared ? current : (chosen.values().next().value || 'sniper.tk'));
  try {
    await wasm;
  } catch (err) {
    page.state = 'unusable';
    notify(`${NO_GAME} (${err.message || err}): it needs WebAssembly with vector instructions, ` +
      'as Chrome 91, Firefox 89, Safari 16.4 and later have. The tronks can still be edited.');
    updateButtons();
    await loadEditor();
    mark('editor');
    return;
  }
  mark('wasmReady');
  page.state = 'ready';
  updateButtons();
  await loadEditor();
  mark('editor');
  if (await warmUp(createTronk, await wasm, EXAMPLES)) mark('warmedUp');
}
main();
