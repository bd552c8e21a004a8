/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it } from "vitest";
import { fakeBackend, type FakeBackend } from "../chat/testing/backend";
import { desktopProjects } from "./facade";
import { SHELL_ENDED_LINE, TerminalRegistry, type TerminalInstance } from "./terminals";

let backend: FakeBackend | undefined;
afterEach(() => backend?.stop());

// The shell's side: answers each open when the test says so, and sends on the terminal's channel.
function shellSide(options: { refuse?: string } = {}) {
  const channels: number[] = [];
  const answers: Array<() => void> = [];
  let opened = 0;
  backend = fakeBackend({
    project_term_open: (args) => {
      channels.push((args as { onEvent: { __channel: number } }).onEvent.__channel);
      opened += 1;
      const id = `t${opened}`;
      return new Promise((resolve, reject) =>
        answers.push(() => (options.refuse !== undefined ? reject(options.refuse) : resolve(id))),
      );
    },
    project_term_write: () => null,
    project_term_resize: () => null,
    project_term_close: () => null,
  });
  const calls = backend.calls;
  const sent = new Map<number, number>();
  return {
    calls: (name: string) => calls.filter((call) => call.name === name).map((call) => call.args),
    answer: (index = answers.length - 1) => answers[index]!(),
    send(index: number, value: unknown) {
      const channel = channels[index]!;
      const next = sent.get(channel) ?? 0;
      sent.set(channel, next + 1);
      globalThis.__talvoriaIpc!.channel(channel, next, value);
    },
  };
}

function screenText(instance: TerminalInstance): string {
  const buffer = instance.terminal.buffer.active;
  const lines: string[] = [];
  for (let row = 0; row < buffer.length; row += 1) lines.push(buffer.getLine(row)?.translateToString(true) ?? "");
  return lines.join("\n");
}

describe("the terminal registry", () => {
  it("numbers each project's terminals from 0, and closing the last leaves a fresh 0", () => {
    shellSide();
    const registry = new TerminalRegistry();
    let told = 0;
    registry.subscribe(() => (told += 1));
    expect(registry.numbers("p")).toEqual([0]);
    expect([registry.add("p"), registry.add("p")]).toEqual([1, 2]);
    expect(registry.remove("p", 1)).toEqual([0, 2]);
    expect(registry.add("p")).toBe(3);
    expect(registry.numbers("q")).toEqual([0]);
    for (const number of [0, 2, 3]) registry.remove("p", number);
    expect(registry.numbers("p")).toEqual([0]);
    expect(told).toBe(7);
  });

  it("sends typing only once the shell is named, writes its output, and shows its end", async () => {
    const shell = shellSide();
    const registry = new TerminalRegistry();
    let ended = 0;
    const instance = registry.get(desktopProjects, "p", 0, () => (ended += 1));
    expect(shell.calls("project_term_open")).toEqual([
      { id: "p", cols: 80, rows: 24, onEvent: { __channel: expect.any(Number) } },
    ]);
    instance.terminal.input("lost");
    shell.answer();
    await expect.poll(() => instance.termId).toBe("t1");
    instance.terminal.input("ls\r");
    expect(shell.calls("project_term_write")).toEqual([{ termId: "t1", data: "ls\r" }]);

    shell.send(0, { kind: "output", text: "a.txt  b.txt" });
    await expect.poll(() => screenText(instance)).toContain("a.txt  b.txt");
    // The same terminal while it runs, with the newest callback.
    expect(registry.get(desktopProjects, "p", 0, () => (ended += 10))).toBe(instance);

    shell.send(0, { kind: "exit" });
    await expect.poll(() => screenText(instance)).toContain(SHELL_ENDED_LINE);
    expect([instance.ended, ended]).toEqual([true, 10]);
    // An ended terminal is replaced by a new shell, the old one closed.
    const again = registry.get(desktopProjects, "p", 0, () => undefined);
    expect(again).not.toBe(instance);
    expect(shell.calls("project_term_close")).toEqual([{ termId: "t1" }]);
    expect(shell.calls("project_term_open")).toHaveLength(2);
  });

  it("closes a shell whose name arrives after its terminal was closed, and writes nothing more", async () => {
    const shell = shellSide();
    const registry = new TerminalRegistry();
    const instance = registry.get(desktopProjects, "p", 0, () => undefined);
    instance.close();
    shell.send(0, { kind: "output", text: "late" });
    shell.answer();
    await expect.poll(() => shell.calls("project_term_close")).toEqual([{ termId: "t1" }]);
    expect(instance.termId).toBeUndefined();
    // Closed and forgotten: the next look makes a new one.
    expect(registry.get(desktopProjects, "p", 0, () => undefined)).not.toBe(instance);
  });

  it("shows why a shell could not start, and ends the terminal", async () => {
    const refusal = "8 terminals are open already: close one first.";
    const shell = shellSide({ refuse: refusal });
    const registry = new TerminalRegistry();
    let ended = false;
    const instance = registry.get(desktopProjects, "p", 0, () => (ended = true));
    shell.answer();
    await expect.poll(() => ended).toBe(true);
    expect(instance.ended).toBe(true);
    await expect.poll(() => screenText(instance)).toContain(refusal);
  });

  it("closes only the removed project's terminals and forgets its numbers", async () => {
    const shell = shellSide();
    const registry = new TerminalRegistry();
    registry.add("p");
    const first = registry.get(desktopProjects, "p", 0, () => undefined);
    const second = registry.get(desktopProjects, "p", 1, () => undefined);
    const other = registry.get(desktopProjects, "q", 0, () => undefined);
    for (let index = 0; index < 3; index += 1) shell.answer(index);
    await expect.poll(() => [first.termId, second.termId, other.termId]).toEqual(["t1", "t2", "t3"]);

    registry.closeProject("p");
    expect(shell.calls("project_term_close")).toEqual([{ termId: "t1" }, { termId: "t2" }]);
    expect([first.closed, second.closed, other.closed]).toEqual([true, true, false]);
    expect(registry.numbers("p")).toEqual([0]);
  });
});
