// The game's keys as buttons under the arena, for a mouse and for a phone,
// and a tap on the arena as "any key". Each gives the canvas the key event
// the keyboard would, so the game cannot tell them apart. The Speed field
// follows F8 and F9 as the game changes its pace.
import { MAX_SPEED, MIN_SPEED } from './checks.js';

const $ = (id) => document.getElementById(id);
const canvas = $('canvas');

export function pressKey(key) {
  canvas.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
}

// The pace after F8 (slower) or F9 (faster), as the game reckons it.
export function nextSpeed(speed, faster) {
  if (faster) return speed === 0 ? 0 : Math.min(MAX_SPEED, speed * 2);
  return speed === 0 ? MAX_SPEED : Math.max(MIN_SPEED, Math.floor(speed / 2));
}

// running() tells whether a battle is on; speedChanged(value) hears F8 and F9.
export function setUpPad(running, speedChanged) {
  for (const button of $('keys').querySelectorAll('button[data-key]'))
    button.addEventListener('click', () => {
      pressKey(button.dataset.key);
      // A tap keeps the phone's keyboard away; a click leaves the keys with the canvas.
      if (matchMedia('(pointer: fine)').matches) canvas.focus();
    });
  $('screen-box').addEventListener('pointerup', (e) => {
    if (e.pointerType !== 'mouse' && running()) pressKey(' ');
  });
  canvas.addEventListener('keydown', (e) => {
    if (!running() || (e.key !== 'F8' && e.key !== 'F9')) return;
    speedChanged((speed) => nextSpeed(speed, e.key === 'F9'));
  });
}
