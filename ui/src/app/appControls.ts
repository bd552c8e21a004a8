// The page's menus, keys and links: the application and Help menus, the search and terminal shortcuts, the
// quit key, the model page and connector links at start or from a later launch, and the window's
// width, which hides the sidebar in a narrow window. Inside the app the local API's requests are
// answered from here too.

import { useLayoutEffect, type Dispatch, type RefObject, type SetStateAction } from "react";
import { openHelp, openReport } from "../account";
import { inShell } from "../bridge";
import { onModelLinks } from "../lib/links";
import { bindQuitKey, closeWindow, onAppMenu } from "../lib/shellActions";
import type { View } from "../shell";
import { installLocalApi } from "./localApi";
import type { Services } from "./services";

const NARROW_WINDOW = "(max-width: 900px)";

export function narrowWindow(): boolean {
  return typeof matchMedia === "function" && matchMedia(NARROW_WINDOW).matches;
}

/** What the menus, keys and links change in the page. */
export interface AppControls {
  setView: Dispatch<SetStateAction<View>>;
  setSidebarHidden: (hidden: boolean) => void;
  /** Moves the focus to the chat search. */
  focusSearch: () => void;
  toggleTerminal: () => void;
  /** Whether the chat view is shown, as of the last drawing. */
  inChatView: RefObject<boolean>;
  /** Opens Explore on a repository. */
  exploreRepository: (id: string) => void;
}

type Stop = () => void;

function menuItems(services: Services, { setView }: AppControls): Stop {
  return onAppMenu((item) => {
    if (item === "settings") setView({ mode: "settings", page: "appearance" });
    if (item === "check-updates") {
      setView({ mode: "settings", page: "account" });
      void services.updates.check(true);
    }
    if (item === "report-problem") void openReport();
    if (item === "help") openHelp(services.account);
  });
}

// Ctrl+K shows the sidebar and moves to its search, leaving a settings page.
function searchKey({ setSidebarHidden, setView, focusSearch }: AppControls): Stop {
  const onKey = (event: KeyboardEvent) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "k") {
      event.preventDefault();
      setSidebarHidden(false);
      setView((current) => (current.mode === "settings" ? { mode: "chat" } : current));
      focusSearch();
    }
  };
  window.addEventListener("keydown", onKey);
  return () => window.removeEventListener("keydown", onKey);
}

// Ctrl+` shows or hides the terminal while a project's chat is shown. Caught on its way down,
// since the terminal itself takes the keys typed into it.
function terminalKey(services: Services, { inChatView, toggleTerminal }: AppControls): Stop {
  const onTerminalKey = (event: KeyboardEvent) => {
    if (!event.ctrlKey || event.altKey || event.metaKey || (event.key !== "`" && event.code !== "Backquote")) return;
    if (!inShell() || !inChatView.current || services.chats.active?.projectId === undefined) return;
    event.preventDefault();
    event.stopPropagation();
    toggleTerminal();
  };
  window.addEventListener("keydown", onTerminalKey, true);
  return () => window.removeEventListener("keydown", onTerminalKey, true);
}

// A model page link, at start or from a later launch, opens Explore on its repository.
function modelLinks({ exploreRepository }: AppControls): Stop {
  let stopLinks: Stop | undefined;
  let unmounted = false;
  void onModelLinks(exploreRepository).then((stop) => {
    if (unmounted) stop();
    else stopLinks = stop;
  });
  return () => {
    unmounted = true;
    stopLinks?.();
  };
}

// A link for the connectors, at start or from a later launch, opens their page.
function connectorLinks(services: Services, { setView }: AppControls): Stop {
  let linksSeen = 0;
  const followLinks = () => {
    if (services.connectors.linkCount === linksSeen) return;
    linksSeen = services.connectors.linkCount;
    setView({ mode: "settings", page: "connectors" });
  };
  followLinks();
  return services.connectors.subscribe(followLinks);
}

function windowWidth({ setSidebarHidden }: AppControls): Stop[] {
  if (typeof matchMedia !== "function") return [];
  const narrow = matchMedia(NARROW_WINDOW);
  const onWidth = () => setSidebarHidden(narrow.matches);
  narrow.addEventListener("change", onWidth);
  return [() => narrow.removeEventListener("change", onWidth)];
}

/**
 * In place before the first frame is drawn (a layout effect, not a passive one, which runs only
 * after that frame and the answers that arrived meanwhile), so the menu, the keys and the links
 * work from the moment the window shows anything. Other programs' requests to the local API are
 * answered from the moment the page runs.
 */
export function useAppControls(services: Services, controls: AppControls): void {
  useLayoutEffect(() => {
    const shell = inShell();
    const stops: Stop[] = [
      menuItems(services, controls),
      searchKey(controls),
      terminalKey(services, controls),
      ...(shell ? [bindQuitKey(closeWindow), installLocalApi(services)] : []),
      modelLinks(controls),
      connectorLinks(services, controls),
      ...windowWidth(controls),
    ];
    return () => stops.forEach((stop) => stop());
    // The controls are the page's state setters and a ref, the same on every drawing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [services]);
}
