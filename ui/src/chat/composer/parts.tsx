// The named parts of the message box: the attachment chips, the plus menu with its switches, the
// chips of the switches that are on, the context meter and the send button.

import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { CloseIcon, PlusIcon } from "../../components/icons";
import { useMenuKeys } from "../../components/useMenuKeys";
import { ATTACH_FILES, ATTACH_HINT, BROWSER_ABOUT, chipLabel, contextMeter, plusMenuHeight, type Chip } from "./rules";

export interface ComposerTools {
  web: boolean;
  think: boolean;
}

/** A switch of the plus menu that turns a tool of the message on or off. */
export interface ToolSwitch {
  key: keyof ComposerTools;
  label: string;
  about: string;
}

/** The browser panel beside the chat, which the Browser switch shows and hides. */
export interface BrowserSwitch {
  open: boolean;
  toggle: () => void;
}

// The small quiet button at a chip's end that takes the chip away.
function ChipRemove({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button type="button" aria-label={label} title={label} onClick={onClick}>
      <CloseIcon />
    </button>
  );
}

export function AttachmentChipList({ chips, onRemove }: { chips: readonly Chip[]; onRemove: (id: string) => void }) {
  if (chips.length === 0) return null;
  return (
    <ul className="composer-chips" aria-label="Attachments">
      {chips.map((chip) => (
        // A failed chip's tooltip keeps the reader's own words, which the chip says more plainly.
        <li key={chip.id} className={chip.attachment?.error ? "chip error" : "chip"} title={chip.attachment?.error}>
          <span className="chip-label">{chipLabel(chip)}</span>
          <ChipRemove label={`Remove ${chip.name}`} onClick={() => onRemove(chip.id)} />
        </li>
      ))}
    </ul>
  );
}

export interface PlusMenuProps {
  open: boolean;
  onOpen: () => void;
  onClose: () => void;
  switches: readonly ToolSwitch[];
  tools: ComposerTools;
  onTools: (tools: ComposerTools) => void;
  browser: BrowserSwitch | undefined;
  onAttach: () => void;
  /** The knowledge section, after the switches. */
  section: ReactNode;
}

function MenuItem({ label, about, onClick }: { label: string; about: string; onClick: () => void }) {
  return (
    <button type="button" role="menuitem" onClick={onClick}>
      <span>{label}</span>
      <small>{about}</small>
    </button>
  );
}

function MenuSwitch(props: { label: string; about: string; checked: boolean; onClick: () => void }) {
  return (
    <button type="button" role="menuitemcheckbox" aria-checked={props.checked} onClick={props.onClick}>
      <span>{props.label}</span>
      <small>{props.about}</small>
    </button>
  );
}

// The plus button and its menu: attach files, the switches, the browser and the knowledge section.
export function PlusMenu({
  open,
  onOpen,
  onClose,
  switches,
  tools,
  onTools,
  browser,
  onAttach,
  section,
}: PlusMenuProps) {
  const [height, setHeight] = useState(640);
  const plus = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  useMenuKeys(open, menu, plus, onClose);
  // The menu fits the room above the plus button, measured each time it opens.
  useLayoutEffect(() => {
    if (open) setHeight(plusMenuHeight(plus.current?.getBoundingClientRect().top ?? 640));
  }, [open]);
  return (
    <>
      <button
        type="button"
        className="icon-btn plus"
        aria-label="More options"
        aria-haspopup="menu"
        aria-expanded={open}
        ref={plus}
        onClick={() => (open ? onClose() : onOpen())}
      >
        <PlusIcon />
      </button>
      {open && (
        <div
          className="composer-menu"
          role="menu"
          aria-label="More options"
          ref={menu}
          style={{ maxHeight: `${height}px` }}
        >
          <MenuItem
            label={ATTACH_FILES}
            about={ATTACH_HINT}
            onClick={() => {
              onClose();
              onAttach();
            }}
          />
          {switches.map((item) => (
            <MenuSwitch
              key={item.key}
              label={item.label}
              about={item.about}
              checked={tools[item.key]}
              onClick={() => {
                onTools({ ...tools, [item.key]: !tools[item.key] });
                onClose();
              }}
            />
          ))}
          {browser && (
            <MenuSwitch
              label="Browser"
              about={BROWSER_ABOUT}
              checked={browser.open}
              onClick={() => {
                browser.toggle();
                onClose();
              }}
            />
          )}
          {section}
        </div>
      )}
    </>
  );
}

function OnChip({ label, onOff }: { label: string; onOff: () => void }) {
  return (
    <span className="chip on">
      <span className="chip-label">{label}</span>
      <ChipRemove label={`Turn off ${label}`} onClick={onOff} />
    </span>
  );
}

// The switches that are on, each as a chip that turns it off.
export function OnChips(props: {
  switches: readonly ToolSwitch[];
  tools: ComposerTools;
  onTools: (tools: ComposerTools) => void;
  browser: BrowserSwitch | undefined;
}) {
  const { tools, onTools, browser } = props;
  return (
    <>
      {props.switches
        .filter((item) => tools[item.key])
        .map((item) => (
          <OnChip key={item.key} label={item.label} onOff={() => onTools({ ...tools, [item.key]: false })} />
        ))}
      {browser?.open && <OnChip label="Browser" onOff={browser.toggle} />}
    </>
  );
}

export function ContextMeterView(props: { meter: { used: number; total: number | undefined; leftOut: number } }) {
  const meter = contextMeter(props.meter.used, props.meter.total, props.meter.leftOut);
  if (!meter) return null;
  return (
    <div className={meter.full ? "context-meter full" : "context-meter"} title={meter.tooltip}>
      <span>{meter.label}</span>
      <span
        className="bar"
        role="meter"
        aria-label="Context used"
        aria-valuenow={meter.percent}
        aria-valuemin={0}
        aria-valuemax={100}
      >
        <span style={{ width: `${meter.percent}%` }} />
      </span>
    </div>
  );
}

export function SendButton(props: {
  busy: boolean;
  sendable: boolean;
  title: string;
  onSend: () => void;
  onStop: () => void;
}) {
  if (props.busy) {
    return (
      <button type="button" className="send stop" onClick={props.onStop}>
        Stop
      </button>
    );
  }
  return (
    <button
      type="button"
      className="send"
      title={props.title}
      aria-label="Send"
      disabled={!props.sendable}
      onClick={props.onSend}
    >
      ↑
    </button>
  );
}
