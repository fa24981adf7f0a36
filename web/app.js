// The page: the tronk list and its editor, the settings, and the battles,
// each fought by a fresh instance of the game (createTronk, from run.js) on
// the canvas. tkscore lives in IndexedDB and is written back after every
// change the game makes to it.
import { decodeBattle, encodeBattle } from './share.js';
import dodger from '../examples/dodger.tk';
import duck from '../examples/duck.tk';
import hunter from '../examples/hunter.tk';
import runner from '../examples/runner.tk';
import sniper from '../examples/sniper.tk';
import turret from '../examples/turret.tk';

const EXAMPLES = { 'sniper.tk': sniper, 'hunter.tk': hunter, 'runner.tk': runner,
  'dodger.tk': dodger, 'turret.tk': turret, 'duck.tk': duck };
const STORE_KEY = 'tronk.programs';
const SCORE_DIR = '/data';   // IndexedDB: the score table
const PLAY_DIR = '/play';    // memory: the chosen programs, the current folder
const MIN_TRONKS = 2, MAX_TRONKS = 10;
const $ = (id) => document.getElementById(id);
const canvas = $('canvas');
const timings = window.tkTimings;
timings.appStart = performance.now();
// The first time each step of loading is reached, for those who measure it.
const mark = (step) => { if (timings[step] === undefined) timings[step] = performance.now(); };

// ---- The tronks --------------------------------------------------------------

const own = JSON.parse(localStorage.getItem(STORE_KEY) || '{}');
const chosen = new Set(['sniper.tk', 'duck.tk']);
let current = 'sniper.tk';

const isExample = (name) => Object.hasOwn(EXAMPLES, name);
const textOf = (name) => (isExample(name) ? EXAMPLES[name] : own[name]);
const allNames = () => [...Object.keys(EXAMPLES), ...Object.keys(own).sort()];
const saveOwn = () => localStorage.setItem(STORE_KEY, JSON.stringify(own));

// A file name the game takes: letters, digits, '_' and '-', ending in .tk.
function fileName(raw) {
  const base = String(raw || '').trim().replace(/\.tk$/i, '').replace(/[^A-Za-z0-9_-]/g, '');
  return base ? `${base.toLowerCase()}.tk` : null;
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
      updateButtons();
    });
    li.append(box, ` ${name}`);
    if (isExample(name)) li.append(Object.assign(document.createElement('span'),
      { className: 'example', textContent: ' example' }));
    li.addEventListener('click', (e) => { if (e.target !== box) openTronk(name); });
    return li;
  }));
  updateButtons();
}

// ---- The editor --------------------------------------------------------------

// Loaded after the game's first picture (see main); until then the tronk to
// show and the line to mark wait for it.
let editor = null;
let pendingLine = null;

async function loadEditor() {
  const { createEditor } = await import('./editor.js');
  editor = createEditor($('editor'), textOf(current), isExample(current), (text) => {
    if (isExample(current)) return;
    own[current] = text;
    saveOwn();
  });
  if (pendingLine !== null) editor.markLine(pendingLine);
}

function openTronk(name) {
  current = name;
  pendingLine = null;
  editor?.show(textOf(name), isExample(name));
  $('editing').textContent = `Editor: ${name}${isExample(name) ? ' (example, read-only)' : ''}`;
  $('error-line').textContent = '';
  renderList();
}

function addTronk(name, text) {
  own[name] = text;
  saveOwn();
  openTronk(name);
}

$('new').addEventListener('click', () => {
  const name = freeName(prompt('Name of the new tronk', 'mine.tk'));
  addTronk(name, 'REM ' + name + '\n10 A = A + 10\nR = SCAN(A)\nIF R < 0 THEN AIM = A : SHOT = -R\nGOTO 10\n');
});
$('rename').addEventListener('click', () => {
  if (isExample(current)) return;
  const name = fileName(prompt('New name', current));
  if (!name || name === current) return;
  if (textOf(name) !== undefined) return alert(`${name} exists already.`);
  const text = own[current];
  delete own[current];
  if (chosen.delete(current)) chosen.add(name);
  addTronk(name, text);
});
$('delete').addEventListener('click', () => {
  if (isExample(current) || !confirm(`Delete ${current}?`)) return;
  delete own[current];
  chosen.delete(current);
  saveOwn();
  openTronk('sniper.tk');
});
$('load').addEventListener('change', async (e) => {
  for (const file of e.target.files) addTronk(freeName(file.name), await file.text());
  e.target.value = '';
});
$('download').addEventListener('click', () => {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([textOf(current)], { type: 'text/plain' }));
  a.download = current;
  a.click();
  URL.revokeObjectURL(a.href);
});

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

