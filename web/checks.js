// The game's limits, checked by the page before anything reaches the game: a
// setting, a loaded or typed program, a shared link. Each check gives null or
// the message the player reads.
export const MAX_FILE = 65525; // longest program file, in bytes, that the game reads
export const MIN_TRONKS = 2;
export const MAX_TRONKS = 10;
export const MAX_SPEED = 1000;      // passes per second of --speed and F9
export const MIN_SPEED = 1;         // slowest pace F8 reaches
export const MAX_SEED = 4294967295; // --seed takes 32 bits
export const MAX_TIME = 2147483647; // TKTIME is read as 32 bits
export const ADAPTERS = ['vga', 'ega', 'cga', 'herc'];

const encoder = new TextEncoder();

// Why the text is more than the game reads, or null; bytes are counted only
// when the characters alone leave it in doubt.
export function programTooLong(name, text) {
  if (text.length * 3 <= MAX_FILE) return null;
  const n = encoder.encode(text).length;
  return n > MAX_FILE ? `Program ${name} is too long: ${n} bytes, at most ${MAX_FILE} are allowed`
    : null;
}

// A file name the game takes: letters, digits, '_' and '-', ending in .tk.
export function fileName(raw) {
  const base = String(raw ?? '').trim().replace(/\.tk$/i, '').replace(/[^A-Za-z0-9_-]/g, '');
  return base ? `${base.slice(0, 60).toLowerCase()}.tk` : null;
}

// A whole number from low to high written in decimal digits, or null.
function whole(value, low, high) {
  const s = String(value ?? '').trim();
  if (!/^\d{1,10}$/.test(s)) return null;
  const n = Number(s);
  return n >= low && n <= high ? n : null;
}

const CHECKS = {
  adapter: (v) => (ADAPTERS.includes(v) ? null : `Adapter: one of ${ADAPTERS.join(', ')}`),
  time: (v) => (whole(v, 1, MAX_TIME) !== null ? null
    : `Time limit: a whole number of seconds from 1 to ${MAX_TIME}`),
  speed: (v) => (whole(v, 0, MAX_SPEED) !== null ? null
    : `Speed: a whole number of passes per second from 0 (no limit) to ${MAX_SPEED}`),
  seed: (v) => (String(v ?? '').trim() === '' || whole(v, 0, MAX_SEED) !== null ? null
    : `Seed: empty for a random one, or a whole number from 0 to ${MAX_SEED}`),
  number: (v) => (whole(v, 0, MAX_TRONKS - 1) !== null ? null
    : `Ends when: a whole number of tronks from 0 to ${MAX_TRONKS - 1}`),
};
const FLAGS = ['sound', 'pauses', 'gameClock', 'afterglow', 'colours'];

// The message of each setting that is wrong, by name; {} when all are good.
// Settings that are missing keep the page's own.
export function settingErrors(s) {
  const errors = {};
  for (const [key, check] of Object.entries(CHECKS))
    if (s[key] !== undefined) {
      const why = check(s[key]);
      if (why) errors[key] = why;
    }
  for (const key of FLAGS)
    if (s[key] !== undefined && typeof s[key] !== 'boolean') errors[key] = `${key}: true or false`;
  return errors;
}

// Why this many tronks cannot fight with this end number, or null.
export function countError(n, number) {
  if (n < MIN_TRONKS || n > MAX_TRONKS) return `Tick ${MIN_TRONKS} to ${MAX_TRONKS} tronks (${n} ticked)`;
  const need = Number(number) + 1;
  return n < need ? `You need at least ${need} tronks to run when the battle ends at ${number}` : null;
}
