// Share links: the chosen tronks and settings as JSON, deflated and in
// base64url, carried in the URL fragment so no server ever sees them.
async function streamBytes(bytes, transform) {
  const stream = new Blob([bytes]).stream().pipeThrough(transform);
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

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

// The battle a fragment carries, or null when it carries none or a damaged one.
export async function decodeBattle(fragment) {
  const m = /^#?b=([A-Za-z0-9_-]+)$/.exec(fragment || '');
  if (!m) return null;
  try {
    const bytes = await streamBytes(fromBase64url(m[1]), new DecompressionStream('deflate'));
    const battle = JSON.parse(new TextDecoder().decode(bytes));
    return Array.isArray(battle.tronks) ? battle : null;
  } catch {
    return null;
  }
}
