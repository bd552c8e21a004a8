/** @vitest-environment happy-dom */
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { useService } from "../lib/useService";
import { AccountMenu } from "./AccountMenu";
import { AccountState } from "./accountState";
import type { FeedbackReport, FeedbackStorage } from "./feedbackStorage";
import { ReportDialog } from "./ReportDialog";
import type { ReportStart } from "./report";
import { ReportState } from "./report";
import { ADA, FakeAccountCommands } from "./testing/fakeAccountCommands";
import { jpegHeader, pictureAddress, pngHeader } from "../lib/testing/pictures";

const SHOT = pictureAddress(jpegHeader(1280, 800), "image/jpeg");

class FakeStorage implements FeedbackStorage {
  sent: FeedbackReport[] = [];
  forgotten = 0;
  failure: Error | undefined;
  send = async (report: FeedbackReport) => {
    if (this.failure) throw this.failure;
    this.sent.push(report);
  };
  pendingCrash = async () => null;
  forgetCrash = async () => void (this.forgotten += 1);
  logs = async () => "";
}

function dialog(start: Partial<ReportStart>, storage = new FakeStorage()) {
  const closed = vi.fn();
  const sent = vi.fn();
  render(
    <ReportDialog
      start={{ images: [SHOT], crash: undefined, text: undefined, screenshot: true, ...start }}
      storage={storage}
      model={() => "Tiny model"}
      pickPictures={async () => []}
      onClose={closed}
      onSent={sent}
    />,
  );
  return { storage, closed, sent };
}

const pictures = () => screen.getAllByRole("img").map((image) => image.getAttribute("alt"));

it("keeps the screenshot and the first two of four pasted pictures", async () => {
  dialog({});
  const files = [1, 2, 3, 4].map((n) => new File([pngHeader(100 * n, 100)], `${n}.png`, { type: "image/png" }));
  fireEvent.paste(screen.getByLabelText("What happened? What did you expect?"), { clipboardData: { files } });
  await waitFor(() => expect(pictures()).toEqual(["Screenshot of the app", "Screenshot 2", "Screenshot 3"]));
  expect(screen.queryByRole("button", { name: "Add image" })).toBeNull();
  fireEvent.click(screen.getByRole("button", { name: "Remove screenshot 1" }));
  expect(pictures()).toEqual(["Screenshot 1", "Screenshot 2"]);
  expect(screen.getByRole("button", { name: "Add image" })).toBeTruthy();
});

describe("sending", () => {
  it("needs a description that is more than spaces", () => {
    dialog({ text: "   " });
    expect((screen.getByRole("button", { name: "Send report" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("sends the trimmed description with the pictures, the model, the logs switch and the crash, then forgets the crash", async () => {
    const { storage, closed, sent } = dialog({ crash: "Talvoria/0.3.0 linux\nsignal SIGSEGV", text: "  It froze  " });
    expect(screen.getByText("The details of the last crash go with this report.")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "Include diagnostic logs (no chats or keys)" }));
    fireEvent.click(screen.getByRole("button", { name: "Send report" }));
    await waitFor(() => expect(sent).toHaveBeenCalled());
    expect(storage.sent).toEqual([
      {
        text: "It froze",
        images: [SHOT],
        model: "Tiny model",
        includeLogs: false,
        crash: "Talvoria/0.3.0 linux\nsignal SIGSEGV",
      },
    ]);
    expect(storage.forgotten).toBe(1);
    expect(closed).toHaveBeenCalled();
  });

  it("says why sending failed and lets the user send again", async () => {
    const storage = new FakeStorage();
    storage.failure = new Error("Not signed in.");
    const { sent } = dialog({ text: "It froze" }, storage);
    fireEvent.click(screen.getByRole("button", { name: "Send report" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Couldn't send the report: not signed in.");
    expect((screen.getByRole("button", { name: "Send report" }) as HTMLButtonElement).disabled).toBe(false);
    expect(sent).not.toHaveBeenCalled();
  });
});

it("opens one dialog at a time, also while the screenshot is being taken", async () => {
  let finish: (picture: string | undefined) => void = () => {};
  const reports = new ReportState(() => new Promise((resolve) => (finish = resolve)));
  const first = reports.open(undefined, "Wrong answer");
  expect(await reports.open()).toBe(false);
  await act(async () => finish(undefined));
  expect(await first).toBe(true);
  expect(reports.shown).toEqual({ images: [], crash: undefined, text: "Wrong answer", screenshot: false });
  expect(await reports.open()).toBe(false);
  reports.close();
  expect(reports.shown).toBeUndefined();
});

it("gives the focus back to the account button after a report opened from its menu closes", async () => {
  const reports = new ReportState(async () => undefined);
  const commands = new FakeAccountCommands();
  commands.statusAnswer = { state: "signedIn", profile: ADA };
  const account = new AccountState(commands);
  await account.init();
  function Host() {
    useService(reports);
    const start = reports.shown;
    if (start === undefined) return null;
    return (
      <ReportDialog
        start={start}
        storage={new FakeStorage()}
        model={() => undefined}
        pickPictures={async () => []}
        onClose={() => reports.close()}
        onSent={() => undefined}
      />
    );
  }
  render(
    <>
      <AccountMenu account={account} openSettings={() => undefined} reportProblem={() => void reports.open()} />
      <Host />
    </>,
  );
  const user = userEvent.setup();
  const button = screen.getByRole("button", { name: "Ada Lovelace: account menu" });
  await user.click(button);
  await user.click(screen.getByRole("menuitem", { name: "Report a problem" }));
  const text = await screen.findByLabelText("What happened? What did you expect?");
  expect(document.activeElement).toBe(text);
  await user.keyboard("{Escape}");
  expect(screen.queryByRole("dialog")).toBeNull();
  expect(document.activeElement).toBe(button);
  account.dispose();
});
