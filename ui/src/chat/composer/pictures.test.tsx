/** @vitest-environment happy-dom */
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { attachmentFiles } from "../../documents";
import { pngHeader } from "../../lib/testing/pictures";
import { ChatHostProvider } from "../host";
import { Composer } from "./Composer";
import type { PictureReading } from "./pictures";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

// The message box with the page's real attachment service, a pasted picture in it and a question.
async function withPicture(pictures: PictureReading | undefined) {
  const sent: string[] = [];
  render(
    <Composer
      tools={{ web: false, think: false }}
      onTools={() => undefined}
      busy={false}
      canSend
      placeholder="Message Talvoria"
      showExamples={false}
      webAvailable={false}
      onSend={async (text) => {
        sent.push(text);
      }}
      onStop={() => undefined}
      pictures={pictures}
    />,
    {
      wrapper: ({ children }) => (
        <ChatHostProvider host={{ attachments: attachmentFiles }}>{children}</ChatHostProvider>
      ),
    },
  );
  const box = screen.getByRole("textbox", { name: "Message" });
  const picture = new File([pngHeader(2, 2)], "shelf.png", { type: "image/png" });
  fireEvent.paste(box, { clipboardData: { files: [picture] } });
  await screen.findByText("shelf.png · 33 B");
  fireEvent.change(box, { target: { value: "What is on the shelf?" } });
  const send = screen.getByRole("button", { name: "Send" }) as HTMLButtonElement;
  return { sent, send };
}

const banner = () => document.querySelector(".composer-pictures")?.textContent ?? "";

describe("a picture and a local model that cannot read it", () => {
  it.each<[string, PictureReading, string, string | undefined]>([
    [
      "no",
      { state: "no", model: "Qwen3 8B" },
      "Qwen3 8B can't read images. Load a model tagged Vision (Gemma 4 or Qwen3.6) to ask about images.",
      undefined,
    ],
    ["off", { state: "off" }, "Load a model tagged Vision (Gemma 4 or Qwen3.6) to ask about images.", undefined],
    [
      "download",
      { state: "download", model: "Gemma 4 E4B", size: "560 MB" },
      "To read images, Gemma 4 E4B needs its image add-on (560 MB, downloaded once).",
      "Download",
    ],
    [
      "downloading",
      { state: "downloading", model: "Gemma 4 E4B", progress: "Downloading 40% · 224 MB of 560 MB", running: true },
      "Image add-on for Gemma 4 E4B: Downloading 40% · 224 MB of 560 MB. The model restarts with it when it's done (also shown on the model's page in Settings).",
      undefined,
    ],
    [
      "a failed download",
      { state: "downloading", model: "Gemma 4 E4B", progress: "connection reset", running: false },
      "Image add-on for Gemma 4 E4B: connection reset. The model restarts with it when it's done (also shown on the model's page in Settings).",
      "Download",
    ],
    [
      "restart",
      { state: "restart", model: "Gemma 4 E4B" },
      "The image add-on is ready. Turn it on to send images (the model restarts, a few seconds).",
      "Turn on images",
    ],
  ])("explains the state %s, offers its button and keeps Send off", async (_state, reading, text, button) => {
    const acted: string[] = [];
    const { sent, send } = await withPicture({
      ...reading,
      download: async () => void acted.push("download"),
      turnOn: async () => void acted.push("turn on"),
    });
    expect(banner().startsWith(text)).toBe(true);
    expect(send.disabled).toBe(true);
    expect(send.title).toBe("Images need a model that can read them (see above)");
    fireEvent.click(send);
    expect(sent).toEqual([]);
    const buttons = [...document.querySelectorAll(".composer-pictures button")].map((element) => element.textContent);
    expect(buttons).toEqual(button ? [button] : []);
    if (button) {
      await act(async () => fireEvent.click(screen.getByRole("button", { name: button })));
      expect(acted).toEqual([button === "Download" ? "download" : "turn on"]);
    }
  });

  it("shows the refusal of a model that may not restart now", async () => {
    const alerts: string[] = [];
    vi.stubGlobal("alert", (text: string) => alerts.push(text));
    await withPicture({
      state: "restart",
      model: "Gemma 4 E4B",
      turnOn: () => Promise.reject(new Error("Another answer is being written on this computer.")),
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Turn on images" })));
    expect(alerts).toEqual(["Another answer is being written on this computer."]);
  });

  it.each<[string, PictureReading | undefined]>([
    ["a model that reads pictures", { state: "ready", model: "Gemma 4 E4B" }],
    ["a cloud model", undefined],
  ])("sends the picture to %s", async (_name, reading) => {
    const { sent, send } = await withPicture(reading);
    expect(banner()).toBe("");
    expect(send.disabled).toBe(false);
    fireEvent.click(send);
    expect(sent).toEqual(["What is on the shelf?"]);
  });
});
