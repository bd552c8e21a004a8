/** @vitest-environment happy-dom */
import { render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { StorageEntry } from "../modelFiles";
import { StorageSection } from "./StorageSection";

describe("the storage section", () => {
  it("shows the total and one row per category", async () => {
    const load = () =>
      Promise.resolve<StorageEntry[]>([
        ["models/a", 1_200_000_000],
        ["runtime", 300_000_000],
      ]);
    render(<StorageSection refreshKey="a" load={load} />);
    expect(await screen.findByText("1.5 GB used on this computer")).toBeTruthy();
    expect(screen.getByText("Chat models and image add-ons")).toBeTruthy();
    expect(screen.getByText("Engines")).toBeTruthy();
    expect(screen.getByText("300 MB")).toBeTruthy();
  });

  it("shows nothing when the call fails or nothing takes space", async () => {
    const failing = () => Promise.reject("no data folder");
    const { container, rerender } = render(<StorageSection refreshKey="a" load={failing} />);
    await waitFor(() => expect(container.innerHTML).toBe(""));
    const empty = () => Promise.resolve<StorageEntry[]>([["logs", 0]]);
    rerender(<StorageSection refreshKey="b" load={empty} />);
    await waitFor(() => expect(container.innerHTML).toBe(""));
  });
});
