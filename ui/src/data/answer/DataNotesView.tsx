// The lines that tell what the assistant did to the data notes in an answer, each with its undo.

import { noteLine, noteUndone } from "../answerItems";
import "./answer.css";

export function DataNotesView({ notes, onUndo }: { notes: unknown[]; onUndo?: (index: number) => void }) {
  return (
    <ul className="data-notes">
      {notes.map((change, index) => (
        <li key={index} className="data-note-change">
          <span>{noteLine(change)}</span>
          {!noteUndone(change) && onUndo && (
            <button type="button" className="link" onClick={() => onUndo(index)}>
              Undo
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}
