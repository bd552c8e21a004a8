// Keeps the thread scrolled to the newest text while the reader is at its end.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

const AT_BOTTOM_PX = 40;
const SHOW_JUMP_PX = 160;

function distanceFromEnd(element: HTMLElement): number {
  return element.scrollHeight - element.scrollTop - element.clientHeight;
}

export interface FollowLatest {
  /** The thread's scrolling container. */
  scroller: RefObject<HTMLDivElement | null>;
  /** The column of entries inside it. */
  content: RefObject<HTMLDivElement | null>;
  /** Whether the "Jump to the latest message" button is shown. */
  showJump: boolean;
  jump: () => void;
  /** The user sends: the thread goes to its end at once and follows the answer from there. */
  toEnd: () => void;
  onScroll: () => void;
}

/** `chatId` names the active chat: changing it marks the thread as at its end. */
export function useFollowLatest(chatId: string | null): FollowLatest {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const [jumpFor, setJumpFor] = useState<string | null | undefined>(undefined);
  // The button belongs to the chat it was shown for; another chat starts without it.
  const showJump = jumpFor === chatId;

  // The button is re-evaluated on scroll and whenever the text grows or shrinks, so that text that
  // arrives while the reader is further up shows it without the reader moving.
  const evaluate = useCallback(
    (element: HTMLElement) => setJumpFor(distanceFromEnd(element) > SHOW_JUMP_PX ? chatId : undefined),
    [chatId],
  );

  const follow = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    if (atBottom.current) element.scrollTop = element.scrollHeight;
    evaluate(element);
  }, [evaluate]);

  useEffect(() => {
    atBottom.current = true;
  }, [chatId]);

  // After every render.
  useLayoutEffect(follow);

  useEffect(() => {
    const element = content.current;
    const outer = scroller.current;
    if (typeof ResizeObserver === "undefined" || !element || !outer) return;
    const observer = new ResizeObserver(follow);
    observer.observe(element);
    observer.observe(outer);
    return () => observer.disconnect();
  }, [follow]);

  const onScroll = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    atBottom.current = distanceFromEnd(element) < AT_BOTTOM_PX;
    evaluate(element);
  }, [evaluate]);

  const jump = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
    element.scrollTo({ top: element.scrollHeight, behavior: reduced ? "auto" : "smooth" });
    atBottom.current = true;
    setJumpFor(undefined);
  }, []);

  const toEnd = useCallback(() => {
    atBottom.current = true;
    const element = scroller.current;
    if (element) element.scrollTop = element.scrollHeight;
    setJumpFor(undefined);
  }, []);

  return { scroller, content, showJump, jump, toEnd, onScroll };
}
