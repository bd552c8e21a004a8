// The chips under the message that show what the chat's knowledge scope holds.

import { emptyScope, scopeChips, shownChips, toggleItem } from "./chatScope";
import type { ChatSources, Dataset } from "./datasets";
import "./knowledgeMenu.css";

export interface ScopeChipRowProps {
  datasets: readonly Dataset[];
  scope: ChatSources;
  onScope: (scope: ChatSources) => void;
  /** Opens the menu with the whole scope. */
  onMore: () => void;
}

/** The chips under the message that show what the chat may use, each with a way to stop using it. */
export function ScopeChipRow({ datasets, scope, onScope, onMore }: ScopeChipRowProps) {
  const chips = scopeChips(scope, datasets);
  if (chips.length === 0) return null;
  const { shown, more } = shownChips(chips);
  return (
    <ul className="composer-chips knowledge-chips" aria-label="Knowledge">
      {shown.map((chip) => (
        <li key={chip.item ? `${chip.item.kind}:${chip.item.id}` : "all"} className="chip on">
          {chip.label}
          <button
            type="button"
            aria-label={`Stop using ${chip.label}`}
            onClick={() => onScope(chip.item ? toggleItem(scope, datasets, chip.item) : emptyScope())}
          >
            ×
          </button>
        </li>
      ))}
      {more && (
        <li>
          <button type="button" className="chip more" title={more.hint} onClick={onMore}>
            {more.label}
          </button>
        </li>
      )}
    </ul>
  );
}
