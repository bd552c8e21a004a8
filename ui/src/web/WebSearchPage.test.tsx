/** @vitest-environment happy-dom */
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { WebSearchPage } from "./WebSearchPage";
import { WebSettings, type WebSettingsCommands, type WebSettingsValue } from "./webSettings";

// The backend's rules in small: an address is trimmed and gains a "/" when stored, shown without
// it; an empty one clears; removing a token that is not there fails.
function standIn(start: WebSettingsValue, failRead = false) {
  let stored: WebSettingsValue = { ...start };
  const calls: string[] = [];
  const commands: WebSettingsCommands = {
    read: () => (failRead ? Promise.reject(new Error("storage is unavailable")) : Promise.resolve({ ...stored })),
    setAddress: (text) => {
      calls.push(`address ${text}`);
      const trimmed = text.trim();
      if (trimmed !== "" && !/^https?:\/\//.test(trimmed))
        return Promise.reject(new Error("That isn't a web address (e.g. http://localhost:8888)."));
      stored = trimmed === "" ? { hasToken: stored.hasToken } : { ...stored, searxngUrl: trimmed.replace(/\/+$/, "") };
      return Promise.resolve();
    },
    setToken: (text) => {
      calls.push(`token ${text}`);
      if (text.trim() === "" && !stored.hasToken)
        return Promise.reject(new Error("Could not remove the token: No matching entry found in secure storage"));
      stored = { ...stored, hasToken: text.trim() !== "" };
      return Promise.resolve();
    },
  };
  return { commands, calls };
}

async function renderPage(start: WebSettingsValue, failRead = false) {
  const { commands, calls } = standIn(start, failRead);
  const settings = new WebSettings(commands);
  await settings.load();
  render(<WebSearchPage settings={settings} />);
  return { settings, calls };
}

afterEach(cleanup);

describe("the web search page", () => {
  it("explains the built-in search and offers a search server to a new user", async () => {
    const user = userEvent.setup();
    const { calls } = await renderPage({ hasToken: false });
    expect(screen.getByRole("heading", { name: "Web search" })).toBeTruthy();
    expect(screen.getByText("Built-in search").tagName).toBe("STRONG");
    const paragraphs = [...document.querySelectorAll("p")].map((paragraph) => paragraph.textContent);
    expect(paragraphs.slice(0, 2)).toEqual([
      "Built-in search works with no setup: the app searches DuckDuckGo, Brave or Bing from this computer, the way you would in a browser, and reads the results. Only your search words leave this computer, never your files; pages are read through a guard that can't reach this computer or your local network.",
      "The AI searches and opens pages only while Web (🌐 in the message box's + menu) is on.",
    ]);
    expect(screen.getByText("Web").tagName).toBe("STRONG");
    expect(screen.queryByText(/not yet supported on Linux/)).toBeNull();

    // Nothing saved yet, and the address can be set up from here.
    expect(screen.getByText("Your own search server (optional)")).toBeTruthy();
    expect(screen.getByText("Not set: using the built-in search.")).toBeTruthy();
    const field = screen.getByRole<HTMLInputElement>("textbox", { name: "SearXNG address" });
    const save = screen.getByRole<HTMLButtonElement>("button", { name: "Save" });
    expect(field.value).toBe("");
    expect(save.disabled).toBe(true);
    await user.type(field, "http://localhost:8888");
    await user.click(save);
    expect(await screen.findByText("Searching with http://localhost:8888")).toBeTruthy();
    expect(calls).toEqual(["address http://localhost:8888"]);
  });

  it("shows the first load's failure in place of the page", async () => {
    await renderPage({ hasToken: false }, true);
    expect(screen.getByRole("alert").textContent).toBe("Storage is unavailable.");
    expect(screen.queryByText("Built-in search")).toBeNull();
  });

  it("follows the saved address and saves only a changed one", async () => {
    const user = userEvent.setup();
    const { calls } = await renderPage({ searxngUrl: "http://localhost:8888", hasToken: false });
    expect(screen.getByText("Your own search server (optional)")).toBeTruthy();
    expect(screen.getByText("searxng/README.md").tagName).toBe("CODE");
    expect(screen.getByText("Searching with http://localhost:8888")).toBeTruthy();
    const field = screen.getByRole<HTMLInputElement>("textbox", { name: "SearXNG address" });
    const save = screen.getByRole<HTMLButtonElement>("button", { name: "Save" });
    expect(field.value).toBe("http://localhost:8888");
    expect(field.placeholder).toBe("http://localhost:8888");
    expect(save.disabled).toBe(true);

    await user.type(field, "  ");
    expect(save.disabled).toBe(true);
    await user.clear(field);
    await user.type(field, "ftp://x");
    await user.click(save);
    expect(await screen.findByRole("alert")).toHaveProperty(
      "textContent",
      "That isn't a web address (e.g. http://localhost:8888).",
    );
    expect(screen.getByText("Searching with http://localhost:8888")).toBeTruthy();

    await user.clear(field);
    await user.type(field, " http://searx.lan:8080/ ");
    await user.click(save);
    expect(await screen.findByText("Searching with http://searx.lan:8080")).toBeTruthy();
    expect(field.value).toBe("http://searx.lan:8080");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(calls).toEqual(["address ftp://x", "address  http://searx.lan:8080/ "]);
  });

  it("returns to the built-in search when the address is cleared", async () => {
    const user = userEvent.setup();
    await renderPage({ searxngUrl: "http://localhost:8888", hasToken: true });
    await user.clear(screen.getByRole("textbox", { name: "SearXNG address" }));
    await user.click(screen.getByRole("button", { name: "Save" }));
    expect(await screen.findByText("Not set: using the built-in search.")).toBeTruthy();
  });

  it("saves a token, empties the field, and removes it again", async () => {
    const user = userEvent.setup();
    const { calls } = await renderPage({ searxngUrl: "https://search.example.com", hasToken: false });
    expect(screen.getByText("Access token (only for a SearXNG server behind the token proxy):")).toBeTruthy();
    const field = screen.getByLabelText<HTMLInputElement>("SearXNG access token");
    expect(field.type).toBe("password");
    expect(field.autocomplete).toBe("off");
    expect(field.placeholder).toBe("Not needed for a local server");
    const save = screen.getByRole<HTMLButtonElement>("button", { name: "Save token" });
    await user.type(field, "   ");
    expect(save.disabled).toBe(true);
    await user.type(field, "s3cret");
    await user.click(save);

    expect(await screen.findByText("Token saved")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Remove token" }));
    const emptied = await screen.findByLabelText<HTMLInputElement>("SearXNG access token");
    expect(emptied.value).toBe("");
    expect(calls).toEqual(["token    s3cret", "token "]);
  });
});
