/** @vitest-environment happy-dom */
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { useActionError, type Attempt } from "./useActionError";

afterEach(cleanup);

let attempt: Attempt = () => Promise.resolve(true);

function SaveButton() {
  const [error, run] = useActionError();
  attempt = run;
  return <p role="alert">{error ?? "no error"}</p>;
}

function pending() {
  let finish: (sentence: string | undefined) => void = () => {};
  const promise = new Promise<string | undefined>((resolve) => (finish = resolve));
  return { action: () => promise, finish };
}

it.each([
  ["a failure", "The folder is read-only.", "The folder is read-only."],
  ["a success", undefined, "no error"],
])("shows the newer attempt's outcome (%s) when the older one ends after it", async (_name, newer, shown) => {
  render(<SaveButton />);
  const older = pending();
  const later = pending();
  let olderResult: Promise<boolean> = Promise.resolve(true);
  let newerResult: Promise<boolean> = Promise.resolve(true);
  act(() => {
    olderResult = attempt(older.action);
    newerResult = attempt(later.action);
  });
  await act(async () => {
    later.finish(newer);
    await newerResult;
  });
  await act(async () => {
    older.finish("The disk was full.");
    await olderResult;
  });
  expect(screen.getByRole("alert").textContent).toBe(shown);
  // Each caller still learns how its own action went.
  expect(await olderResult).toBe(false);
  expect(await newerResult).toBe(newer === undefined);
});
