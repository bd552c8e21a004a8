/** @vitest-environment happy-dom */
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, expect, it, vi } from "vitest";
import { RemoteConfig } from "./remoteConfig";
import { NOTHING_NEWER, UnsupportedVersionBanner } from "./RemoteNotices";
import { UpdateChecker } from "./updateChecker";
import type { UpdateOffer, UpdateSource } from "./updateSource";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const NOTICE = "This version is no longer supported. Update to 0.4.2.";

it("offers the update checker's next step and says what the banner's check found", async () => {
  const config = new RemoteConfig(async () => ({
    app: { updateRequired: true, latestVersion: "0.4.2", announcements: [] },
  }));
  await config.refresh();
  const answers: Array<() => Promise<UpdateOffer | undefined>> = [
    async () => undefined,
    async () => undefined,
    () => Promise.reject(new Error("The package record can't be read.")),
    async () => ({ version: "0.4.2", download: async () => {}, install: async () => {} }),
  ];
  const source: UpdateSource = {
    currentVersion: async () => "0.3.0",
    updatesOn: async () => true,
    development: () => false,
    check: () => answers.shift()!(),
    restart: async () => {},
    notify: async () => {},
  };
  const checker = new UpdateChecker(source);
  await checker.start();
  const restart = vi.fn(async () => {});
  const user = userEvent.setup();
  render(<UnsupportedVersionBanner config={config} updates={checker} restart={restart} />);
  const text = () => screen.getByRole("status").querySelector("span")?.textContent;

  // The automatic check found nothing: the banner says nothing about it.
  expect(text()).toBe(NOTICE);
  await user.click(screen.getByRole("button", { name: "Update" }));
  expect(text()).toBe(NOTICE + NOTHING_NEWER);

  await user.click(screen.getByRole("button", { name: "Update" }));
  expect(text()).toMatch(/^This version is no longer supported\. Update to 0\.4\.2\. Couldn't check for updates/);

  // A ready update is the update banner's to restart until the user closes that banner.
  await user.click(screen.getByRole("button", { name: "Update" }));
  expect(checker.status).toBe("ready");
  expect(screen.queryByRole("button")).toBeNull();
  act(() => checker.dismiss());
  await user.click(screen.getByRole("button", { name: "Restart to update" }));
  expect(restart).toHaveBeenCalledOnce();
});
