// The product's own names, and the tests for where the page runs.

export { inShell } from "../bridge";

/** The product's name: dialog titles and texts that name the product. */
export const productName = "Talvoria";

/** The base of the link scheme; each kind of build registers its own form of it. */
export const schemeBase = "talvoria";

/** The link schemes of release, test and development builds; the page accepts all three. */
export const linkSchemes: readonly string[] = [`${schemeBase}:`, `${schemeBase}-test:`, `${schemeBase}-dev:`];

/** The engine server role under which a local chat model runs. */
export function chatRole(modelId: string): string {
  return `chat-${modelId}`;
}

/** Whether the page runs on Linux, by the browser's user agent. */
export function onLinux(): boolean {
  return typeof navigator !== "undefined" && /linux/i.test(navigator.userAgent);
}

/** Whether the user agent names a Mac (for the key hints: "⌘" instead of "Ctrl"). */
export function onMac(): boolean {
  return typeof navigator !== "undefined" && /mac/i.test(navigator.userAgent);
}
