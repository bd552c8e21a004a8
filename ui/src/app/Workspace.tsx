// The chat view: the active chat's thread with the way back to its newest text, and the side
// panel beside it.

import { useState } from "react";
import type { ChatList, ChatRecord } from "../chat/engine";
import { ArrowDownIcon } from "../components/icons";
import { useService } from "../lib/useService";
import { useFollowLatest } from "./followLatest";
import { PendingNote, type PendingSend } from "./pendingSend";
import { WorkspaceRow, type SideTab } from "./sidePanel";

export interface WorkspaceProps {
  chats: ChatList;
  pending: PendingSend | null;
  onDismissPending: () => void;
}

export function Workspace({ chats, pending, onDismissPending }: WorkspaceProps) {
  useService(chats);
  const active = chats.active;
  const { scroller, content, showJump, jump, onScroll } = useFollowLatest(chats.activeId);
  const [sideTab, setSideTab] = useState<SideTab>("changes");
  // The browser panel and the change review each add their tab when they have something to show.
  const sideTabs: SideTab[] = [];

  const empty = active !== undefined && active.loaded && active.session.entries.length === 0;

  return (
    <div className="workspace-area">
      <WorkspaceRow tabs={sideTabs} picked={sideTab} onPick={setSideTab} content={() => null}>
        <div className={empty ? "chat-col empty" : "chat-col"}>
          <div className="scroll" ref={scroller} onScroll={onScroll}>
            <div className="thread" ref={content} role="log" aria-live="polite" aria-label="Chat">
              {active !== undefined && !active.loaded && <p className="muted">Opening the chat…</p>}
              {active?.loaded && <Entries chat={active} />}
            </div>
          </div>
          {showJump && (
            <button type="button" className="jump-latest" onClick={jump} aria-label="Jump to the latest message" title="Jump to the latest message">
              <ArrowDownIcon />
            </button>
          )}
          {pending !== null && <PendingNote pending={pending} onDismiss={onDismissPending} />}
        </div>
      </WorkspaceRow>
    </div>
  );
}

// The saved entries as their text; the answer renderer draws them in full where it is present.
function Entries({ chat }: { chat: ChatRecord }) {
  return (
    <>
      {chat.session.entries.map((entry) => (
        <article key={entry.id} className={`entry ${entry.role}`}>
          <div className="entry-text">{entry.role === "user" ? entry.display : entry.content}</div>
        </article>
      ))}
    </>
  );
}
