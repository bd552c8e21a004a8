/** @vitest-environment happy-dom */
// A lazily loaded view draws once its code is in, and draws at once, in the same render, when its
// code was loaded before; one load serves every drawing.

import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { lazyView } from "./lazyView";

afterEach(cleanup);

function Greeting({ name }: { name: string }) {
  return <p>Hello, {name}</p>;
}

function countedView() {
  const counter = { loads: 0 };
  const View = lazyView(async () => {
    counter.loads += 1;
    return Greeting;
  });
  return { View, counter };
}

describe("lazyView", () => {
  it("loads the view's code the first time it is drawn, then shows it", async () => {
    const { View, counter } = countedView();
    render(<View name="Ada" />);
    expect(screen.queryByText("Hello, Ada")).toBeNull();
    expect(await screen.findByText("Hello, Ada")).toBeTruthy();
    render(<View name="Grace" />);
    expect(screen.getByText("Hello, Grace")).toBeTruthy();
    expect(counter.loads).toBe(1);
  });

  it("draws a view loaded beforehand in the first render, and keeps it as its props change", async () => {
    const { View, counter } = countedView();
    await act(() => View.load());
    await View.load();
    const { rerender } = render(<View name="Ada" />);
    expect(screen.getByText("Hello, Ada")).toBeTruthy();
    rerender(<View name="Grace" />);
    expect(screen.getByText("Hello, Grace")).toBeTruthy();
    expect(counter.loads).toBe(1);
  });
});
