// The page-wide terminals: each project's terminal numbers, and one running terminal per project and
// number, kept here rather than in a view so that hiding the panel or changing chats keeps the shell
// and its scrollback. A terminal ends when it is closed, when its shell exits, or with its project.

import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { onThemeChange, prefersDark } from "../lib/theme";
import type { ProjectsFacade } from "./facade";

/** What the terminals use of the projects facade. */
export type TerminalBackend = Pick<
  ProjectsFacade,
  "openTerminal" | "writeTerminal" | "resizeTerminal" | "closeTerminal"
>;

const DIM = "\x1b[2m";
const PLAIN = "\x1b[0m";
export const SHELL_ENDED_LINE = '(The shell ended. "New terminal" starts another.)';

const DARK = { background: "#1b1b1d", foreground: "#e6e6e6" };
const LIGHT = { background: "#fbfbfb", foreground: "#1f1f1f", cursor: "#1f1f1f", selectionBackground: "#cfe0ff" };

// The emulator measures its characters as it opens, so it opens in the page: in an unseen holder,
// until a view takes its element.
function holder(): HTMLElement {
  let element = document.getElementById("terminal-holder");
  if (!element) {
    element = document.createElement("div");
    element.id = "terminal-holder";
    element.setAttribute("aria-hidden", "true");
    element.style.cssText = "position:fixed;left:-10000px;top:0;width:800px;height:400px;visibility:hidden";
    document.body.append(element);
  }
  return element;
}

const themeColours = () => (prefersDark() ? DARK : LIGHT);

/** One running terminal: the emulator in its own element, and the backend's terminal behind it. */
export class TerminalInstance {
  readonly host: HTMLDivElement;
  readonly terminal: Terminal;
  termId: string | undefined;
  ended = false;
  closed = false;
  private readonly fitter = new FitAddon();
  // The emulator paints its own colours: it follows the theme as the theme changes.
  private readonly stopTheme: () => void;

  constructor(
    private readonly backend: TerminalBackend,
    private readonly registry: TerminalRegistry,
    readonly key: string,
    public onEnded: () => void,
  ) {
    this.host = document.createElement("div");
    this.host.className = "terminal-host";
    this.terminal = new Terminal({
      fontFamily: "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace",
      fontSize: 13,
      cursorBlink: true,
      scrollback: 5000,
      theme: themeColours(),
    });
    this.stopTheme = onThemeChange(() => {
      this.terminal.options.theme = themeColours();
    });
    this.terminal.loadAddon(this.fitter);
    holder().append(this.host);
    this.terminal.open(this.host);
    // Typing before the backend named the terminal goes nowhere.
    this.terminal.onData((data) => {
      if (this.termId !== undefined) this.backend.writeTerminal(this.termId, data).catch(() => undefined);
    });
  }

  start(projectId: string): void {
    const cols = Math.max(this.terminal.cols, 80);
    const rows = Math.max(this.terminal.rows, 24);
    this.backend
      .openTerminal(projectId, cols, rows, (event) => {
        if (this.closed) return;
        if (event.kind === "output") {
          this.terminal.write(event.text);
          return;
        }
        this.end(`\r\n${DIM}${SHELL_ENDED_LINE}${PLAIN}\r\n`);
      })
      .then(
        (termId) => {
          if (this.closed) {
            this.backend.closeTerminal(termId).catch(() => undefined);
            return;
          }
          this.termId = termId;
          this.fit();
        },
        (error: unknown) => {
          if (this.closed) return;
          this.end(`${String(error)}\r\n`);
        },
      );
  }

  /** Sizes the emulator to its element, when that is in the page and has a width. */
  fit(): void {
    if (this.closed || !this.host.isConnected || this.host.clientWidth === 0) return;
    try {
      this.fitter.fit();
    } catch {
      return;
    }
    if (this.termId !== undefined) {
      this.backend.resizeTerminal(this.termId, this.terminal.cols, this.terminal.rows).catch(() => undefined);
    }
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.stopTheme();
    if (this.termId !== undefined) this.backend.closeTerminal(this.termId).catch(() => undefined);
    this.terminal.dispose();
    this.host.remove();
    this.registry.forget(this);
  }

  private end(text: string): void {
    this.ended = true;
    this.terminal.write(text);
    this.onEnded();
  }
}

export class TerminalRegistry {
  private readonly numberLists = new Map<string, number[]>();
  private readonly instances = new Map<string, TerminalInstance>();
  private readonly listeners = new Set<() => void>();

  subscribe(listener: () => void): () => void {
    const entry = () => listener();
    this.listeners.add(entry);
    return () => {
      this.listeners.delete(entry);
    };
  }

  numbers(projectId: string): number[] {
    return this.numberLists.get(projectId) ?? [0];
  }

  add(projectId: string): number {
    const current = this.numbers(projectId);
    const next = Math.max(-1, ...current) + 1;
    this.numberLists.set(projectId, [...current, next]);
    this.tell();
    return next;
  }

  remove(projectId: string, number: number): number[] {
    this.instances.get(`${projectId}#${number}`)?.close();
    const left = this.numbers(projectId).filter((each) => each !== number);
    const list = left.length > 0 ? left : [0];
    this.numberLists.set(projectId, list);
    this.tell();
    return list;
  }

  /** Ends every terminal of the project and forgets its numbers. */
  closeProject(projectId: string): void {
    for (const [key, instance] of [...this.instances]) {
      if (key.startsWith(`${projectId}#`)) instance.close();
    }
    this.numberLists.delete(projectId);
    this.tell();
  }

  /** The running terminal of that number; a new one when there is none or it ended. */
  get(backend: TerminalBackend, projectId: string, number: number, onEnded: () => void): TerminalInstance {
    const key = `${projectId}#${number}`;
    const existing = this.instances.get(key);
    if (existing && !existing.ended) {
      existing.onEnded = onEnded;
      return existing;
    }
    existing?.close();
    const instance = new TerminalInstance(backend, this, key, onEnded);
    this.instances.set(key, instance);
    instance.start(projectId);
    return instance;
  }

  /** Drops a closed instance, when it is still the one kept under its key. */
  forget(instance: TerminalInstance): void {
    if (this.instances.get(instance.key) === instance) this.instances.delete(instance.key);
  }

  private tell(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

/** The terminals of the page. */
export const terminals = new TerminalRegistry();
