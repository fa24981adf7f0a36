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

// An edit that would make the program longer than the game reads is refused,
// and refused(why) says so; one that shortens a program over it is taken.
function withinLimit(tooLong, refused) {
  return EditorState.transactionFilter.of((tr) => {
    if (!tr.docChanged || tr.newDoc.length <= tr.startState.doc.length) return tr;
    const why = tooLong(tr.newDoc.toString());
    if (!why) return tr;
    refused(why);
    return [];
  });
}

// An editor in parent showing text; changed(text) hears every edit, and
// tooLong(text) gives why a text is too long, or null.
export function createEditor(parent, text, locked, { changed, tooLong, refused }) {
  const readOnly = new Compartment();
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: text,
      extensions: [basicSetup, tronkLanguage, errorLine, withinLimit(tooLong, refused),
        readOnly.of(EditorState.readOnly.of(locked)),
        EditorView.updateListener.of((u) => { if (u.docChanged) changed(u.state.doc.toString()); })],
    }),
  });
  return {
    show(next, nextLocked) {
      view.dispatch({
        changes: { from: 0, to: view.state.doc.length, insert: next },
        effects: [readOnly.reconfigure(EditorState.readOnly.of(nextLocked)), markError.of(null)],
        filter: false, // a program is shown as it is, however long
      });
    },
    clearMark() {
      view.dispatch({ effects: markError.of(null) });
    },
    markLine(line) {
      const doc = view.state.doc;
      view.dispatch({ effects: markError.of(line),
        selection: line <= doc.lines ? { anchor: doc.line(line).from } : undefined,
        scrollIntoView: true });
    },
  };
}
