// The model chip in the composer and the menu it opens: the models on this computer and the cloud
// models of the user's connections, searchable and grouped by where they run.

import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";
import type { ModelRegistry } from "../chat";
import { useMenuKeys } from "../components/useMenuKeys";
import { useService } from "../lib/useService";
import { MakerTile } from "./makerTile";
import {
  groupsForTab,
  isHosted,
  listGroup,
  matchingCount,
  menuHeight,
  optionHint,
  PICKER as TEXT,
  searchKey,
  type GroupListing,
  type ModelOption,
  type PickerTab,
} from "./picker";

export interface ModelPickerProps {
  /** The registry of the models a chat can use; the picker reads it and chooses through it. */
  registry: ModelRegistry;
  /** Opens the page for finding models to download; without it the menu offers no way there. */
  onExplore?: (() => void) | undefined;
  /** Opens the settings page of the user's own keys; without it the menu offers no way there. */
  onCloud?: (() => void) | undefined;
}

export function ModelPicker({ registry, onExplore, onCloud }: ModelPickerProps) {
  useService(registry);
  const [open, setOpen] = useState(false);
  const chip = useRef<HTMLButtonElement>(null);
  const cloud = registry.cloudModel(registry.selected);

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
        title={cloud ? TEXT.cloudHint : TEXT.noChoiceHint}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => setOpen((wasOpen) => !wasOpen)}
      >
        {cloud ? (
          <MakerTile hint={optionHint({ label: cloud.model.name, value: cloud.id })} size="small" />
        ) : (
          <ChipIcon />
        )}
        <span className="model-chip-name">{cloud ? cloud.label : TEXT.noChoice}</span>
        {cloud && <span className="model-chip-state">{TEXT.cloudState}</span>}
      </button>
      {open && (
        <PickerMenu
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

interface PickerMenuProps {
  registry: ModelRegistry;
  chip: RefObject<HTMLButtonElement | null>;
  close: () => void;
  onExplore: (() => void) | undefined;
  onCloud: (() => void) | undefined;
}

// Mounted on each opening, so the search and the tab start afresh every time.
function PickerMenu({ registry, chip, close, onExplore, onCloud }: PickerMenuProps) {
  const [search, setSearch] = useState("");
  const [tab, setTab] = useState<PickerTab>("all");
  const [maxHeight, setMaxHeight] = useState(() => menuHeight(0));
  const menu = useRef<HTMLDivElement>(null);
  useMenuKeys(true, menu, chip, close);

  useLayoutEffect(() => {
    const fit = () => setMaxHeight(menuHeight(chip.current?.getBoundingClientRect().top ?? 0));
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, [chip]);

  const key = searchKey(search);
  const chosen = registry.selected;
  const listings = registry.groups().map((group) => listGroup(group, key, chosen));
  const shown = groupsForTab(listings, tab, key);
  const hostedShown = shown.filter((listing) => isHosted(listing.group));
  const keysShown = shown.filter((listing) => !isHosted(listing.group));
  // No model is downloaded in this build, so nothing on this computer ever matches a search.
  const localShown = (tab === "all" || tab === "local") && key === "";
  const hasKeyGroup = listings.some((listing) => !isHosted(listing.group));

  const pick = (option: ModelOption) => {
    registry.select(option.value);
    close();
  };
  const cloudGroup = (listing: GroupListing) => (
    <CloudGroup key={listing.group.connectionId} listing={listing} registry={registry} chosen={chosen} pick={pick} />
  );

  const tabs: { id: PickerTab; label: string; count?: number }[] = [
    { id: "all", label: TEXT.allTab },
    { id: "local", label: TEXT.localTab, count: 0 },
  ];
  if (listings.some((listing) => isHosted(listing.group))) {
    tabs.push({ id: "cloud", label: TEXT.cloudTab, count: matchingCount(listings, true) });
  }
  if (hasKeyGroup) tabs.push({ id: "keys", label: TEXT.keysTab, count: matchingCount(listings, false) });

  return (
    <div
      ref={menu}
      className="model-menu"
      role="dialog"
      aria-label={TEXT.dialog}
      style={{ maxHeight: `${maxHeight}px` }}
    >
      <div className="model-menu-head">
        <input
          type="search"
          aria-label={TEXT.search}
          placeholder={TEXT.search}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
        {listings.length > 0 && (
          <div className="model-menu-tabs" role="tablist">
            {tabs.map((entry) => (
              <button
                key={entry.id}
                type="button"
                role="tab"
                aria-selected={tab === entry.id}
                className={tab === entry.id ? "active" : undefined}
                onClick={() => setTab(entry.id)}
              >
                {entry.label}
                {entry.count !== undefined && (
                  <>
                    {" "}
                    <span className="model-menu-count">{entry.count}</span>
                  </>
                )}
              </button>
            ))}
          </div>
        )}
      </div>
      <div className="model-menu-body">
        {localShown && (
          <section className="model-group" aria-label={TEXT.localSection}>
            <div className="model-group-head">
              <h3>{TEXT.localSection}</h3>
            </div>
            <p className="muted">{TEXT.noLocalModels}</p>
          </section>
        )}
        {hostedShown.map(cloudGroup)}
        {keysShown.length > 0 && <p className="model-menu-note">{TEXT.keyNote}</p>}
        {keysShown.map(cloudGroup)}
        {key !== "" && shown.length === 0 && <p className="muted">{TEXT.noMatch(search.trim())}</p>}
      </div>
      {(onExplore || onCloud) && (
        <div className="model-menu-foot">
          {onExplore && (
            <button type="button" className="small-btn ghost" onClick={onExplore}>
              {TEXT.explore}
            </button>
          )}
          {onCloud && (
            <button type="button" className="small-btn ghost" onClick={onCloud}>
              {hasKeyGroup ? TEXT.keys : TEXT.ownKey}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

interface CloudGroupProps {
  listing: GroupListing;
  registry: ModelRegistry;
  chosen: string;
  pick: (option: ModelOption) => void;
}

function CloudGroup({ listing, registry, chosen, pick }: CloudGroupProps) {
  const { group, listed, more } = listing;
  const hosted = isHosted(group);
  const title = hosted ? TEXT.hostedTitle : group.name;
  return (
    <section className="model-group" aria-label={title}>
      <div className="model-group-head">
        <h3>{title}</h3>
        {hosted ? (
          <span className="model-group-note">{TEXT.hostedNote}</span>
        ) : (
          <span className="badge">{TEXT.keyTag}</span>
        )}
      </div>
      {group.options.length === 0 ? (
        <EmptyGroup registry={registry} connectionId={group.connectionId} />
      ) : (
        listed.map((option) => (
          <button
            key={option.value}
            type="button"
            className="model-option"
            aria-current={option.value === chosen ? "true" : undefined}
            onClick={() => pick(option)}
          >
            <MakerTile hint={optionHint(option)} />
            <span className="model-option-label">{option.label}</span>
          </button>
        ))
      )}
      {more > 0 && <p className="muted model-group-more">{TEXT.more(more)}</p>}
    </section>
  );
}

function EmptyGroup({ registry, connectionId }: { registry: ModelRegistry; connectionId: string }) {
  const error = registry.errors[connectionId];
  if (error !== undefined) return <p className="error-text">{error}</p>;
  // A list that was read and holds nothing would otherwise claim to be loading for ever.
  if (registry.models[connectionId] !== undefined) return <p className="muted">{TEXT.noModels}</p>;
  return <p className="muted">{TEXT.loading}</p>;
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
