/** @vitest-environment happy-dom */
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { useActionError } from "./useActionError";

afterEach(cleanup);

interface SaveButtonsProps {
  actions: (() => Promise<string | undefined>)[];
  onResult: (index: number, succeeded: boolean) => void;
}

/** One button per action; the view's one error line shows the action's sentence. */
function SaveButtons({ actions, onResult }: SaveButtonsProps) {
  const [error, attempt] = useActionError();
  return (
    <>
      {actions.map((action, index) => (
        <button key={index} onClick={() => void attempt(action).then((succeeded) => onResult(index, succeeded))}>
          {`Save ${index}`}
        </button>
      ))}
      <p role="alert">{error ?? "no error"}</p>
    </>
  );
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
  const older = pending();
  const later = pending();
  const results = new Map<number, boolean>();
  render(<SaveButtons actions={[older.action, later.action]} onResult={(index, ok) => results.set(index, ok)} />);
  fireEvent.click(screen.getByRole("button", { name: "Save 0" }));
  fireEvent.click(screen.getByRole("button", { name: "Save 1" }));
  await act(async () => later.finish(newer));
  await act(async () => older.finish("The disk was full."));
  expect(screen.getByRole("alert").textContent).toBe(shown);
  // Each caller still learns how its own action went.
  expect(results).toEqual(
    new Map([
      [1, newer === undefined],
      [0, false],
    ]),
  );
});
