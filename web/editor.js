// The editor beside the arena, with line numbers and the tronk language. It is
// the page's largest part and the title does not need it, so the page loads it
// once the game is on the canvas.
import { basicSetup, EditorView } from 'codemirror';
import { Compartment, EditorState, StateEffect, StateField } from '@codemirror/state';
import { Decoration } from '@codemirror/view';
import { tronkLanguage } from './lang.js';

const markError = StateEffect.define();
const errorLine = StateField.define({
  create: () => Decoration.none,
  update(marks, tr) {
    for (const e of tr.effects) if (e.is(markError)) {
      if (e.value === null || e.value > tr.state.doc.lines) return Decoration.none;
      const line = tr.state.doc.line(e.value);
      return Decoration.set([Decoration.line({ class: 'cm-errorLine' }).range(line.from)]);
    }
    return tr.docChanged ? Decoration.none : marks;
  },
  provide: (f) => EditorView.decorations.from(f),
});

// An editor in parent showing text; changed(text) hears every edit.
export function createEditor(parent, text, locked, changed) {
  const readOnly = new Compartment();
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: text,
      extensions: [basicSetup, tronkLanguage, errorLine, readOnly.of(EditorState.readOnly.of(locked)),
        EditorView.updateListener.of((u) => { if (u.docChanged) changed(u.state.doc.toString()); })],
    }),
  });
  return {
    show(next, nextLocked) {
      view.dispatch({
        changes: { from: 0, to: view.state.doc.length, insert: next },
        effects: [readOnly.reconfigure(EditorState.readOnly.of(nextLocked)), markError.of(null)],
      });
    },
    markLine(line) {
      const doc = view.state.doc;
      view.dispatch({ effects: markError.of(line),
        selection: line <= doc.lines ? { anchor: doc.line(line).from } : undefined,
        scrollIntoView: true });
    },
  };
}
