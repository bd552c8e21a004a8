// Where updates come from on this edition: the package record that the backend reads for a copy
// installed from a .deb or .rpm, its download (with progress through a channel) and its install
// through the system's password prompt; the running version, the restart and the system
// notification come from the shell.

import {
  Channel,
  getAppVersion,
  inShell,
  invoke,
  isPermissionGranted,
  notify,
  requestPermission,
  restart,
} from "../bridge";

/** One offered version, as a check hands it to the checker. */
export interface UpdateOffer {
  version: string;
  notes?: string | undefined;
  /** The package's address, for a user who installs it by hand. */
  packageUrl?: string | undefined;
  /** Downloads; `onProgress` gets the fraction done, or undefined when the size is not known. */
  download(onProgress: (fraction: number | undefined) => void): Promise<void>;
  install(): Promise<void>;
}

export interface UpdateSource {
  /** The running version; undefined when the shell cannot tell it. */
  currentVersion(): Promise<string | undefined>;
  /** Whether this copy can update itself: only a copy installed from a package can. */
  updatesOn(): Promise<boolean>;
  /** Whether the page runs outside the application, as a development page that never updates. */
  development(): boolean;
  /** The newer version on offer, or undefined when there is none. */
  check(): Promise<UpdateOffer | undefined>;
  restart(): Promise<void>;
  /** A system notification; nothing shows without the user's permission. */
  notify(title: string, body: string): Promise<void>;
}

/** The backend's answer about this copy's install and the newer package, if any. */
export interface PackageAnswer {
  kind: string;
  version?: string | null;
  url?: string | null;
  notes?: string | null;
}

interface DownloadProgress {
  done?: unknown;
  total?: unknown;
}

/** A progress message as a fraction from 0 to 1, or undefined when the total is not known. */
export function progressFraction(message: DownloadProgress): number | undefined {
  const { done, total } = message;
  if (typeof total !== "number" || total === 0 || typeof done !== "number") return undefined;
  return Math.min(1, done / total);
}

function packageKind(answer: PackageAnswer): boolean {
  return answer.kind === "deb" || answer.kind === "rpm";
}

type Call = <T>(name: string, args?: Record<string, unknown>) => Promise<T>;

/** The shell's side of the source: version, restart and notifications. */
export interface ShellServices {
  version(): Promise<string>;
  restart(): Promise<void>;
  isPermissionGranted(): Promise<boolean>;
  requestPermission(): Promise<string>;
  notify(notification: { title: string; body: string }): Promise<void>;
}

const shellServices: ShellServices = {
  version: getAppVersion,
  restart,
  isPermissionGranted,
  requestPermission,
  notify,
};

/**
 * The package source. The first answer of the package command is kept for the first check, so
 * that learning whether updates are on does not ask the download storage twice at start.
 */
export class PackageUpdateSource implements UpdateSource {
  private first: Promise<PackageAnswer> | undefined;
  private on: Promise<boolean> | undefined;

  constructor(
    private readonly call: Call = invoke as Call,
    private readonly shell: ShellServices = shellServices,
    private readonly inApp: () => boolean = inShell,
  ) {}

  async currentVersion(): Promise<string | undefined> {
    if (!this.inApp()) return undefined;
    return this.shell.version().catch(() => undefined);
  }

  development(): boolean {
    return !this.inApp();
  }

  updatesOn(): Promise<boolean> {
    if (!this.inApp()) return Promise.resolve(false);
    this.on ??= (() => {
      this.first = this.call<PackageAnswer>("package_update");
      // The command fails only after it found a package install (reading the package record), so
      // a failure still means that this copy is updated through packages.
      return this.first.then(packageKind, () => true);
    })();
    return this.on;
  }

  async check(): Promise<UpdateOffer | undefined> {
    const asked = this.first ?? this.call<PackageAnswer>("package_update");
    this.first = undefined;
    const answer = await asked;
    if (!packageKind(answer) || !answer.version || !answer.url) return undefined;
    return {
      version: answer.version,
      notes: answer.notes ?? undefined,
      packageUrl: answer.url,
      download: async (onProgress) => {
        const channel = new Channel<DownloadProgress>((message) => onProgress(progressFraction(message)));
        await this.call("linux_update_download", { onProgress: channel });
      },
      install: async () => {
        await this.call("linux_update_install");
      },
    };
  }

  restart(): Promise<void> {
    return this.shell.restart();
  }

  async notify(title: string, body: string): Promise<void> {
    let granted = await this.shell.isPermissionGranted();
    if (!granted) granted = (await this.shell.requestPermission()) === "granted";
    if (granted) await this.shell.notify({ title, body });
  }
}
