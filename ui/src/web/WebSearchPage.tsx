import { useState, type FormEvent } from "react";
import { useService } from "../lib/useService";
import type { WebSettings } from "./webSettings";
import { ErrorAlert } from "../components/ErrorAlert";
import { useActionError } from "../components/useActionError";
import "./webSearchPage.css";

export const TEXT = {
  heading: "Web search",
  loading: "Loading web search settings…",
  builtIn: "Built-in search",
  builtInRest:
    " works with no setup: the app searches DuckDuckGo, Brave or Bing from this computer, the way you would in a browser, and reads the results. Only your search words leave this computer, never your files; pages are read through a guard that can't reach this computer or your local network.",
  onlyWhile: "The AI searches and opens pages only while ",
  web: "Web",
  onlyWhileRest: " (🌐 in the message box's + menu) is on.",
  ownServer: "Your own search server (optional)",
  teams: "For teams or anyone running ",
  searxng: "SearXNG",
  see: " (see ",
  readme: "searxng/README.md",
  seeRest: "). When an address is saved, searches go there instead of the built-in search; clear it to go back.",
  addressLabel: "SearXNG address",
  addressPlaceholder: "http://localhost:8888",
  save: "Save",
  searchingWith: (address: string) => `Searching with ${address}`,
  notSet: "Not set: using the built-in search.",
  tokenIntro: "Access token (only for a SearXNG server behind the token proxy):",
  tokenSaved: "Token saved",
  removeToken: "Remove token",
  tokenLabel: "SearXNG access token",
  tokenPlaceholder: "Not needed for a local server",
  saveToken: "Save token",
};

export function WebSearchPage({ settings }: { settings: WebSettings }) {
  useService(settings);
  const current = settings.current;

  return (
    <div className="page web-page">
      <h1>{TEXT.heading}</h1>
      {current === undefined ? (
        settings.error !== undefined ? (
          <ErrorAlert text={settings.error} />
        ) : (
          <p className="muted">{TEXT.loading}</p>
        )
      ) : (
        <>
          <p className="lead">
            <strong>{TEXT.builtIn}</strong>
            {TEXT.builtInRest}
          </p>
          <p>
            {TEXT.onlyWhile}
            <strong>{TEXT.web}</strong>
            {TEXT.onlyWhileRest}
          </p>
          {/* Shown with nothing saved too: it is where a search server is set up in the first place. */}
          <OwnServer settings={settings} />
        </>
      )}
    </div>
  );
}

function OwnServer({ settings }: { settings: WebSettings }) {
  const saved = settings.current?.searxngUrl;
  const [address, setAddress] = useState(saved ?? "");
  const [shownSaved, setShownSaved] = useState(saved);
  const [error, attempt] = useActionError();

  // The field follows the saved address whenever it changes.
  if (shownSaved !== saved) {
    setShownSaved(saved);
    setAddress(saved ?? "");
  }

  const typed = address.trim();
  const unchanged = (typed === "" ? undefined : typed) === saved;

  const saveAddress = (event: FormEvent) => {
    event.preventDefault();
    if (settings.saving || unchanged) return;
    void attempt(() => settings.setAddress(address));
  };

  return (
    <section className="card" aria-label={TEXT.ownServer}>
      <h2>{TEXT.ownServer}</h2>
      <p>
        {TEXT.teams}
        <strong>{TEXT.searxng}</strong>
        {TEXT.see}
        <code>{TEXT.readme}</code>
        {TEXT.seeRest}
      </p>
      <form className="web-address" onSubmit={saveAddress}>
        <input
          type="text"
          spellCheck={false}
          aria-label={TEXT.addressLabel}
          placeholder={TEXT.addressPlaceholder}
          value={address}
          disabled={settings.saving}
          onChange={(event) => setAddress(event.target.value)}
        />
        <button type="submit" disabled={settings.saving || unchanged}>
          {TEXT.save}
        </button>
      </form>
      <p className="muted">{saved !== undefined ? TEXT.searchingWith(saved) : TEXT.notSet}</p>
      <TokenPart settings={settings} attempt={attempt} />
      <ErrorAlert text={error} />
    </section>
  );
}

type Attempt = ReturnType<typeof useActionError>[1];

/** The access token for a search server behind the token proxy: saved, or a field to save one. */
function TokenPart({ settings, attempt }: { settings: WebSettings; attempt: Attempt }) {
  const hasToken = settings.current?.hasToken ?? false;
  const [token, setToken] = useState("");
  const saveToken = async (event: FormEvent) => {
    event.preventDefault();
    if (settings.saving || token.trim() === "") return;
    if (await attempt(() => settings.setToken(token))) setToken("");
  };
  return (
    <>
      <p>{TEXT.tokenIntro}</p>
      {hasToken ? (
        <p>
          <span className="badge accent">{TEXT.tokenSaved}</span>{" "}
          <button
            type="button"
            className="link"
            disabled={settings.saving}
            onClick={() => void attempt(() => settings.setToken(""))}
          >
            {TEXT.removeToken}
          </button>
        </p>
      ) : (
        <form className="web-token" onSubmit={(event) => void saveToken(event)}>
          <input
            type="password"
            autoComplete="off"
            spellCheck={false}
            aria-label={TEXT.tokenLabel}
            placeholder={TEXT.tokenPlaceholder}
            value={token}
            disabled={settings.saving}
            onChange={(event) => setToken(event.target.value)}
          />
          <button type="submit" disabled={settings.saving || token.trim() === ""}>
            {TEXT.saveToken}
          </button>
        </form>
      )}
    </>
  );
}