function settings() {
  return {
    adapter: $('adapter').value, sound: $('sound').checked, pauses: $('pauses').checked,
    time: $('time').value, number: $('number').value, speed: $('speed').value,
    seed: $('seed').value.trim(), gameClock: $('game-clock').checked,
    afterglow: $('afterglow').checked, colours: $('colours').checked,
  };
}

function applySettings(s) {
  for (const [id, key] of [['adapter', 'adapter'], ['time', 'time'], ['number', 'number'],
    ['speed', 'speed'], ['seed', 'seed']]) if (s[key] !== undefined) $(id).value = s[key];
  for (const [id, key] of [['sound', 'sound'], ['pauses', 'pauses'], ['game-clock', 'gameClock'],
    ['afterglow', 'afterglow'], ['colours', 'colours']])
    if (s[key] !== undefined) $(id).checked = Boolean(s[key]);
}

function commandLine(s, names) {
  const args = ['--adapter', s.adapter, '--speed', String(Math.max(0, Number(s.speed) || 0))];
  if (/^\d+$/.test(s.seed)) args.push('--seed', s.seed);
  if (s.gameClock) args.push('--game-clock');
  if (s.afterglow === false) args.push('--afterglow', 'off');
  if (s.colours === false) args.push('--mono');
  return [...args, '--', ...names];
}

function environment(s) {
  const env = { TKTIME: String(s.time), TKNUMBER: String(s.number) };
  if (!s.sound) env.TKNOSOUND = '';
  if (!s.pauses) env.TKNOPAUSE = '';
  return env;
}

// ---- The game ----------------------------------------------------------------

const wasm = window.tkWasm; // compiling since the page's head
const page = { state: 'loading', status: null, transcript: '', battles: 0 };
window.tkPage = page; // what the page is doing, for those who watch it
let game = null;      // the instance fighting now
let exited = null;    // its exit status, once it has ended

// The picture comes at its shape already (the screen at 4:3, the status bar,
// the inspector): the page scales it by a whole factor that fits beside the list.
function scaleCanvas(width, height) {
  const room = Math.max(width, window.innerWidth - 420);
  const k = Math.max(1, Math.floor(room / width));
  canvas.style.width = `${width * k}px`;
  canvas.style.height = `${height * k}px`;
}

function transcriptLine(line) {
  page.transcript += line + '\n';
  const pre = $('transcript');
  pre.textContent = page.transcript;
  pre.scrollTop = pre.scrollHeight;
  showError(line);
}

function syncScores(fs) {
  return new Promise((resolve) => fs.syncfs(false, (err) => {
    if (err) transcriptLine(`(the score table could not be kept: ${err})`);
    resolve();
  }));
}

// tkscore is replaced by a rename when the game writes it: each one is
// written back to IndexedDB at once, so the ratings survive a closed tab.
function keepScoresSynced(fs) {
  const rename = fs.rename;
  fs.rename = (from, to) => {
    rename.call(fs, from, to);
    if (to.startsWith(SCORE_DIR + '/')) page.pendingSync = syncScores(fs);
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
  scaleCanvas(canvas.width, canvas.height);
}

let pictured;
const pictureShown = new Promise((resolve) => { pictured = resolve; });
function firstPicture() {
  mark('firstPicture');
  pictured();
}

// Runs main as an asynchronous call, since it sleeps in the event loop, and
// ends the program with its status once it returns.
function runMain(instance, args) {
  const all = ['run', ...args];
  const argv = instance._malloc(4 * (all.length + 1));
  all.forEach((arg, i) => {
    const n = instance.lengthBytesUTF8(arg) + 1;
    const at = instance._malloc(n);
    instance.stringToUTF8(arg, at, n);
    instance.setValue(argv + 4 * i, at, 'i32');
  });
  instance.setValue(argv + 4 * all.length, 0, 'i32');
  instance.ccall('main', 'number', ['number', 'number'], [all.length, argv], { async: true })
    .then((status) => instance._tk_finish(status))
    .catch(() => {}); // the exit itself unwinds as an exception; quit has the status
}

async function stopGame() {
  if (!game) return;
  game._tk_close_screen();
  await exited;
}

async function startGame(names, s) {
  await stopGame();
  const programs = names.map((n) => [n, textOf(n)]);
  const module = await wasm;
  let ended;
  exited = new Promise((resolve) => { ended = resolve; });
  page.transcript = '';
  leftPicture = null;
  const instance = await createTronk({
    canvas, noInitialRun: true,
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(module, imports).then((i) => receive(i, module));
      return {};
    },
    print: transcriptLine, printErr: transcriptLine, stdin: () => null,
    onCanvasSize: scaleCanvas, onPresent: firstPicture, onScreenLeft: keepLeftPicture,
    preRun: [(m) => { Object.assign(m.ENV, environment(s)); prepareFiles(m, programs); }],
    // Every way out of the game (an exit inside it, or main's return that
    // runMain turns into one) ends here, also while its call is still pending.
    quit: (status, toThrow) => {
      ended(status);
      throw toThrow;
    },
  });
  mark('instance');
  game = instance;
  updateButtons();
  mark('main');
  runMain(instance, commandLine(s, names));
  const status = await exited;
  await page.pendingSync;
  await syncScores(instance.FS);
  if (game === instance) game = null;
  updateButtons();
  return status;
}

