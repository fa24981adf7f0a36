// The arena's size on the page and the inspector as a pane of its own. The
// game's picture is the screen at 4:3 with the status bar under it and, while
// the inspector is open, the inspector's pane at its right. The screen keeps
// one scale that fits the window beside the room kept for the pane and the
// editor, so the pane opening never shrinks it; the pane is copied from the
// right of the picture into its own canvas, shown beside the arena on a wide
// window and under it on a narrow one.
const PANE_W = 380;     // the inspector's pixels in the picture
const BAR_H = 20;       // the status bar's rows under the screen
const GAP = 12;         // between the page's columns
const EDITOR_MIN = 340; // the editor's column keeps at least this
const NARROW = 900;     // below this width the page is one column
const CHROME = 190;     // the status line, the key buttons, the controls and the settings

const $ = (id) => document.getElementById(id);
const canvas = $('canvas');
const box = $('screen-box');
const pane = $('inspector-pane');
const inspector = $('inspector');

// The screen's width in the picture: the rest, if any, is the pane.
const screenWidth = () => Math.round(((canvas.height - BAR_H) * 4) / 3);

// The scale of the screen: whole quarters when it grows, anything that fits
// when it must shrink (a phone).
function fitted(room, size) {
  const k = room / size;
  return k >= 1 ? Math.min(4, Math.floor(k * 4) / 4) : Math.max(0.25, k);
}

function scales(sw, h) {
  const W = document.documentElement.clientWidth, H = window.innerHeight;
  if (W < NARROW) {
    const room = W - 20; // the page's padding and the arena's outline
    return { screen: fitted(room, sw), pane: Math.min(1, room / PANE_W), wide: false };
  }
  const paneK = Math.max(0.6, Math.min(1, (W - sw - 4 * GAP - EDITOR_MIN) / PANE_W));
  const across = W - 4 * GAP - paneK * PANE_W - EDITOR_MIN;
  return { screen: fitted(Math.min(across, ((H - CHROME) * sw) / h), sw), pane: paneK, wide: true };
}

// Sizes the arena, the canvas in it and the pane for the picture as it is now.
export function layOut() {
  const sw = screenWidth(), h = canvas.height;
  const k = scales(sw, h);
  document.body.classList.toggle('narrow', !k.wide);
  box.style.width = `${sw * k.screen}px`;
  box.style.height = `${h * k.screen}px`;
  canvas.style.width = `${canvas.width * k.screen}px`;
  canvas.style.height = `${h * k.screen}px`;
  canvas.classList.toggle('smooth', k.screen < 1);
  inspector.style.width = `${PANE_W * k.pane}px`;
  inspector.style.height = `${h * k.pane}px`;
  document.documentElement.style.setProperty('--arena-width', `${sw * k.screen}px`);
  window.tkPage.scale = k.screen;
}

// After each picture: the pane shows the inspector's part of it, if any.
export function copyPane() {
  const sw = screenWidth();
  const open = canvas.width > sw;
  if (pane.hidden === open) {
    pane.hidden = !open;
    layOut();
  }
  if (!open) return;
  if (inspector.width !== canvas.width - sw || inspector.height !== canvas.height) {
    inspector.width = canvas.width - sw;
    inspector.height = canvas.height;
  }
  inspector.getContext('2d').drawImage(canvas, sw, 0, inspector.width, inspector.height, 0, 0,
    inspector.width, inspector.height);
}

window.addEventListener('resize', layOut);
