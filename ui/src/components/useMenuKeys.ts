import { useEffect, type RefObject } from "react";

const FOCUSABLE = '[role^="menuitem"], button, input, select';

function menuItems(menu: HTMLElement): HTMLElement[] {
  return [...menu.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((element) => {
    if ((element as HTMLButtonElement).disabled) return false;
    if (element.getAttribute("aria-disabled") === "true") return false;
    if (element.closest("[hidden]") !== null) return false;
    const style = getComputedStyle(element);
    return style.display !== "none" && style.visibility !== "hidden";
  });
}

function isTextField(element: Element | null): boolean {
  if (element instanceof HTMLTextAreaElement) return true;
  if (!(element instanceof HTMLInputElement)) return false;
  return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file"].includes(element.type);
}

function escapeClears(element: Element | null): boolean {
  return element instanceof HTMLInputElement && element.hasAttribute("data-escape-clears") && element.value !== "";
}

/**
 * Keyboard and mouse behaviour of an open pop-up menu: the first item takes the focus; Escape
 * closes and returns the focus to the button (a filled field marked data-escape-clears is cleared
 * first); the arrow keys move through the items, wrapping, and Down from a text field goes to the
 * first item inside the menu's part marked data-menu-results, when there is one;
 * Home and End jump to the ends (not inside a text field); Tab or a press outside closes.
 */
export function useMenuKeys(
  open: boolean,
  menuRef: RefObject<HTMLElement | null>,
  buttonRef: RefObject<HTMLElement | null>,
  close: () => void,
): void {
  useEffect(() => {
    if (!open) return;
    const frame = requestAnimationFrame(() => {
      const menu = menuRef.current;
      if (menu) menuItems(menu)[0]?.focus();
    });

    const onKey = (event: KeyboardEvent) => {
      const menu = menuRef.current;
      if (!menu || !menu.contains(event.target as Node)) return;
      const items = menuItems(menu);
      const index = items.indexOf(document.activeElement as HTMLElement);
      const focus = (next: number) => {
        event.preventDefault();
        items[(next + items.length) % items.length]?.focus();
      };
      switch (event.key) {
        case "Escape":
          // A field that clears itself on Escape does so first; the next Escape closes the menu.
          if (escapeClears(document.activeElement)) break;
          event.preventDefault();
          event.stopPropagation();
          close();
          buttonRef.current?.focus();
          break;
        case "ArrowDown": {
          // From a search field, Down goes to what it found before any tabs drawn between them.
          const results = isTextField(document.activeElement)
            ? items.findIndex((item) => item.closest("[data-menu-results]") !== null)
            : -1;
          focus(results >= 0 ? results : index < 0 ? 0 : index + 1);
          break;
        }
        case "ArrowUp":
          focus(index < 0 ? items.length - 1 : index - 1);
          break;
        case "Home":
          if (!isTextField(document.activeElement)) focus(0);
          break;
        case "End":
          if (!isTextField(document.activeElement)) focus(items.length - 1);
          break;
        case "Tab":
          close();
          break;
      }
    };
    const onPress = (event: PointerEvent | MouseEvent) => {
      const target = event.target as Node;
      if (menuRef.current?.contains(target) || buttonRef.current?.contains(target)) return;
      close();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("mousedown", onPress, true);
    return () => {
      cancelAnimationFrame(frame);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("mousedown", onPress, true);
    };
  }, [open, menuRef, buttonRef, close]);
}
