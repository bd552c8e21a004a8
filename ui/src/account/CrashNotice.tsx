// The notice of a crash in the last run, offering to report it.

import { useEffect, useState } from "react";
import { productName } from "../lib/product";
import type { FeedbackStorage } from "./feedbackStorage";
import { openReport } from "./report";

export function CrashNotice({ storage }: { storage: FeedbackStorage }) {
  const [crash, setCrash] = useState<string | undefined>(undefined);

  useEffect(() => {
    let live = true;
    storage
      .pendingCrash()
      .then((text) => {
        if (live && typeof text === "string" && text !== "") setCrash(text);
      })
      // A crash that can't be read is not offered.
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [storage]);

  if (crash === undefined) return null;
  return (
    <div className="control-banner warning" role="status">
      <span>{productName} ran into an error last time. Sending a report helps us fix it.</span>
      <button
        type="button"
        className="small-btn"
        onClick={() => {
          void openReport(crash).then((opened) => {
            if (opened) setCrash(undefined);
          });
        }}
      >
        Report it
      </button>
      <button
        type="button"
        className="small-btn ghost"
        onClick={() => {
          setCrash(undefined);
          storage.forgetCrash().catch(() => {});
        }}
      >
        Dismiss
      </button>
    </div>
  );
}
