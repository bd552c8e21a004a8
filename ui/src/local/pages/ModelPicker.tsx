// The model chip in the composer, which opens the menu of the models on this computer and the cloud
// models of the user's connections (PickerMenu.tsx).

import { useCallback, useRef, useState, type ReactNode } from "react";
import type { ModelRegistry } from "../../chat";
import { lazyView } from "../../lib/lazyView";
import { useService } from "../../lib/useService";
import type { ModelManager } from "../manager";
import { modelStatusSummary } from "../modelStatus";
import { MakerTile } from "./makerTile";
import { localHint, optionHint, PICKER as TEXT } from "./picker";
import "./modelPicker.css";

// The menu is not on the first screen: its code loads once that screen is drawn (see
// `loadPickerMenu`), or with the first opening before that.
const PickerMenu = lazyView(() => import("./PickerMenu").then((menu) => menu.PickerMenu));

/** Loads the model menu's code, so that the first opening shows it at once. */
export function loadPickerMenu(): Promise<unknown> {
  return PickerMenu.load();
}

export interface ModelPickerProps {
  /** The models on this computer; without it the menu lists none. */
  manager?: ModelManager | undefined;
  /** The registry of the models a chat can use; the picker reads it and chooses through it. */
  registry: ModelRegistry;
  /** Opens the page for finding models to download; without it the menu offers no way there. */
  onExplore?: (() => void) | undefined;
  /** Opens the settings page of the user's own keys; without it the menu offers no way there. */
  onCloud?: (() => void) | undefined;
}

export function ModelPicker({ manager, registry, onExplore, onCloud }: ModelPickerProps) {
  useService(registry);
  useService(manager);
  const [open, setOpen] = useState(false);
  const chip = useRef<HTMLButtonElement>(null);
  const cloud = registry.cloudModel(registry.selected);
  const look: ChipLook = cloud
    ? {
        title: TEXT.cloudHint,
        icon: <MakerTile hint={optionHint({ label: cloud.model.name, value: cloud.id })} size="small" />,
        name: cloud.label,
        state: TEXT.cloudState,
      }
    : localChip(manager);

  // Focus goes back to the chip however the menu closes, so the keyboard user stays in the composer.
  // A press outside then moves the focus to what was pressed, or drops it when that takes none; in
  // that case the chip takes it back once the press is over.
  const close = useCallback(() => {
    setOpen(false);
    chip.current?.focus();
    setTimeout(() => {
      if (document.activeElement === null || document.activeElement === document.body) chip.current?.focus();
    }, 0);
  }, []);

  // A way out of the menu to another page closes the menu without taking the focus back.
  const leaving = (action: (() => void) | undefined) =>
    action &&
    (() => {
      setOpen(false);
      action();
    });

  return (
    <div className="model-picker">
      <button
        ref={chip}
        type="button"
        className="model-chip"
        title={look.title}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => setOpen((wasOpen) => !wasOpen)}
      >
        {look.icon}
        <span className="model-chip-name">{look.name}</span>
        {look.state !== undefined && (
          <span className={look.error ? "model-chip-state error" : "model-chip-state"}>{look.state}</span>
        )}
      </button>
      {open && (
        <PickerMenu
          manager={manager}
          registry={registry}
          chip={chip}
          close={close}
          onExplore={leaving(onExplore)}
          onCloud={leaving(onCloud)}
        />
      )}
    </div>
  );
}

interface ChipLook {
  title: string;
  icon: ReactNode;
  name: string;
  state?: string | undefined;
  error?: boolean;
}

// The chip while no cloud model is chosen: the chat slot's state, or the model that would load.
function localChip(manager: ModelManager | undefined): ChipLook {
  const summary = manager ? modelStatusSummary(manager) : undefined;
  const focused = manager?.focused;
  const name =
    summary?.modelName ||
    (focused !== undefined ? manager?.modelById(focused)?.name : undefined) ||
    manager?.modelToLoad?.model.name ||
    "";
  const kind = summary?.kind ?? "none";
  const working = kind === "installing" || kind === "loading";
  let state: string | undefined;
  if (working) state = summary?.pct !== undefined ? `${summary.pct}%` : "…";
  else if (kind === "error") state = summary?.short;
  else if (kind === "none" && name !== "") state = TEXT.notLoaded;
  return {
    title: localHint(name, kind, summary?.short ?? ""),
    icon: working ? (
      <ProgressRing pct={summary?.pct} />
    ) : (
      <span className="model-chip-icon">
        <ChipIcon />
        {kind === "ready" && <span className="model-chip-dot" role="img" aria-label={TEXT.readyDot} />}
      </span>
    ),
    name: name || TEXT.noChoice,
    state,
    error: kind === "error",
  };
}

// A ring filled to the percent, or turning while no percent is known.
function ProgressRing({ pct }: { pct: number | undefined }) {
  const circumference = 2 * Math.PI * 9;
  const known = pct !== undefined;
  return (
    <svg
      className={known ? "progress-ring" : "progress-ring spinning"}
      width={14}
      height={14}
      viewBox="0 0 24 24"
      role="progressbar"
      aria-label={TEXT.loadingRing}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={known ? pct : undefined}
    >
      <circle cx="12" cy="12" r="9" fill="none" stroke="var(--line)" strokeWidth="3" />
      <circle
        cx="12"
        cy="12"
        r="9"
        fill="none"
        stroke="var(--accent)"
        strokeWidth="3"
        strokeDasharray={circumference}
        strokeDashoffset={circumference * (1 - (known ? pct : 25) / 100)}
        transform="rotate(-90 12 12)"
      />
    </svg>
  );
}

function ChipIcon() {
  return (
    <svg
      className="icon"
      width={14}
      height={14}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.8"
      aria-hidden="true"
    >
      <rect x="5" y="5" width="14" height="14" rx="3" />
      <path d="M9 2v3M15 2v3M9 19v3M15 19v3M2 9h3M2 15h3M19 9h3M19 15h3" />
    </svg>
  );
}
