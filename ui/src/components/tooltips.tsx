// Tooltips drawn by the page. The system draws an element's title as a tooltip of the window and
// keeps it up until the pointer moves, also when the element has gone: the tooltip of an approval
// button stayed over the next approval card, hiding the command it asked about. Here the title
// moves aside while the pointer is over its element, the page draws it, and it closes with its
// element, on a press, a key, a scroll, or when the pointer leaves.

import { useEffect, useLayoutEffect, useRef, useState } from "react";

/** How long the pointer rests on an element before its tooltip shows, in milliseconds. */
export const TOOLTIP_DELAY = 500;

const HELD = "data-held-title";
const NAMED = "data-title-named";

// The title moves to HELD so that the system draws no tooltip of its own. An element that only
// its title names keeps that name meanwhile.
function holdTitle(element: HTMLElement): string {
  const title = element.getAttribute("title") ?? "";
  element.setAttribute(HELD, title);
  element.removeAttribute("title");
  const named = element.hasAttribute("aria-label") || element.hasAttribute("aria-labelledby");
  if (!named && (element.textContent ?? "").trim() === "") {
    element.setAttribute("aria-label", title);
    element.setAttribute(NAMED, "");
  }
  return title;
}

// The held title goes back, unless the page gave the element a new one meanwhile.
function releaseTitle(element: HTMLElement): void {
  const held = element.getAttribute(HELD);
  element.removeAttribute(HELD);
  if (held !== null && !element.hasAttribute("title")) element.setAttribute("title", held);
  if (element.hasAttribute(NAMED)) {
    element.removeAttribute(NAMED);
    element.removeAttribute("aria-label");
  }
}

interface Tip {
  text: string;
  anchor: DOMRect;
}

/** Draws the tooltip of the element under the pointer; mounted once, at the root of the page. */
export function Tooltips() {
  const [tip, setTip] = useState<Tip | undefined>(undefined);
  useEffect(() => {
    let anchor: HTMLElement | undefined;
    let text = "";
    let timer: ReturnType<typeof setTimeout> | undefined;
    const observer = new MutationObserver(() => {
      if (!anchor) return;
      if (!anchor.isConnected) return hide();
      // The page changed the title while it was held ("Copy" became "Copied"): show the new one.
      if (anchor.hasAttribute("title")) {
        text = holdTitle(anchor);
        setTip((shown) => shown && { ...shown, text });
      }
    });
    function hide(): void {
      clearTimeout(timer);
      observer.disconnect();
      if (anchor) releaseTitle(anchor);
      anchor = undefined;
      setTip(undefined);
    }
    const over = (event: Event) => {
      const target = event.target instanceof Element ? event.target.closest<HTMLElement>(`[title], [${HELD}]`) : null;
      if (target === anchor) return;
      hide();
      if (!target || !target.hasAttribute("title")) return;
      text = holdTitle(target);
      if (text.trim() === "") return releaseTitle(target);
      anchor = target;
      observer.observe(document.body, { childList: true, subtree: true });
      observer.observe(target, { attributes: true, attributeFilter: ["title"] });
      timer = setTimeout(() => {
        if (anchor?.isConnected) setTip({ text, anchor: anchor.getBoundingClientRect() });
      }, TOOLTIP_DELAY);
    };
    const leave = (event: Event) => {
      if ((event as PointerEvent).relatedTarget === null) hide();
    };
    document.addEventListener("pointerover", over, true);
    document.addEventListener("pointerout", leave, true);
    for (const name of ["pointerdown", "keydown", "scroll", "wheel"]) document.addEventListener(name, hide, true);
    window.addEventListener("blur", hide);
    return () => {
      hide();
      document.removeEventListener("pointerover", over, true);
      document.removeEventListener("pointerout", leave, true);
      for (const name of ["pointerdown", "keydown", "scroll", "wheel"]) document.removeEventListener(name, hide, true);
      window.removeEventListener("blur", hide);
    };
  }, []);
  return tip ? <TooltipBox tip={tip} /> : null;
}

const GAP = 6;
const MARGIN = 8;

// Below its element and centred on it, kept inside the window; above it where there is no room.
function TooltipBox({ tip }: { tip: Tip }) {
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | undefined>(undefined);
  useLayoutEffect(() => {
    const size = box.current?.getBoundingClientRect();
    if (!size) return;
    const { anchor } = tip;
    const centre = anchor.left + anchor.width / 2 - size.width / 2;
    const left = Math.max(MARGIN, Math.min(centre, window.innerWidth - size.width - MARGIN));
    const below = anchor.bottom + GAP;
    const top =
      below + size.height + MARGIN <= window.innerHeight ? below : Math.max(MARGIN, anchor.top - GAP - size.height);
    setPlace({ left, top });
  }, [tip]);
  return (
    <div
      ref={box}
      className="page-tooltip"
      role="tooltip"
      style={place ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: "hidden" }}
    >
      {tip.text}
    </div>
  );
}
