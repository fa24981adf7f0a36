// What lies over the arena between battles: the page's introduction before
// the first, the battle's summary after each, and the score table, which
// can be seen and reset without fighting. The table is the game's file
// tkscore, which the game keeps in IndexedDB (the database of its folder
// /data); the page reads and deletes that record directly.
const $ = (id) => document.getElementById(id);
const OVERLAYS = ['intro', 'summary', 'scores'];
const SCORE_DB = '/data', FILES = 'FILE_DATA', SCORE_FILE = '/data/tkscore';

export function showOverlay(which) {
  for (const id of OVERLAYS) $(id).hidden = id !== which;
}

// The summary the game wrote at the end of the transcript, or null.
export function showSummary(transcript) {
  const at = transcript.lastIndexOf('Battle summary:');
  if (at < 0) return false;
  $('summary-text').textContent = transcript.slice(at).trimEnd();
  showOverlay('summary');
  return true;
}

const done = (r) => new Promise((ok, fail) => {
  r.onsuccess = () => ok(r.result);
  r.onerror = () => fail(r.error);
});

// The game's score database, or null before the first battle made it.
async function scoreDatabase() {
  const known = await indexedDB.databases?.();
  if (known && !known.some((d) => d.name === SCORE_DB)) return null;
  const db = await done(indexedDB.open(SCORE_DB));
  if (db.objectStoreNames.contains(FILES)) return db;
  db.close();
  return null;
}

export async function readScores() {
  const db = await scoreDatabase();
  if (!db) return null;
  const file = await done(db.transaction(FILES).objectStore(FILES).get(SCORE_FILE));
  db.close();
  return file?.contents ? new TextDecoder('latin1').decode(file.contents) : null;
}

async function deleteScores() {
  const db = await scoreDatabase();
  if (!db) return;
  await new Promise((ok, fail) => {
    const tx = db.transaction(FILES, 'readwrite');
    tx.objectStore(FILES).delete(SCORE_FILE);
    tx.oncomplete = () => ok();
    tx.onabort = tx.onerror = () => fail(tx.error);
  });
  db.close();
}

async function fillScores() {
  let text;
  try {
    text = await readScores();
  } catch (err) {
    text = `The score table could not be read: ${err.message || err}`;
  }
  $('scores-text').textContent = text ?? 'No battle has been counted yet.';
  $('scores-reset').disabled = text === null;
}

// busy() tells whether a battle is on, which writes the table itself.
export function setUpPanels(busy) {
  $('show-scores').addEventListener('click', async () => {
    if ($('scores').hidden) await fillScores();
    showOverlay($('scores').hidden ? 'scores' : null);
  });
  $('scores-close').addEventListener('click', () => showOverlay(null));
  $('summary-close').addEventListener('click', () => showOverlay(null));
  $('scores-reset').addEventListener('click', async () => {
    if (busy() || !confirm('Reset the score table? Every rating and count is lost.')) return;
    try {
      await deleteScores();
    } catch (err) {
      $('scores-text').textContent = `The score table could not be reset: ${err.message || err}`;
      return;
    }
    await fillScores();
  });
}
