// Reviewing the assistant's changes in the real window against the real backend: a project chat
// saved with a pending change set, opened; the review's diff; one file unticked and the rest
// applied to the folder on disk; then, after an outside edit of an applied file, an undo that asks
// first, keeps the edit on "Keep them" and restores the files on "Undo anyway".

import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, type Browser } from "./support/app";
import { answerDialogs, answerPanels, inPage, invokeInPage, shown, shownDialogs, value } from "./support/page";

let browser: Browser;

const button = (text: string) => `//button[normalize-space()="${text}"]`;
const hash = (text: string) => createHash("sha256").update(text).digest("hex");

async function click(xpath: string): Promise<void> {
  const element = await browser.$(xpath);
  await element.waitForClickable({ timeout: 15_000 });
  await element.click();
}

function pageText(): Promise<string> {
  return inPage<string>(browser, `return document.body.innerText;`);
}

async function untilShown(text: string, timeout = 20_000): Promise<void> {
  try {
    await browser.waitUntil(async () => (await pageText()).includes(text), { timeout });
  } catch {
    throw new Error(`"${text}" did not appear. The page showed:\n${await pageText()}`);
  }
}

const A_BEFORE = "one\r\ntwo\r\n";
const B_BEFORE = "keep me\n";

// A git folder with a CRLF file and a file the review leaves alone.
function workFolder(): string {
  const folder = mkdtempSync(join(inject("root"), "review-"));
  writeFileSync(join(folder, "a.txt"), A_BEFORE);
  writeFileSync(join(folder, "b.txt"), B_BEFORE);
  const git = (...args: string[]) => execFileSync("git", args, { cwd: folder });
  git("init", "-q", "-b", "main");
  git("add", ".");
  git("-c", "user.name=Test", "-c", "user.email=test@example.com", "commit", "-q", "-m", "Start");
  return folder;
}

beforeAll(async () => {
  browser = await openApp(inject("driverPort"));
});

afterAll(async () => {
  if (browser) await closeApp(browser, inject("driverGroup"));
});

describe("the change review", () => {
  it("applies the kept files of a saved change set and undoes them after asking", async () => {
    const folder = workFolder();
    await click('//aside//button[normalize-space()="Projects"]');
    await untilShown("A project is a folder on this computer.");
    await answerPanels(browser, folder);
    await click(button("Open folder…"));
    await shown(browser, "main .project-page h1");
    const [project] = value(await invokeInPage<Array<{ id: string }>>(browser, "projects_list"));

    const changeSet = {
      projectId: project!.id,
      status: "pending",
      files: [
        { kind: "edit", path: "a.txt", before: "one\ntwo\n", after: "one\n2\n", hash: hash(A_BEFORE), crlf: true },
        { kind: "create", path: "notes/new.txt", after: "fresh\n" },
        { kind: "edit", path: "b.txt", before: B_BEFORE, after: "dropped\n", hash: hash(B_BEFORE) },
      ],
    };
    const save = (seq: number, role: string, text: string, meta: object) =>
      invokeInPage(browser, "conversation_save_message", {
        id: "chat-review",
        title: "Tidy the notes",
        message: { seq, role, display: text, content: text, meta: JSON.stringify(meta) },
        projectId: project!.id,
      });
    value(await save(0, "user", "Tidy the notes", {}));
    value(await save(1, "assistant", "I prepared the changes.", { status: "done", changeSet }));

    // The page reads the saved chat on its next start.
    await browser.refresh();
    await click('//aside//button[normalize-space()="Projects"]');
    await click(`//button[contains(@class, "project-card")][.//strong[normalize-space()="${basename(folder)}"]]`);
    await click('//button[@role="tab"][starts-with(normalize-space(), "Chats")]');
    await click('//button[contains(@class, "project-chat-open")][.//span[normalize-space()="Tidy the notes"]]');
    await untilShown("Review the changes: 3 files (1 new, 2 changed), not written yet");

    await click(button("Review"));
    await shown(browser, '[aria-label="The AI\'s changes to the project"]');
    await click(button("Show all diffs"));
    const diff = await inPage<string>(
      browser,
      `return document.querySelector('[aria-label="Changes to a.txt"]')?.innerText ?? "";`,
    );
    expect(diff).toMatch(/two/);
    expect(diff).toMatch(/2/);

    await click('//input[@aria-label="Keep the change to b.txt"]');
    await click(button("Apply 2 of 3"));
    await untilShown("Applied: 2 files changed");
    expect(readFileSync(join(folder, "a.txt"), "utf8")).toBe("one\r\n2\r\n");
    expect(readFileSync(join(folder, "notes/new.txt"), "utf8")).toBe("fresh\n");
    expect(readFileSync(join(folder, "b.txt"), "utf8")).toBe(B_BEFORE);

    // Edited outside the app after applying: the undo asks, and "Keep them" keeps the edit.
    writeFileSync(join(folder, "a.txt"), "edited by hand\n");
    await answerDialogs(browser, false);
    await click(button("Undo these changes"));
    await browser.waitUntil(async () => (await shownDialogs(browser)).length > 0, { timeout: 15_000 });
    const [asked] = await shownDialogs(browser);
    expect(Object.values(asked!).join(" ")).toContain("These files were changed after the changes were applied:");
    await untilShown("Undo these changes");
    expect(readFileSync(join(folder, "a.txt"), "utf8")).toBe("edited by hand\n");
    expect(await pageText()).toContain("Applied: 2 files changed");

    await answerDialogs(browser, true);
    await click(button("Undo these changes"));
    await untilShown("Changes undone: the files are as they were");
    expect(readFileSync(join(folder, "a.txt"), "utf8")).toBe(A_BEFORE);
    expect(existsSync(join(folder, "notes/new.txt"))).toBe(false);
    expect(readFileSync(join(folder, "b.txt"), "utf8")).toBe(B_BEFORE);
  });
});
