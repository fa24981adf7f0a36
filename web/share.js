// Share links: the chosen tronks and settings as JSON, deflated and in
// base64url, carried in the URL fragment so no server ever sees them. A link
// is read with the game's limits: it inflates to no more than ten programs of
// the longest size can need, and what it carries is checked before use.
import { MAX_FILE, MAX_TRONKS, MIN_TRONKS, fileName, programTooLong, settingErrors } from './checks.js';

const MAX_JSON = 2 * MAX_TRONKS * MAX_FILE + 65536; // room for the escapes of JSON
const MAX_FRAGMENT = 4 * MAX_JSON;                  // base64 of data that did not deflate

async function streamBytes(bytes, transform) {
  const stream = new Blob([bytes]).stream().pipeThrough(transform);
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// Inflates until the end or the limit, whichever comes first.
async function inflate(bytes, limit) {
  const reader = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate'))
    .getReader();
  const parts = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
    if (size > limit) {
      reader.cancel().catch(() => {});
      throw new LinkError(`it inflates to more than ${limit} bytes`);
    }
    parts.push(value);
  }
  return new Blob(parts).text();
}

class LinkError extends Error {}

function toBase64url(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function fromBase64url(text) {
  const s = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  return Uint8Array.from(s, (c) => c.charCodeAt(0));
}

export async function encodeBattle(battle) {
  const json = new TextEncoder().encode(JSON.stringify(battle));
  return toBase64url(await streamBytes(json, new CompressionStream('deflate')));
}

// The tronks of a battle read from JSON, with their names made file names
// and no two alike.
function tronksOf(battle) {
  const list = battle?.tronks;
  if (!Array.isArray(list)) throw new LinkError('it holds no list of tronks');
  if (list.length < MIN_TRONKS || list.length > MAX_TRONKS)
    throw new LinkError(`a battle has ${MIN_TRONKS} to ${MAX_TRONKS} tronks, this one ${list.length}`);
  const seen = new Set();
  return list.map((t, i) => {
    if (typeof t?.text !== 'string') throw new LinkError(`tronk ${i + 1} has no program text`);
    let name = fileName(t.name) || `tronk${i + 1}.tk`;
    for (let k = 2; seen.has(name); ++k) name = name.replace(/\d*\.tk$/, `${k}.tk`);
    seen.add(name);
    const long = programTooLong(name, t.text);
    if (long) throw new LinkError(long);
    return { name, text: t.text };
  });
}

function settingsOf(battle) {
  const s = battle.settings ?? {};
  if (typeof s !== 'object' || Array.isArray(s)) throw new LinkError('its settings are no record');
  const errors = Object.values(settingErrors(s));
  if (errors.length) throw new LinkError(errors.join('; '));
  return s;
}

// What a fragment carries: null for none, { battle } for a good one, and
// { error } saying what is wrong with a damaged one.
export async function decodeBattle(fragment) {
  if (!fragment || !/^#?b=/.test(fragment)) return null;
  const data = fragment.replace(/^#?b=/, '');
  try {
    if (data.length > MAX_FRAGMENT) throw new LinkError(`it is longer than ${MAX_FRAGMENT} characters`);
    if (!/^[A-Za-z0-9_-]+$/.test(data)) throw new LinkError('it holds characters beyond base64url');
    let bytes;
    try {
      bytes = fromBase64url(data);
    } catch {
      throw new LinkError('it is not base64url');
    }
    let json;
    try {
      json = JSON.parse(await inflate(bytes, MAX_JSON));
    } catch (err) {
      if (err instanceof LinkError) throw err;
      throw new LinkError(err instanceof SyntaxError ? 'its data is not JSON' : 'its data does not inflate');
    }
    return { battle: { tronks: tronksOf(json), settings: settingsOf(json) } };
  } catch (err) {
    if (err instanceof LinkError) return { error: err.message };
    throw err;
  }
}
