// The player's tronks in IndexedDB, one record each under its file name, so
// that one large tronk never keeps the others from being saved. A write that
// fails says why; without IndexedDB the tronks live in memory only, and the
// page says so.
const DB = 'tronks', STORE = 'programs';
const OLD_KEY = 'tronk.programs'; // where earlier pages kept them, all in one entry

const done = (r) => new Promise((ok, fail) => {
  r.onsuccess = () => ok(r.result);
  r.onerror = () => fail(r.error);
});

// A write of its own transaction: settled once the data is stored, or failed
// with the reason (QuotaExceededError when the browser's storage is full).
function write(db, change) {
  return new Promise((ok, fail) => {
    const tx = db.transaction(STORE, 'readwrite');
    change(tx.objectStore(STORE));
    tx.oncomplete = () => ok();
    tx.onabort = tx.onerror = () => fail(tx.error || new Error('the write was aborted'));
  });
}

export function whyNotSaved(err) {
  if (err?.name === 'QuotaExceededError') return 'the browser\'s storage for this page is full';
  return err?.message || String(err);
}

async function readAll(db) {
  const store = db.transaction(STORE).objectStore(STORE);
  const [names, texts] = await Promise.all([done(store.getAllKeys()), done(store.getAll())]);
  return Object.fromEntries(names.map((n, i) => [n, texts[i]]));
}

// Tronks an earlier page left in localStorage move into the database once.
async function moveOld(db, own) {
  let old;
  try {
    old = JSON.parse(localStorage.getItem(OLD_KEY) || 'null');
  } catch {
    return;
  }
  if (!old || typeof old !== 'object') return;
  const moved = Object.entries(old).filter(([n, t]) => typeof t === 'string' && !(n in own));
  await write(db, (s) => { for (const [n, t] of moved) s.put(t, n); });
  for (const [n, t] of moved) own[n] = t;
  localStorage.removeItem(OLD_KEY);
}

// The store: { own, kept, put(name, text), remove(name) }, where own holds
// the tronks read and kept is false when nothing will outlive the page
// (with the reason in why).
export async function openStore() {
  let db;
  try {
    const open = indexedDB.open(DB, 1);
    open.onupgradeneeded = () => open.result.createObjectStore(STORE);
    db = await done(open);
  } catch (err) {
    return { own: {}, kept: false, why: whyNotSaved(err), put: async () => {}, remove: async () => {} };
  }
  const own = await readAll(db);
  await moveOld(db, own).catch(() => {});
  return {
    own, kept: true,
    put: (name, text) => write(db, (s) => s.put(text, name)),
    remove: (name) => write(db, (s) => s.delete(name)),
  };
}