function fight() {
  const names = allNames().filter((n) => chosen.has(n));
  $('status').textContent = `Fighting ${names.join(', ')}: click the arena for the keys (F10 aborts).`;
  canvas.focus();
  page.state = 'running';
  startGame(names, settings()).then((status) => {
    showLeftPicture();
    page.status = status;
    page.state = 'ended';
    page.battles += 1;
    updateButtons();
    $('status').textContent = status === 0 ? 'The battle is over: the score table is above.'
      : `The game ended with status ${status}: see its report below.`;
  });
}

function updateButtons() {
  const n = chosen.size;
  $('fight').disabled = page.state === 'loading' || n < MIN_TRONKS || n > MAX_TRONKS;
  $('fight').title = `${n} chosen: pick ${MIN_TRONKS} to ${MAX_TRONKS}`;
  $('stop').disabled = !game;
  $('rename').disabled = $('delete').disabled = isExample(current);
}

$('fight').addEventListener('click', fight);
$('stop').addEventListener('click', () => {
  canvas.dispatchEvent(new KeyboardEvent('keydown', { key: 'F10', bubbles: true }));
  canvas.focus();
});
$('snapshot').addEventListener('click', () => canvas.toBlob((blob) => {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = 'battle.png';
  a.click();
}));
canvas.addEventListener('keydown', (e) => {
  timings.keyLatency = timings.keyLatency || [];
  timings.keyLatency.push(performance.now() - e.timeStamp);
});

// ---- Share links -------------------------------------------------------------

$('share').addEventListener('click', async () => {
  const names = allNames().filter((n) => chosen.has(n));
  const battle = { tronks: names.map((n) => ({ name: n, text: textOf(n) })), settings: settings() };
  const link = `${location.href.split('#')[0]}#b=${await encodeBattle(battle)}`;
  $('share-link').value = link;
  $('share-link').select();
  navigator.clipboard?.writeText(link).catch(() => {});
});

// The tronks of a shared battle join the list (an example or one of the
// player's own with the same text is taken as it is) and are chosen.
async function openShared() {
  const battle = await decodeBattle(location.hash);
  if (!battle) return false;
  chosen.clear();
  for (const { name, text } of battle.tronks) {
    const same = allNames().find((n) => textOf(n) === text && n === fileName(name));
    const taken = same || freeName(name);
    if (!same) own[taken] = String(text);
    chosen.add(taken);
  }
  saveOwn();
  if (battle.settings) applySettings(battle.settings);
  $('status').textContent = 'A shared battle: press Fight.';
  return true;
}

// ---- Start -------------------------------------------------------------------

async function main() {
  // A shared battle chooses the tronks, so the list is shown once it is read.
  const shared = await openShared();
  openTronk(current);
  // The game's introduction on the canvas until the first battle. The title
  // comes first: the editor is loaded once it is up (or the game has ended).
  const intro = { ...settings(), pauses: true, sound: false };
  const introEnded = startGame([...chosen].slice(0, MAX_TRONKS), intro);
  await Promise.race([pictureShown, introEnded]);
  await loadEditor();
  page.state = 'ready';
  updateButtons();
  if (!shared) $('status').textContent = 'Pick 2 to 10 tronks and press Fight.';
}
main();
