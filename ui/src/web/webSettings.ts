// The web-search settings as the backend keeps them: the address of the user's own SearXNG server
// and whether an access token for it is stored in the keychain.

import { invoke } from "../bridge";
import { errorText } from "../lib/errors";
import { Service } from "../lib/service";

/** The saved settings; `searxngUrl` is absent when no own server is saved. */
export interface WebSettingsValue {
  searxngUrl?: string;
  hasToken: boolean;
}

export interface WebSettingsCommands {
  read(): Promise<WebSettingsValue>;
  setAddress(text: string): Promise<void>;
  /** An empty text removes the token. */
  setToken(text: string): Promise<void>;
}

interface WebSettingsAnswer {
  searxngUrl: string | null;
  hasToken: boolean;
}

export const backendWebSettingsCommands: WebSettingsCommands = {
  async read() {
    const answer = await invoke<WebSettingsAnswer>("web_settings");
    return answer.searxngUrl === null ? { hasToken: answer.hasToken } : (answer as WebSettingsValue);
  },
  setAddress: (text) => invoke<null>("web_settings_set", { update: { searxngUrl: text } }).then(() => undefined),
  setToken: (text) => invoke<null>("web_token_set", { token: text }).then(() => undefined),
};

export class WebSettings extends Service {
  /** The saved settings, absent until the first load succeeds. */
  current: WebSettingsValue | undefined = undefined;
  /** Why the settings couldn't be read; a failed change goes to the view that asked for it. */
  error: string | undefined = undefined;
  /** A call is running. */
  saving = false;

  constructor(private readonly commands: WebSettingsCommands) {
    super();
  }

  /** Reads the settings; a failure is kept as `error`, since nothing else can be shown then. */
  async load(): Promise<boolean> {
    const failure = await this.guarded(async () => {
      this.current = await this.commands.read();
    });
    this.error = failure;
    this.changed();
    return failure === undefined;
  }

  /** Saves the address (empty: none); the failure's sentence, or nothing when it was saved. */
  setAddress(text: string): Promise<string | undefined> {
    return this.guarded(async () => {
      await this.commands.setAddress(text);
      this.current = await this.commands.read();
    });
  }

  /** Saves the token (empty: removes it); the failure's sentence, or nothing when it was saved. */
  setToken(text: string): Promise<string | undefined> {
    return this.guarded(async () => {
      await this.commands.setToken(text);
      this.current = await this.commands.read();
    });
  }

  // Runs one call with `saving` set; a failure keeps the previous settings and is answered to the
  // caller, which shows it where the user acted.
  private async guarded(action: () => Promise<void>): Promise<string | undefined> {
    this.saving = true;
    this.changed();
    try {
      await action();
      return undefined;
    } catch (failure) {
      return errorText(failure);
    } finally {
      this.saving = false;
      this.changed();
    }
  }
}
