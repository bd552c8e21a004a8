/** @vitest-environment happy-dom */
import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, expect, it } from "vitest";
import { useBusyAction } from "./useBusyAction";

afterEach(cleanup);

function RestartButton({ action }: { action: () => Promise<unknown> }) {
  const [busy, run] = useBusyAction();
  return (
    <button aria-busy={busy} onClick={() => run(action)}>
      Restart to update
    </button>
  );
}

it.each([
  ["succeeds", (finish: { resolve: () => void; reject: () => void }) => finish.resolve()],
  ["fails", (finish: { resolve: () => void; reject: () => void }) => finish.reject()],
])("acts once while the action runs, and again once it %s", async (_name, settle) => {
  let runs = 0;
  let finish = { resolve: () => {}, reject: () => {} };
  const action = () =>
    new Promise<void>((resolve, reject) => {
      runs += 1;
      finish = { resolve, reject: () => reject(new Error("no")) };
    });
  const user = userEvent.setup();
  render(<RestartButton action={action} />);
  const button = screen.getByRole("button");
  await user.click(button);
  await user.click(button);
  expect(runs).toBe(1);
  expect(button.getAttribute("aria-busy")).toBe("true");
  await act(async () => settle(finish));
  expect(button.getAttribute("aria-busy")).toBe("false");
  await user.click(button);
  expect(runs).toBe(2);
});
