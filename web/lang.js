// The tronk language for the editor: keywords, the arena's variables,
// numbers, strings, line labels at the start of a line, and REM to the end
// of the line.
import { StreamLanguage } from '@codemirror/language';

const keywords = new Set(
  ('ABS ACOS AND ASIN ATAN ATAN2 CLS COS END EXP FOR GOSUB GOTO IF INPUT INT KBHIT LN ' +
    'LOCATE NEXT NOT OR PRINT RANDOM REPAIR RETURN SCAN SIN TAN THEN TO').split(' '));
const arena = new Set('XPOS YPOS XVEL YVEL AIM SHOT DMGE POWR TIME'.split(' '));

export const tronkLanguage = StreamLanguage.define({
  name: 'tronk',
  token(stream) {
    if (stream.sol() && stream.match(/^\s*\d+(?=\s|$)/)) return 'labelName';
    if (stream.eatSpace()) return null;
    if (stream.match(/^REM\b.*/i)) return 'comment';
    if (stream.match(/^"[^"]*"?/)) return 'string';
    if (stream.match(/^(\d+\.?\d*|\.\d+)(E[+-]?\d+)?/i)) return 'number';
    if (stream.match(/^[A-Za-z_]\w*/)) {
      const word = stream.current().toUpperCase();
      if (keywords.has(word)) return 'keyword';
      if (arena.has(word)) return 'atom';
      return 'variableName';
    }
    stream.next();
    return 'operator';
  },
});
