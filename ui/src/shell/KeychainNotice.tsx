import { useEffect, useState } from "react";
import { inShell, invoke } from "../bridge";
import { readStored, writeStored } from "../lib/storage";

const DISMISSED_KEY = "talvoria.keychainNotice.dismissed";

/** The backend's word about the keychain (for example that secrets can't be kept), until dismissed. */
export function KeychainNotice() {
  const [text, setText] = useState<string | null>(null);

  useEffect(() => {
    if (!inShell() || readStored(DISMISSED_KEY) === "1") return;
    let live = true;
    invoke<string | null>("keychain_notice")
      .then((notice) => {
        if (live && typeof notice === "string" && notice !== "") setText(notice);
      })
      // A notice that can't be fetched is not shown.
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  if (text === null) return null;
  return (
    <div className="control-banner warning" role="status">
      <span>{text}</span>
      <button
        type="button"
        className="small-btn ghost"
        onClick={() => {
          setText(null);
          writeStored(DISMISSED_KEY, "1");
        }}
      >
        Dismiss
      </button>
    </div>
  );
}
