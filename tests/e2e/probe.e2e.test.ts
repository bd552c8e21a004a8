// The hardware probe through the real window's page library.

import { existsSync, readFileSync, statfsSync } from "node:fs";
import { availableParallelism, totalmem } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, dataFolder, openApp, type Browser } from "./support/app";
import { invokeInPage, value } from "./support/page";

describe("the hardware probe", () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("hardware_probe reports this computer and its models folder's free space", async () => {
    const report = value(await invokeInPage<Record<string, unknown>>(browser, "hardware_probe"));
    const models = join(dataFolder(inject("appEnv")), "models");

    expect(report.platform).toBe("linux");
    expect(["x64", "arm64"]).toContain(report.arch);
    expect(report.threads).toBe(availableParallelism());
    expect(report.totalMemoryBytes).toBe(totalmem());
    expect(existsSync(models)).toBe(true);
    // Other programs write meanwhile: a few megabytes of slack.
    const volume = statfsSync(models);
    expect(Math.abs((report.freeDiskBytes as number) - volume.bavail * volume.bsize)).toBeLessThan(64 * 2 ** 20);

    const brand = /^model name\s*:\s*(.*)$/m.exec(readFileSync("/proc/cpuinfo", "utf8"))?.[1]?.trim() ?? null;
    expect(report.cpuBrand).toBe(brand);
    expect(report).not.toHaveProperty("gpuWorkingSetBytes");
    expect(report).not.toHaveProperty("windows");

    const linux = report.linux as Record<string, string | null>;
    expect(Object.keys(linux).sort()).toEqual(["cpuinfo", "drm", "nvidiaHeader", "nvidiaList", "vulkan"]);
    expect(linux.cpuinfo).toMatch(/^processor\s*:\s*0$/m);
    // This machine has no graphics card nor GPU tools; where it has them, they give text.
    for (const key of ["nvidiaList", "nvidiaHeader", "drm", "vulkan"]) {
      expect(linux[key] === null || typeof linux[key] === "string").toBe(true);
    }
    if (!existsSync("/sys/class/drm")) expect(linux.drm).toBeNull();
  });
});
