// The browser panel in the side panel's "Browser" tab: the toolbar with the address field, the
// sites the assistant may use, the error line, and the page area over which the backend lays its
// browser view. The area is measured after every layout and on every resize, and the view is
// placed again only when its rounded rectangle changed.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { IconFrame } from "../components/icons";
import { useService } from "../lib/useService";
import type { BrowserPanel } from "./browserPanel";
import "./browser.css";

export const BROWSER_EMPTY_LEAD =
  "Type an address above, or ask in the chat, for example “open amazon.com and find a 1 TB SSD”.";
export const BROWSER_EMPTY_SAFETY =
  "The AI asks before it acts on a site, once per site. It never types passwords or card details.";

function ToolbarButton(props: { title: string; disabled?: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      className="icon-btn"
      title={props.title}
      aria-label={props.title}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

// Measures the page area whenever the view is wanted and hands a changed rectangle to the panel.
function usePlacement(panel: BrowserPanel, wanted: boolean) {
  const area = useRef<HTMLDivElement>(null);
  const lastSent = useRef<string | undefined>(undefined);

  const measure = useCallback(() => {
    const element = area.current;
    if (!element || !panel.wanted) return;
    const box = element.getBoundingClientRect();
    const rounded = [box.left, box.top, box.width, box.height].map((value) => Math.round(value)).join(",");
    if (rounded === lastSent.current) return;
    lastSent.current = rounded;
    void panel.place({ x: box.left, y: box.top, width: box.width, height: box.height });
  }, [panel]);

  // After every layout of the panel.
  useLayoutEffect(() => {
    if (wanted) measure();
  });

  useEffect(() => {
    if (!wanted) return;
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => measure()) : undefined;
    if (area.current) observer?.observe(area.current);
    observer?.observe(document.body);
    window.addEventListener("resize", measure);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", measure);
      // The view is hidden until the area is wanted again, and then placed afresh.
      lastSent.current = undefined;
      void panel.hideView();
    };
  }, [panel, wanted, measure]);

  return area;
}

export function BrowserView({ panel }: { panel: BrowserPanel }) {
  useService(panel);
  // The address field's text while the user edits it; kept here so that editing lays the panel out
  // again, and the page area is measured again, as anything else drawn in it does.
  const [editing, setEditing] = useState<string | undefined>(undefined);
  const wanted = panel.wanted;
  const area = usePlacement(panel, wanted);
  const sites = panel.sites;

  return (
    <section className="browser-panel" aria-label="Browser">
      <div className="browser-toolbar">
        <ToolbarButton title="Back" disabled={!wanted} onClick={() => void panel.history("back")}>
          <IconFrame>
            <path d="M15 6l-6 6 6 6" />
          </IconFrame>
        </ToolbarButton>
        <ToolbarButton title="Forward" disabled={!wanted} onClick={() => void panel.history("forward")}>
          <IconFrame>
            <path d="M9 6l6 6-6 6" />
          </IconFrame>
        </ToolbarButton>
        <ToolbarButton title="Reload" disabled={!wanted} onClick={() => void panel.history("reload")}>
          <IconFrame className={panel.loading ? "spin" : undefined}>
            <path d="M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7" />
          </IconFrame>
        </ToolbarButton>
        <AddressField panel={panel} editing={editing} onEditing={setEditing} />
        <ToolbarButton title="Close the browser" onClick={() => panel.setOpen(false)}>
          <IconFrame>
            <path d="M6 6l12 12M18 6L6 18" />
          </IconFrame>
        </ToolbarButton>
      </div>
      {panel.loading && <div className="browser-loading" aria-hidden="true" />}
      {sites.length > 0 && <SiteChips panel={panel} />}
      {panel.error !== undefined && (
        <p className="browser-error" role="alert">
          {panel.error}
        </p>
      )}
      <div className="browser-page" ref={area}>
        {!wanted && <EmptyPage />}
      </div>
    </section>
  );
}

interface AddressFieldProps {
  panel: BrowserPanel;
  /** The field's text while the user edits it. */
  editing: string | undefined;
  onEditing: (text: string | undefined) => void;
}

/** The address field, with the lock of a secure page while the address is not being edited. */
function AddressField({ panel, editing, onEditing: setEditing }: AddressFieldProps) {
  const field = useRef<HTMLInputElement>(null);
  const shown = /^https?:\/\//i.test(panel.url) ? panel.url : "";
  const secure = editing === undefined && /^https:\/\//i.test(shown);
  return (
    <form
      className="browser-address"
      onSubmit={(event) => {
        event.preventDefault();
        const text = editing ?? shown;
        setEditing(undefined);
        field.current?.blur();
        void panel.go(text);
      }}
    >
      {secure && (
        <span className="browser-lock" role="img" aria-label="Secure connection" title="Secure connection">
          <IconFrame>
            <rect x="5" y="11" width="14" height="10" rx="2" />
            <path d="M8 11V8a4 4 0 0 1 8 0v3" />
          </IconFrame>
        </span>
      )}
      <input
        ref={field}
        aria-label="Web address"
        placeholder="Type a web address"
        spellCheck={false}
        autoCapitalize="off"
        autoCorrect="off"
        value={editing ?? shown}
        onFocus={(event) => {
          setEditing(event.target.value);
          event.target.select();
        }}
        onChange={(event) => setEditing(event.target.value)}
        onBlur={() => setEditing(undefined)}
      />
    </form>
  );
}

/** The sites the assistant may use, each with a way to take that back. */
function SiteChips({ panel }: { panel: BrowserPanel }) {
  return (
    <div className="browser-sites">
      <span>The AI can use</span>
      {panel.sites.map((site) => (
        <span key={site} className="chip">
          {site}
          <button
            type="button"
            aria-label={`Stop letting the AI use ${site}`}
            title="Ask again next time"
            onClick={() => panel.forget(site)}
          >
            ×
          </button>
        </span>
      ))}
    </div>
  );
}

function EmptyPage() {
  return (
    <div className="browser-empty">
      <IconFrame>
        <circle cx="12" cy="12" r="9" />
        <path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18" />
      </IconFrame>
      <p>{BROWSER_EMPTY_LEAD}</p>
      <p>{BROWSER_EMPTY_SAFETY}</p>
    </div>
  );
}
