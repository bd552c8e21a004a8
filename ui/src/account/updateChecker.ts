// The page's update checker: checks after start and every six hours, downloads what it finds, and
// holds it ready until the user restarts. A copy that cannot replace itself offers the package
// for a manual install instead.

import { errorText } from "../lib/errors";
import { productName } from "../lib/product";
import { Service } from "../lib/service";
import { readStored, writeStored } from "../lib/storage";
import type { UpdateOffer, UpdateSource } from "./updateSource";

export type UpdateStatus =
  "idle" | "checking" | "up-to-date" | "downloading" | "ready" | "installing" | "package" | "error";

/** The version for which the "ready" notification was last shown. */
export const NOTIFIED_KEY = "vl.update.notified";
export const UPDATE_CHECK_EVERY_MS = 21_600_000;

export const READY_NOTIFICATION_BODY = "Restart the app to update. Your chats and models stay as they are.";
export const PACKAGE_HINT = " You can also download the package and install it yourself.";

// A new check would throw away what these hold: a download under way, one waiting for the
// restart, or a package the user was told about.
const HOLDING: ReadonlySet<UpdateStatus> = new Set(["checking", "downloading", "installing", "ready", "package"]);

/** Whether the checker is at work (its icon spins, its check button waits). */
export function updateBusy(status: UpdateStatus): boolean {
  return status === "checking" || status === "downloading" || status === "installing";
}

export class UpdateChecker extends Service {
  status: UpdateStatus = "idle";
  current: string | undefined = undefined;
  /** The offered version (`version` is the change counter every service has). */
  newVersion: string | undefined = undefined;
  notes: string | undefined = undefined;
  packageUrl: string | undefined = undefined;
  progress: number | undefined = undefined;
  error: string | undefined = undefined;
  lastChecked: number | undefined = undefined;
  dismissed = false;
  update: UpdateOffer | undefined = undefined;
  /** Whether this copy updates itself; undefined until the source has said. */
  updatesOn: boolean | undefined = undefined;
  /** Whether the page runs outside the application, where nothing updates. */
  readonly development: boolean;

  private started = false;
  private timer: ReturnType<typeof setInterval> | undefined;

  constructor(
    private readonly source: UpdateSource,
    private readonly now: () => number = Date.now,
  ) {
    super();
    this.development = source.development();
  }

  /** Once: reads the running version, then checks now and every six hours when updates are on. */
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    this.current = await this.source.currentVersion();
    this.updatesOn = await this.source.updatesOn().catch(() => false);
    this.changed();
    if (!this.updatesOn) return;
    this.timer = setInterval(() => void this.check(), UPDATE_CHECK_EVERY_MS);
    await this.check();
  }

  /** Stops the periodic checks. */
  dispose(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
  }

  async check(manual = false): Promise<void> {
    if (HOLDING.has(this.status) || this.updatesOn === false) return;
    this.status = "checking";
    this.error = undefined;
    this.changed();
    let offer: UpdateOffer | undefined;
    try {
      offer = await this.source.check();
    } catch (failure) {
      this.lastChecked = this.now();
      this.fail(failure, manual);
      return;
    }
    this.lastChecked = this.now();
    if (offer === undefined) {
      this.status = "up-to-date";
      this.changed();
      return;
    }
    this.update = offer;
    this.newVersion = offer.version;
    this.notes = offer.notes;
    this.status = "downloading";
    this.progress = undefined;
    this.changed();
    try {
      await offer.download((fraction) => {
        this.progress = fraction;
        this.changed();
      });
    } catch (failure) {
      if (offer.packageUrl !== undefined) this.offerPackage(offer.packageUrl, failure);
      else this.fail(failure, manual);
      return;
    }
    this.status = "ready";
    this.dismissed = false;
    this.changed();
    if (readStored(NOTIFIED_KEY) !== offer.version) {
      writeStored(NOTIFIED_KEY, offer.version);
      await this.source
        .notify(`${productName} ${offer.version} is ready`, READY_NOTIFICATION_BODY)
        .catch(() => undefined);
    }
  }

  /** Installs the downloaded update and restarts; only while one is ready. */
  async restart(): Promise<void> {
    const offer = this.update;
    if (this.status !== "ready" || offer === undefined) return;
    this.status = "installing";
    this.changed();
    try {
      await offer.install();
    } catch (failure) {
      if (offer.packageUrl !== undefined) {
        this.offerPackage(offer.packageUrl, failure);
      } else {
        this.status = "error";
        this.error = errorText(failure, "Couldn't install the update");
        this.changed();
      }
      return;
    }
    await this.source.restart();
  }

  /** Tells the user about the package to install by hand, with the reason this copy couldn't. */
  offerPackage(url: string, failure: unknown): void {
    this.packageUrl = url;
    this.notes = errorText(failure, "Couldn't install the update") + PACKAGE_HINT;
    this.status = "package";
    this.dismissed = false;
    this.changed();
  }

  /** Hides the update banner; the update itself stays. */
  dismiss(): void {
    this.dismissed = true;
    this.changed();
  }

  // A manual check says what went wrong; an automatic one goes back to rest without a word.
  private fail(failure: unknown, manual: boolean): void {
    if (manual) {
      this.status = "error";
      this.error = errorText(failure, "Couldn't check for updates");
    } else {
      this.status = "idle";
      this.error = undefined;
      this.update = undefined;
      this.newVersion = undefined;
      this.notes = undefined;
      this.progress = undefined;
    }
    this.changed();
  }
}
