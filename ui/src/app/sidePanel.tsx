// The side panel beside the chat column (the in-app browser and the change review) and the
// splitter that sets its width, kept in percent of the workspace under "vl.browserWidth".

import { useRef, useState, type ReactNode } from "react";
import { readStored, writeStored } from "../lib/storage";

export const SIDE_WIDTH_KEY = "vl.browserWidth";
const MIN_WIDTH = 25;
const MAX_WIDTH = 75;
const STEP = 5;

/** Rounds and holds a width between 25 and 75 percent. */
export function clampSideWidth(percent: number): number {
  return Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(percent)));
}

/** The saved width when it is a number from 25 to 75, else 50. */
export function readSideWidth(): number {
  const stored = readStored(SIDE_WIDTH_KEY);
  const width = stored === null || stored.trim() === "" ? Number.NaN : Number(stored);
  return Number.isFinite(width) && width >= MIN_WIDTH && width <= MAX_WIDTH ? width : 50;
}

export type SideTab = "browser" | "changes";

const TAB_LABELS: Record<SideTab, string> = { browser: "Browser", changes: "Changes" };

export interface SidePanelProps {
  /** The tabs that have something to show, in order; with none the panel is not shown. */
  tabs: readonly SideTab[];
  /** The tab the user picked; the first tab when it is not among `tabs`. */
  picked: SideTab;
  onPick: (tab: SideTab) => void;
  content: (tab: SideTab) => ReactNode;
  /** The chat column, left of the splitter. */
  children: ReactNode;
}

/** The workspace row: the chat column, and beside it the splitter and the side panel. */
export function WorkspaceRow({ tabs, picked, onPick, content, children }: SidePanelProps) {
  const [width, setWidth] = useState(readSideWidth);
  const rowRef = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);
  // The width as last set, for saving when a drag or key press ends.
  const widthRef = useRef(width);
  const resize = (next: number) => {
    widthRef.current = next;
    setWidth(next);
  };

  const tab = tabs.includes(picked) ? picked : tabs[0];
  const save = () => writeStored(SIDE_WIDTH_KEY, String(Math.round(widthRef.current)));
  const dragTo = (clientX: number) => {
    const box = rowRef.current?.getBoundingClientRect();
    if (!box || box.width <= 0) return;
    resize(clampSideWidth(((box.right - clientX) / box.width) * 100));
  };

  return (
    <div className="workspace" ref={rowRef}>
      {children}
      {tab !== undefined && (
        <>
          <div
            className="splitter"
            role="separator"
            aria-label="Resize the side panel"
            aria-orientation="vertical"
            aria-valuemin={MIN_WIDTH}
            aria-valuemax={MAX_WIDTH}
            aria-valuenow={Math.round(width)}
            tabIndex={0}
            onPointerDown={(event) => {
              dragging.current = true;
              event.currentTarget.setPointerCapture?.(event.pointerId);
            }}
            onPointerMove={(event) => {
              if (dragging.current) dragTo(event.clientX);
            }}
            onPointerUp={() => {
              if (!dragging.current) return;
              dragging.current = false;
              save();
            }}
            onKeyDown={(event) => {
              if (event.key === "ArrowLeft") resize(clampSideWidth(widthRef.current + STEP));
              else if (event.key === "ArrowRight") resize(clampSideWidth(widthRef.current - STEP));
              else return;
              event.preventDefault();
            }}
            onKeyUp={(event) => {
              if (event.key === "ArrowLeft" || event.key === "ArrowRight") save();
            }}
          />
          <aside className="browser-col" style={{ flexBasis: `${width}%` }}>
            {tabs.length > 1 && (
              <div className="tabs" role="tablist" aria-label="Side panel">
                {tabs.map((each) => (
                  <button
                    key={each}
                    type="button"
                    role="tab"
                    className={each === tab ? "tab active" : "tab"}
                    aria-selected={each === tab}
                    onClick={() => onPick(each)}
                  >
                    {TAB_LABELS[each]}
                  </button>
                ))}
              </div>
            )}
            {content(tab)}
          </aside>
        </>
      )}
    </div>
  );
}
