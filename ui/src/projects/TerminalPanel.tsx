// The terminal panel under a project's chat: the project's terminals, one shown at a time, with a
// splitter that sets the panel's height. Hiding the panel leaves the shells running.

import { useEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { CloseIcon, PlusIcon } from "../components/icons";
import {
  clampTerminalHeight,
  MIN_TERMINAL_HEIGHT,
  readTerminalHeight,
  saveTerminalHeight,
  shownTerminalHeight,
  tallestTerminal,
  TERMINAL_HEIGHT_STEP,
} from "./terminalHeight";
import { terminals, type TerminalBackend } from "./terminals";
import "./projects.css";

export interface TerminalPanelProps {
  projectId: string;
  backend: TerminalBackend;
  /** Hides the panel. */
  onHide: () => void;
}

function useWindowHeight(): number {
  const [height, setHeight] = useState(() => window.innerHeight);
  useEffect(() => {
    const onResize = () => setHeight(window.innerHeight);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return height;
}

function useNumbers(projectId: string): number[] {
  const listed = useSyncExternalStore(
    (listener) => terminals.subscribe(listener),
    () => terminals.numbers(projectId).join(","),
  );
  return listed.split(",").map(Number);
}

export function TerminalPanel({ projectId, backend, onHide }: TerminalPanelProps) {
  const numbers = useNumbers(projectId);
  const [chosen, setChosen] = useState(numbers[0] ?? 0);
  const shown = numbers.includes(chosen) ? chosen : (numbers[0] ?? 0);
  const windowHeight = useWindowHeight();
  const [height, setHeight] = useState(() => readTerminalHeight(window.innerHeight));
  const heightRef = useRef(height);
  const panel = useRef<HTMLElement>(null);

  const resize = (next: number) => {
    heightRef.current = next;
    setHeight(next);
  };

  return (
    <section
      ref={panel}
      className="terminal-panel"
      role="region"
      aria-label="Terminal"
      style={{ height: shownTerminalHeight(height, windowHeight) }}
    >
      <Splitter panel={panel} height={height} heightRef={heightRef} windowHeight={windowHeight} onResize={resize} />
      <TerminalHead projectId={projectId} numbers={numbers} shown={shown} onChoose={setChosen} onHide={onHide} />
      <TerminalView key={`${projectId}#${shown}`} projectId={projectId} number={shown} backend={backend} />
    </section>
  );
}

interface SplitterProps {
  panel: RefObject<HTMLElement | null>;
  height: number;
  /** The height as it is now, also between renders while a drag goes on. */
  heightRef: RefObject<number>;
  windowHeight: number;
  onResize: (height: number) => void;
}

// The bar above the panel: dragged, or moved with the arrow keys, it sets the panel's height,
// which is kept once the drag ends.
function Splitter({ panel, height, heightRef, windowHeight, onResize }: SplitterProps) {
  const dragBottom = useRef<number | undefined>(undefined);
  return (
    <div
      className="terminal-splitter"
      role="separator"
      aria-label="Resize the terminal"
      aria-orientation="horizontal"
      aria-valuemin={MIN_TERMINAL_HEIGHT}
      aria-valuemax={tallestTerminal(windowHeight)}
      aria-valuenow={Math.round(shownTerminalHeight(height, windowHeight))}
      tabIndex={0}
      onPointerDown={(event) => {
        dragBottom.current = panel.current?.getBoundingClientRect().bottom;
        event.currentTarget.setPointerCapture?.(event.pointerId);
      }}
      onPointerMove={(event) => {
        if (dragBottom.current === undefined) return;
        onResize(clampTerminalHeight(dragBottom.current - event.clientY, window.innerHeight));
      }}
      onPointerUp={() => {
        if (dragBottom.current === undefined) return;
        dragBottom.current = undefined;
        saveTerminalHeight(heightRef.current);
      }}
      onKeyDown={(event) => {
        const step =
          event.key === "ArrowUp" ? TERMINAL_HEIGHT_STEP : event.key === "ArrowDown" ? -TERMINAL_HEIGHT_STEP : 0;
        if (step === 0) return;
        event.preventDefault();
        const base = shownTerminalHeight(heightRef.current, window.innerHeight);
        const next = clampTerminalHeight(base + step, window.innerHeight);
        onResize(next);
        saveTerminalHeight(next);
      }}
    />
  );
}

interface TerminalHeadProps {
  projectId: string;
  numbers: number[];
  /** The number of the terminal shown. */
  shown: number;
  onChoose: (number: number) => void;
  onHide: () => void;
}

function TerminalHead({ projectId, numbers, shown, onChoose, onHide }: TerminalHeadProps) {
  return (
    <div className="terminal-head">
      <h2>Terminal</h2>
      {numbers.length > 1 && (
        <ul className="terminal-tabs" aria-label="Terminals">
          {numbers.map((number, index) => (
            <li key={number} className={number === shown ? "terminal-tab current" : "terminal-tab"}>
              <button
                type="button"
                aria-current={number === shown ? "true" : undefined}
                onClick={() => onChoose(number)}
              >
                Terminal {index + 1}
              </button>
              <button
                type="button"
                className="icon-btn"
                aria-label={`Close terminal ${index + 1}`}
                title="Close this terminal (ends its shell)"
                onClick={() => terminals.remove(projectId, number)}
              >
                <CloseIcon />
              </button>
            </li>
          ))}
        </ul>
      )}
      <span className="terminal-head-actions">
        <button type="button" className="small-btn ghost" onClick={() => onChoose(terminals.add(projectId))}>
          <PlusIcon />
          New terminal
        </button>
        <button
          type="button"
          className="icon-btn"
          aria-label="Hide the terminal (it keeps running)"
          title="Hide (Ctrl+`); it keeps running"
          onClick={onHide}
        >
          <CloseIcon />
        </button>
      </span>
    </div>
  );
}

interface TerminalViewProps {
  projectId: string;
  number: number;
  backend: TerminalBackend;
}

// Shows one terminal: its element moves into this view's area while the view is there.
function TerminalView({ projectId, number, backend }: TerminalViewProps) {
  const area = useRef<HTMLDivElement>(null);
  const [attempt, setAttempt] = useState(0);
  const [ended, setEnded] = useState(false);

  useEffect(() => {
    const element = area.current;
    if (!element) return;
    const instance = terminals.get(backend, projectId, number, () => setEnded(true));
    element.append(instance.host);
    instance.fit();
    instance.terminal.focus();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => instance.fit()) : undefined;
    observer?.observe(element);
    return () => {
      observer?.disconnect();
      instance.host.remove();
    };
  }, [backend, projectId, number, attempt]);

  return (
    <div className="terminal-body">
      <div ref={area} className="terminal-area" />
      {ended && (
        <div className="terminal-ended" role="status">
          <span>The shell ended.</span>
          <button
            type="button"
            className="small-btn"
            onClick={() => {
              setEnded(false);
              setAttempt((count) => count + 1);
            }}
          >
            Start again
          </button>
        </div>
      )}
    </div>
  );
}
