/** @vitest-environment happy-dom */
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ExplorePage } from "./ExplorePage";
import type { WebText } from "../hub/hubTransport";
import { ModelManager } from "../manager";
import { startedManager } from "../testing/manager";

const HUB = "http://127.0.0.1:7777";
const TEMPLATE = "{% if tools %}{{ tools }}{% endif %}";

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

function record(id: string, totalParams: number, downloads = 1000): Record<string, unknown> {
  return { id, gguf: { total: totalParams, chat_template: TEMPLATE }, downloads, likes: 12 };
}

const SMALL = record("unsloth/Breeze-3B-GGUF", 3e9, 5000);
const GIANT = record("unsloth/Giant-400B-GGUF", 400e9, 900);
const COLOSSUS = record("unsloth/Colossus-300B-GGUF", 300e9, 800);

// The hub as the page reaches it: the curated list from one author, search answers by text, and
// the details of the giant model with two versions, both far too big for a 16 GB computer.
class Hub {
  readonly asked: string[] = [];
  searches: Record<string, unknown[]> = {};
  offline = false;

  transport = async (address: string): Promise<WebText> => {
    this.asked.push(address);
    if (this.offline) throw new Error("connection refused");
    const url = new URL(address);
    const json = (value: unknown): WebText => ({ status: 200, text: JSON.stringify(value), truncated: false });
    if (url.pathname === "/api/models") {
      const search = url.searchParams.get("search");
      if (search !== null) return json(this.searches[search] ?? []);
      return json(url.searchParams.get("author") === "unsloth" ? [SMALL, GIANT, COLOSSUS] : []);
    }
    if (url.pathname === "/api/models/unsloth/Giant-400B-GGUF") {
      return json({
        ...GIANT,
        siblings: [
          { rfilename: "Giant-400B-Q4_K_M.gguf", lfs: { size: 240e9, sha256: "a".repeat(64) } },
          { rfilename: "Giant-400B-Q8_0.gguf", lfs: { size: 420e9, sha256: "b".repeat(64) } },
        ],
      });
    }
    throw new Error("connection refused");
  };

  searchesAsked(): string[] {
    return this.asked.flatMap((address) => new URL(address).searchParams.get("search") ?? []);
  }
}

async function explore(hub: Hub, listState: "ready" | "error" = "ready") {
  const { manager } = await startedManager([], undefined, (fake) => {
    const made = new ModelManager({
      commands: fake,
      hub: {
        origin: HUB,
        transport: hub.transport,
        header: () => Promise.reject(new Error("no header")),
        logError: () => {},
      },
    });
    return made;
  });
  await vi.waitFor(() => expect(manager.hf.listState).toBe(listState));
  return manager;
}

describe("the Explore page", () => {
  it("searches once, 450 ms after the last key stroke", async () => {
    const hub = new Hub();
    const manager = await explore(hub);
    vi.useFakeTimers();
    render(<ExplorePage manager={manager} />);
    const field = screen.getByRole("searchbox", { name: "Search Hugging Face" });
    // One key stroke every 200 ms: each restarts the wait.
    for (const text of ["b", "br", "bre", "bree"]) {
      fireEvent.change(field, { target: { value: text } });
      act(() => vi.advanceTimersByTime(200));
    }
    expect(hub.searchesAsked()).toEqual([]);
    act(() => vi.advanceTimersByTime(249));
    expect(hub.searchesAsked()).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(hub.searchesAsked()).toEqual(["bree"]);
    await act(async () => vi.advanceTimersByTime(2000));
    expect(hub.searchesAsked()).toEqual(["bree"]);
  });

  it("hides the models too big for this computer, and shows them greyed out on request", async () => {
    const manager = await explore(new Hub());
    const user = userEvent.setup();
    render(<ExplorePage manager={manager} />);
    const list = screen.getByRole("list", { name: "Models on Hugging Face" });
    expect(
      within(list)
        .getAllByRole("listitem")
        .map((row) => row.querySelector(".explore-row-name")?.textContent),
    ).toEqual(["Breeze-3B"]);
    expect(screen.getByText(/too big for this computer/).textContent).toBe(
      "2 models are too big for this computer. Show them",
    );
    await user.click(screen.getByRole("button", { name: "Show them" }));
    expect(within(list).getAllByRole("listitem")).toHaveLength(3);
    expect(list.querySelectorAll(".explore-row.dimmed")).toHaveLength(2);
    expect(screen.getByText(/Showing models/).textContent).toBe(
      "Showing models too big for this computer (greyed out). Hide them",
    );
  });

  it("says so when a linked repository is not on the hub", async () => {
    const hub = new Hub();
    const manager = await explore(hub);
    const onOpened = vi.fn();
    render(<ExplorePage manager={manager} request={{ id: "nobody/Missing-7B-GGUF", seq: 1 }} onOpened={onOpened} />);
    expect(onOpened).toHaveBeenCalledWith(1);
    expect(screen.getByRole<HTMLInputElement>("searchbox").value).toBe("Missing-7B-GGUF");
    expect(
      await screen.findByText(
        "Couldn't open nobody/Missing-7B-GGUF: Hugging Face has no GGUF model by that name that this app can run.",
      ),
    ).toBeTruthy();
    expect(hub.searchesAsked()).toEqual(["Missing-7B-GGUF"]);
  });

  it("explains why no version of a repository fits, and offers no download", async () => {
    const hub = new Hub();
    hub.searches["Giant-400B-GGUF"] = [GIANT];
    const manager = await explore(hub);
    render(<ExplorePage manager={manager} request={{ id: "unsloth/Giant-400B-GGUF", seq: 1 }} />);
    const detail = await screen.findByRole("region", { name: "Giant-400B" });
    const versions = await within(detail).findAllByRole("radio");
    expect(versions.map((version) => version.textContent)).toEqual([
      "Q4_K_M · 240 GB · too big",
      "Q8_0 · 420 GB · too big",
    ]);
    expect(detail.querySelector(".version-hint")!.textContent).toMatch(
      /^No version of this model fits this computer: the smallest needs about \d+ GB, and this computer gives models about \d+(\.\d)? GB\. Try a smaller model\.$/,
    );
    expect(within(detail).getByRole("button", { name: "Download · 240 GB" })).toHaveProperty("disabled", true);
  });

  it("says on its status line that Hugging Face failed, never that it is still loading", async () => {
    const hub = new Hub();
    hub.offline = true;
    const manager = await explore(hub, "error");
    const user = userEvent.setup();
    render(<ExplorePage manager={manager} />);
    const status = () => screen.getAllByRole("status")[0]!.textContent;
    expect(status()).toBe("Couldn't load the models from Hugging Face.");
    expect(screen.getByText(/^Couldn't reach Hugging Face/)).toBeTruthy();

    // A search while offline fails too, and its line says so rather than counting old results.
    await user.type(screen.getByRole("searchbox", { name: "Search Hugging Face" }), "breeze");
    await vi.waitFor(() => expect(status()).toBe("The search on Hugging Face failed."));

    hub.offline = false;
    await user.clear(screen.getByRole("searchbox", { name: "Search Hugging Face" }));
    await vi.waitFor(() => expect(status()).toBe("Couldn't load the models from Hugging Face."));
    await user.click(screen.getByRole("button", { name: "Try again" }));
    await vi.waitFor(() =>
      expect(status()).toBe("3 models from Hugging Face · from known publishers, most downloaded first"),
    );
  });
});
