// The menu the model chip opens: the models on this computer and the cloud models of the user's
// connections, searchable and grouped by where they run. It comes in a chunk of its own, loaded
// once the first screen is drawn, since that screen shows only the chip.

import { useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { ONE_AT_A_TIME, type ModelRegistry } from "../../chat";
import { showAlert } from "../../components/dialogs";
import { useBusyAction } from "../../components/useBusyAction";
import { useMenuKeys } from "../../components/useMenuKeys";
import { focusMessageBox } from "../../lib/messageFocus";
import { modelSizeText, speedSummary, unsuitableReason } from "../fit/fit";
import type { ModelView } from "../library";
import type { ModelManager } from "../manager";
import { modelStatusSummary } from "../modelStatus";
import { MakerTile } from "./makerTile";
import {
  groupsForTab,
  isHosted,
  listGroup,
  matchingCount,
  menuHeight,
  optionHint,
  localLine,
  PICKER as TEXT,
  searchKey,
  type GroupListing,
  type ModelOption,
  type PickerTab,
} from "./picker";

export interface PickerMenuProps {
  manager: ModelManager | undefined;
  registry: ModelRegistry;
  chip: RefObject<HTMLButtonElement | null>;
  close: () => void;
  onExplore: (() => void) | undefined;
  onCloud: (() => void) | undefined;
}

// Mounted on each opening, so the search and the tab start afresh every time.
export function PickerMenu({ manager, registry, chip, close, onExplore, onCloud }: PickerMenuProps) {
  const [search, setSearch] = useState("");
  const [tab, setTab] = useState<PickerTab>("all");
  const menu = useRef<HTMLDivElement>(null);
  useMenuKeys(true, menu, chip, close);
  const maxHeight = useMenuHeight(chip);

  const key = searchKey(search);
  const chosen = registry.selected;
  const listings = registry.groups().map((group) => listGroup(group, key, chosen));
  const shown = groupsForTab(listings, tab, key);
  const hostedShown = shown.filter((listing) => isHosted(listing.group));
  const keysShown = shown.filter((listing) => !isHosted(listing.group));
  // One load at a time from the menu: while one starts, every Load button waits for it.
  const [loading, run] = useBusyAction();
  const installed = manager?.installed ?? [];
  const localMatching = installed.filter((view) => key === "" || view.model.name.toLowerCase().includes(key));
  const localShown = (tab === "all" || tab === "local") && (key === "" || localMatching.length > 0);
  const hasKeyGroup = listings.some((listing) => !isHosted(listing.group));

  const pick = (option: ModelOption) => {
    registry.select(option.value);
    close();
    focusMessageBox();
  };
  // Enter in the search field with one model found picks it: its "Use" or "Load", or, for the
  // model already in use, nothing more than closing the menu.
  const found =
    (localShown ? localMatching.length : 0) + shown.reduce((sum, listing) => sum + listing.listed.length, 0);
  const enter = () => {
    if (key === "" || found !== 1) return;
    const target = menu.current?.querySelector<HTMLButtonElement>("[data-menu-results] [data-pick]:not(:disabled)");
    if (target) target.click();
    else {
      close();
      focusMessageBox();
    }
  };
  const cloudGroup = (listing: GroupListing) => (
    <CloudGroup key={listing.group.connectionId} listing={listing} registry={registry} chosen={chosen} pick={pick} />
  );

  return (
    <div
      ref={menu}
      className="model-menu"
      role="dialog"
      aria-label={TEXT.dialog}
      style={{ maxHeight: `${maxHeight}px` }}
    >
      <div className="model-menu-head">
        <SearchField search={search} onSearch={setSearch} onEnter={enter} />
        {listings.length > 0 && (
          <PickerTabs tabs={pickerTabs(listings, localMatching.length)} tab={tab} onTab={setTab} />
        )}
      </div>
      <div className="model-menu-body" data-menu-results="">
        {localShown && (
          <LocalSection
            manager={manager}
            registry={registry}
            close={close}
            installed={installed.length}
            matching={localMatching}
            loading={loading}
            run={run}
          />
        )}
        {hostedShown.map(cloudGroup)}
        {keysShown.length > 0 && <p className="model-menu-note">{TEXT.keyNote}</p>}
        {keysShown.map(cloudGroup)}
        {key !== "" && shown.length === 0 && localMatching.length === 0 && (
          <p className="muted">{TEXT.noMatch(search.trim())}</p>
        )}
      </div>
      <MenuFoot onExplore={onExplore} onCloud={onCloud} hasKeyGroup={hasKeyGroup} />
    </div>
  );
}

function SearchField(props: { search: string; onSearch: (search: string) => void; onEnter: () => void }) {
  return (
    <input
      type="search"
      aria-label={TEXT.search}
      placeholder={TEXT.search}
      value={props.search}
      onChange={(event) => props.onSearch(event.target.value)}
      onKeyDown={(event) => {
        if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
        event.preventDefault();
        props.onEnter();
      }}
    />
  );
}

/** How tall the menu may be to fit above the chip, followed as the window resizes. */
function useMenuHeight(chip: RefObject<HTMLButtonElement | null>): number {
  const [maxHeight, setMaxHeight] = useState(() => menuHeight(0));
  useLayoutEffect(() => {
    const fit = () => setMaxHeight(menuHeight(chip.current?.getBoundingClientRect().top ?? 0));
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, [chip]);
  return maxHeight;
}

interface TabEntry {
  id: PickerTab;
  label: string;
  count?: number;
}

/** The menu's tabs: all and local always, cloud and keys when there are such groups. */
function pickerTabs(listings: GroupListing[], localCount: number): TabEntry[] {
  const tabs: TabEntry[] = [
    { id: "all", label: TEXT.allTab },
    { id: "local", label: TEXT.localTab, count: localCount },
  ];
  if (listings.some((listing) => isHosted(listing.group))) {
    tabs.push({ id: "cloud", label: TEXT.cloudTab, count: matchingCount(listings, true) });
  }
  if (listings.some((listing) => !isHosted(listing.group))) {
    tabs.push({ id: "keys", label: TEXT.keysTab, count: matchingCount(listings, false) });
  }
  return tabs;
}

function PickerTabs({ tabs, tab, onTab }: { tabs: TabEntry[]; tab: PickerTab; onTab: (tab: PickerTab) => void }) {
  return (
    <div className="model-menu-tabs" role="tablist">
      {tabs.map((entry) => (
        <button
          key={entry.id}
          type="button"
          role="tab"
          aria-selected={tab === entry.id}
          className={tab === entry.id ? "active" : undefined}
          onClick={() => onTab(entry.id)}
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
  );
}

interface LocalSectionProps extends Omit<LocalRowProps, "view" | "manager"> {
  manager: ModelManager | undefined;
  /** How many models are on this computer, matching the search or not. */
  installed: number;
  matching: ModelView[];
}

function LocalSection({ manager, registry, close, installed, matching, loading, run }: LocalSectionProps) {
  return (
    <section className="model-group" aria-label={TEXT.localSection}>
      <div className="model-group-head">
        <h3>{TEXT.localSection}</h3>
      </div>
      {installed === 0 ? (
        <p className="muted">{TEXT.noLocalModels}</p>
      ) : (
        manager &&
        matching.map((view) => (
          <LocalRow
            key={view.model.id}
            view={view}
            manager={manager}
            registry={registry}
            close={close}
            loading={loading}
            run={run}
          />
        ))
      )}
    </section>
  );
}

interface MenuFootProps {
  onExplore: (() => void) | undefined;
  onCloud: (() => void) | undefined;
  /** The user has connections of their own keys, so the button leads to them rather than to adding one. */
  hasKeyGroup: boolean;
}

function MenuFoot({ onExplore, onCloud, hasKeyGroup }: MenuFootProps) {
  if (!onExplore && !onCloud) return null;
  return (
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
  );
}

interface LocalRowProps {
  view: ModelView;
  manager: ModelManager;
  registry: ModelRegistry;
  close: () => void;
  loading: boolean;
  run: (action: () => Promise<unknown>) => void;
}

// One installed model: its line, and the buttons its state allows.
function LocalRow({ view, manager, registry, close, loading, run }: LocalRowProps) {
  const model = view.model;
  const id = model.id;
  const state = manager.stateOf(id);
  const loaded = state.status === "ready";
  const chosen = registry.localIdFor() === id && !registry.isCloud;
  const unsuitable = unsuitableReason(model);
  const assessment = view.assessment;
  const speed = assessment && assessment.status !== "incompatible" ? speedSummary(assessment) : undefined;
  const line = localLine(loaded, unsuitable, modelSizeText(model), speed);

  // A chat answering on the model would be cut off, or would have to share it.
  const refusedWhileAnswering = () => {
    if (!manager.busyModel(id)) return false;
    void showAlert(ONE_AT_A_TIME);
    return true;
  };
  const use = () => {
    registry.select(`local:${id}`);
    close();
    focusMessageBox();
  };
  const eject = () => {
    if (!refusedWhileAnswering()) void manager.eject(id);
  };
  const load = () =>
    run(async () => {
      if (refusedWhileAnswering()) return;
      registry.select(`local:${id}`);
      await manager.startChat(model);
    });

  let buttons: ReactNode = null;
  if (loaded && chosen) buttons = <SmallButton label={TEXT.eject} onClick={eject} />;
  else if (loaded)
    buttons = (
      <>
        <SmallButton label={TEXT.use} onClick={use} pick />
        <SmallButton label={TEXT.eject} onClick={eject} />
      </>
    );
  else if (state.status === "installing-engine" || state.status === "starting")
    buttons = <span className="muted">{modelStatusSummary(manager, id).short}</span>;
  else if (unsuitable === undefined)
    buttons = <SmallButton label={TEXT.load} onClick={load} disabled={manager.busy || loading} pick />;

  return (
    <div className="model-local-row" aria-label={model.name} role="group">
      <MakerTile hint={`${model.name} ${model.publisher ?? ""} ${model.repo}`} />
      <span className="model-local-text">
        <span className="model-option-label">{model.name}</span>
        <span className="model-local-line">{line}</span>
      </span>
      <span className="model-local-actions">{buttons}</span>
    </div>
  );
}

interface SmallButtonProps {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  /** The button Enter in the search field presses when this is the one model found. */
  pick?: boolean;
}

function SmallButton({ label, onClick, disabled, pick }: SmallButtonProps) {
  return (
    <button
      type="button"
      className="small-btn ghost"
      onClick={onClick}
      disabled={disabled}
      data-pick={pick ? "" : undefined}
    >
      {label}
    </button>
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
            data-pick=""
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
