/** @vitest-environment happy-dom */
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeShell, type FakeShell } from "../chat/models/testing/shell";
import { BrowserPanel } from "./browserPanel";
import { BrowserView } from "./BrowserView";

let shell: FakeShell | undefined;

afterEach(() => {
  cleanup();
  shell?.stop();
  shell = undefined;
  vi.restoreAllMocks();
});

function backend(): FakeShell {
  shell = fakeShell({
    browser_show: () => null,
    browser_hide: () => null,
    browser_navigate: (args) => ({ url: String(args.url), title: "Local", ready: "complete" }),
  });
  return shell;
}

// Where the page area lies; the view measures it with getBoundingClientRect.
let area = { left: 0, top: 0, width: 0, height: 0 };

function placeArea(left: number, top: number, width: number, height: number): void {
  area = { left, top, width, height };
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    if (!this.classList.contains("browser-page")) return new DOMRect(0, 0, 0, 0);
    return new DOMRect(area.left, area.top, area.width, area.height);
  });
}

function pageEvent(url: string | null, title: string | null, loading: boolean | null): void {
  act(() => globalThis.__talvoriaIpc?.event("browser-page", { url, title, loading }));
}

const shows = (fake: FakeShell) => fake.calls.filter((each) => each.name === "browser_show").map((each) => each.args);

describe("the browser panel's view", () => {
  it("shows the empty state and places no view while no page is wanted", () => {
    const fake = backend();
    placeArea(600, 50, 500, 700);
    const panel = new BrowserPanel();
    panel.setOpen(true);
    render(<BrowserView panel={panel} />);
    expect(screen.getByText(/^Type an address above, or ask in the chat, for example “open /)).toBeTruthy();
    expect(
      screen.getByText(
        "The AI asks before it acts on a site, once per site. It never types passwords or card details.",
      ),
    ).toBeTruthy();
    for (const name of ["Back", "Forward", "Reload"]) {
      expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(true);
    }
    expect(fake.calls).toEqual([]);
  });

  it("places the view when the rounded rectangle changes, and hides it when no page is wanted", async () => {
    const fake = backend();
    placeArea(600.2, 50, 500, 700);
    const panel = new BrowserPanel();
    panel.setOpen(true);
    const view = render(<BrowserView panel={panel} />);
    pageEvent("https://example.com/", null, true);
    await vi.waitFor(() => expect(shows(fake)).toEqual([{ bounds: { x: 600.2, y: 50, width: 500, height: 700 } }]));

    // Less than half a pixel is the same rectangle; a resize of the window measures again.
    area = { ...area, left: 600.4 };
    act(() => void window.dispatchEvent(new Event("resize")));
    expect(shows(fake)).toHaveLength(1);
    area = { ...area, width: 420.7 };
    act(() => void window.dispatchEvent(new Event("resize")));
    await vi.waitFor(() =>
      expect(shows(fake).at(-1)).toEqual({ bounds: { x: 600.4, y: 50, width: 420.7, height: 700 } }),
    );

    // A page that is no web page any more: the view is hidden, the empty state comes back.
    await act(async () => {
      await Promise.resolve();
    });
    pageEvent("about:blank", null, false);
    await vi.waitFor(() => expect(fake.calls.at(-1)?.name).toBe("browser_hide"));
    expect(screen.getByText(/^Type an address above/)).toBeTruthy();

    // Wanted again, it is placed afresh even where it was.
    pageEvent("https://example.com/two", null, true);
    await vi.waitFor(() => expect(shows(fake)).toHaveLength(3));
    view.unmount();
    await vi.waitFor(() => expect(fake.calls.at(-1)?.name).toBe("browser_hide"));
  });

  it("shows the page's address with its lock, the loading bar, and opens what the user types", async () => {
    const fake = backend();
    placeArea(600, 50, 500, 700);
    const panel = new BrowserPanel();
    panel.setOpen(true);
    render(<BrowserView panel={panel} />);
    pageEvent("https://shop.example.com/cart", "Cart", true);
    const field = screen.getByRole("textbox", { name: "Web address" }) as HTMLInputElement;
    expect(field.value).toBe("https://shop.example.com/cart");
    expect(field.placeholder).toBe("Type a web address");
    expect(screen.getByRole("img", { name: "Secure connection" })).toBeTruthy();
    expect(document.querySelector(".browser-loading")).not.toBeNull();
    await vi.waitFor(() => expect(panel.created).toBe(true));

    fireEvent.focus(field);
    expect(screen.queryByRole("img", { name: "Secure connection" })).toBeNull();
    fireEvent.change(field, { target: { value: "shop" } });
    await act(async () => {
      fireEvent.submit(field.closest("form")!);
    });
    expect(screen.getByRole("alert").textContent).toBe("“shop” is not a web address");

    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: "http://127.0.0.1:8123/local" } });
    await act(async () => {
      fireEvent.submit(field.closest("form")!);
    });
    await vi.waitFor(() => expect(panel.url).toBe("http://127.0.0.1:8123/local"));
    expect(fake.calls.filter((each) => each.name === "browser_navigate").map((each) => each.args)).toEqual([
      { url: "http://127.0.0.1:8123/local", byAi: false },
    ]);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(field.value).toBe("http://127.0.0.1:8123/local");
    expect(screen.queryByRole("img", { name: "Secure connection" })).toBeNull();
  });

  it("lists the sites the AI may use, each with a way to stop it, and closes", () => {
    backend();
    placeArea(600, 50, 500, 700);
    const panel = new BrowserPanel();
    const forgotten: string[] = [];
    panel.onForget = (site) => forgotten.push(site);
    panel.setOpen(true);
    panel.add("example.com");
    panel.add("alice.github.io");
    render(<BrowserView panel={panel} />);
    expect(screen.getByText("The AI can use")).toBeTruthy();
    const stop = screen.getByRole("button", { name: "Stop letting the AI use example.com" });
    expect(stop.getAttribute("title")).toBe("Ask again next time");
    fireEvent.click(stop);
    expect(forgotten).toEqual(["example.com"]);
    expect(screen.queryByRole("button", { name: "Stop letting the AI use example.com" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Close the browser" }));
    expect(panel.panelOpen).toBe(false);
  });
});
