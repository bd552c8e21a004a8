/** @vitest-environment happy-dom */
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { ConnectorsPage } from "./ConnectorsPage";
import { ConnectorList } from "./store";
import { MemoryBackend, readTool } from "./testing/memoryBackend";
import type { Connection } from "./types";

async function page(saved: Connection[] = [], setAside: string | null = null) {
  const backend = new MemoryBackend(saved);
  backend.setAsideKey = setAside;
  const connectors = new ConnectorList(backend);
  await connectors.init();
  render(<ConnectorsPage connectors={connectors} />);
  return { backend, connectors, user: userEvent.setup() };
}

const many = Array.from({ length: 31 }, (_, i) => ({ ...readTool, name: `tool${i}`, readOnly: i % 2 === 0 }));

describe("the Connectors page", () => {
  it("lists every GitHub account and offers another", async () => {
    await page([
      { id: "github", account: "octocat", connectedAt: 1, accountName: "The Octocat" },
      { id: "github", account: "hubot@git.acme.test", login: "hubot", host: "git.acme.test", connectedAt: 2 },
    ]);
    const card = screen.getByRole("region", { name: "GitHub" });
    expect(within(card).getByText("Connected")).toBeTruthy();
    expect(card.textContent).toContain("@octocat · The Octocat");
    expect(card.textContent).toContain("@hubot · git.acme.test (Enterprise, in Docker)");
    expect(within(card).getByRole("button", { name: "Connect another account" })).toBeTruthy();
  });

  it("says that an unreadable saved list was kept aside and a new one started, until dismissed", async () => {
    const key = "connectors.connections.unreadable.20261215T104500Z";
    const { backend, user } = await page([], key);
    const notice = screen.getByRole("status");
    expect(notice.textContent).toContain(
      `Your saved connectors couldn’t be read, so a new list was started. The unreadable list is kept in the app’s settings as “${key}”; connectors that were in it need to be added again.`,
    );
    await user.click(within(notice).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("status")).toBeNull();
    expect(backend.calls).toContain("dismissSetAside");
  });

  // Each of the 64 clicks below renders the growing list again: a busy machine needs more than the
  // usual limit.
  it("checks a program, drops the check when the command changes, and caps the variables", async () => {
    const { backend, user } = await page();
    backend.probed = { needs: "ready", tools: many };
    await user.click(screen.getByRole("button", { name: "On this computer" }));
    // Pasted rather than typed key by key: the test is about the check, not about typing.
    await user.click(screen.getByRole("textbox", { name: /^Command/ }));
    await user.paste("npx -y @acme/mcp-server-notes");
    await user.click(screen.getByRole("button", { name: "Check" }));
    expect(await screen.findByText("and 1 more")).toBeTruthy();
    expect(screen.getByText(/^31 tools from/)).toBeTruthy();
    expect((screen.getByRole("textbox", { name: /^Name/ }) as HTMLInputElement).value).toBe("Notes");
    expect(screen.getByText("Write @notes in a message to use it at once.")).toBeTruthy();

    await user.click(screen.getByRole("textbox", { name: /^Command/ }));
    await user.paste(" --verbose");
    expect(screen.queryByText("and 1 more")).toBeNull();
    expect(screen.getByRole("button", { name: "Check" })).toBeTruthy();

    const addVariable = screen.getByRole("button", { name: "+ Add a variable" });
    for (let row = 0; row < 64; row += 1) await user.click(addVariable);
    expect(screen.getAllByRole("textbox", { name: "Name" }).length).toBe(64);
    expect((addVariable as HTMLButtonElement).disabled).toBe(true);
  }, 30_000);

  it("names a program by the name its server gives itself rather than by the program", async () => {
    const { backend, user } = await page();
    backend.probed = { needs: "ready", tools: many.slice(0, 1), serverName: "walk-mcp" };
    await user.click(screen.getByRole("button", { name: "On this computer" }));
    await user.click(screen.getByRole("textbox", { name: /^Command/ }));
    await user.paste("node /home/me/walk/index.js");
    await user.click(screen.getByRole("button", { name: "Check" }));
    const name = (await screen.findByRole("textbox", { name: /^Name/ })) as HTMLInputElement;
    await waitFor(() => expect(name.value).toBe("walk-mcp"));
    expect(screen.getByText("Write @walkmcp in a message to use it at once.")).toBeTruthy();
  });

  it("checks a server address on Enter, names a server on localhost, and refuses a name GitHub has", async () => {
    const { user } = await page();
    await user.click(screen.getByRole("button", { name: "Add by address" }));
    await user.type(screen.getByRole("textbox", { name: /^Server address/ }), "http://localhost:3000/mcp{Enter}");
    const name = (await screen.findByRole("textbox", { name: /^Name/ })) as HTMLInputElement;
    expect(name.value).toBe("Local server");
    expect(screen.getByText(/^1 tool on localhost:3000/)).toBeTruthy();

    await user.clear(name);
    await user.type(name, "Git-Hub");
    expect(screen.getByText("Another connector is already called “@github”. Choose another name.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Add connector" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("shows a failed check on the page until the page is left, and keeps it nowhere else", async () => {
    const { backend, connectors, user } = await page();
    backend.failing.add("probe");
    await user.click(screen.getByRole("button", { name: "Add by address" }));
    await user.type(screen.getByRole("textbox", { name: /^Server address/ }), "https://notes.test/mcp{Enter}");
    expect((await screen.findByRole("alert")).textContent).toBe("The probe call failed.");

    // Another page, then this one again: the sentence went with the page it was shown on.
    cleanup();
    render(<p>Another page</p>);
    expect(screen.queryByRole("alert")).toBeNull();
    cleanup();
    render(<ConnectorsPage connectors={connectors} />);
    expect(screen.getByRole("heading", { name: "Connectors" })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("reconnects a server without letting its address change", async () => {
    const { user } = await page([
      { id: "c-0000000001", account: "docs", connectedAt: 1, url: "https://docs.test/mcp", name: "Docs" },
    ]);
    await user.click(screen.getByRole("button", { name: "Reconnect" }));
    const address = screen.getByRole("textbox", { name: /^Server address/ }) as HTMLInputElement;
    expect(address.value).toBe("https://docs.test/mcp");
    expect(address.disabled).toBe(true);
    expect(screen.getByText(/^Reconnecting signs in to the same server again/)).toBeTruthy();
  });
});
