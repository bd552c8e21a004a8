// Calls into the app's page. Scripts travel as text: a function's source would carry whatever
// helpers the test's own compiler added, which do not exist in the page.

import type { Browser } from "./app";

// Not "error": a script result with that key is taken for a driver error by the WebDriver client.
export type Outcome<T> = { value: T } | { rejection: string };

/** Runs `body` in the page as an async function with `args` as `arguments`; returns its result. */
export async function inPage<T>(browser: Browser, body: string, ...args: unknown[]): Promise<T> {
  return (await browser.execute(`return (async function () { ${body} }).apply(null, arguments);`, ...args)) as T;
}

/** Calls a command through the page library; a failed call gives the rejection's text. */
export function invokeInPage<T>(browser: Browser, name: string, args?: unknown): Promise<Outcome<T>> {
  return inPage<Outcome<T>>(
    browser,
    `const [name, args] = arguments;
     try {
       return { value: await window.__talvoria.invoke(name, args) };
     } catch (error) {
       return { rejection: String(error) };
     }`,
    name,
    args,
  );
}
