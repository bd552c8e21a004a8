import { describe, expect, it } from "vitest";
import type { Attachment } from "../engine/types";
import {
  appendOutsideText,
  canSendNow,
  chipLabel,
  contextMeter,
  exampleAt,
  formatContextTotal,
  formatTokenCount,
  insertAtCursor,
  outgoingMessage,
  placeholderWithExample,
  plusMenuHeight,
  sendButtonTitle,
  type Chip,
  type SendState,
} from "./rules";

const image: Attachment = { name: "cat.png", kind: "image", image: "data:image/png;base64,AA==", size: 2048 };
const pdf: Attachment = { name: "report.pdf", kind: "text", text: "Pages.", size: 5_300_000 };
const chip = (attachment: Attachment, reading = false): Chip => ({
  id: attachment.name,
  name: attachment.name,
  reading,
  attachment,
});
const failed: Chip = chip({ name: "broken.docx", kind: "text", error: "broken.docx couldn't be read." });

describe("sending", () => {
  const ready: SendState = { text: "hello", chips: [], busy: false, canSend: true, imagesBlocked: false };
  it.each([
    ["a message with a model", ready, true, "Send (Enter)"],
    ["while answering", { ...ready, busy: true }, false, "Send (Enter)"],
    ["without a model", { ...ready, canSend: false }, false, "Load a model first"],
    ["a package lookup without a model", { ...ready, text: "/pkg  left-pad", canSend: false }, true, "Send (Enter)"],
    [
      "a bare package command without a model",
      { ...ready, text: "/pkg ", canSend: false },
      false,
      "Load a model first",
    ],
    ["blank text", { ...ready, text: "  \n" }, false, "Send (Enter)"],
    ["only a read file", { ...ready, text: "", chips: [chip(pdf)] }, true, "Send (Enter)"],
    ["only a file that failed", { ...ready, text: "", chips: [failed] }, false, "Send (Enter)"],
    ["while a file is read", { ...ready, chips: [chip(pdf, true)] }, false, "Reading the attached files…"],
    [
      "an image the model cannot read",
      { ...ready, chips: [chip(image)], imagesBlocked: true },
      false,
      "Images need a model that can read them (see above)",
    ],
  ])("%s", (_, state, sends, title) => {
    expect(canSendNow(state)).toBe(sends);
    expect(sendButtonTitle(state)).toBe(title);
  });

  it.each([
    ["  hi there \n", [chip(image), failed], "hi there", ["cat.png"]],
    ["", [chip(image)], "What is in this image?", ["cat.png"]],
    ["", [chip(pdf), failed], "Read the attached files.", ["report.pdf"]],
  ])("sends %j with the chips that were read", (text, chips, sent, names) => {
    const message = outgoingMessage(text, chips);
    expect(message.text).toBe(sent);
    expect(message.attachments.map((attachment) => attachment.name)).toEqual(names);
  });
});

describe("text from outside", () => {
  it("appends after a blank line, or becomes the text", () => {
    expect(appendOutsideText("", "unsent")).toBe("unsent");
    expect(appendOutsideText("first", "second")).toBe("first\n\nsecond");
  });

  it.each([
    ["helloworld", 5, "hello there world", 12],
    ["hello world", 6, "hello there world", 12],
    ["", 0, "there", 5],
    ["hello ", 6, "hello there", 11],
  ])("inserts into %j at %s", (current, cursor, text, after) => {
    expect(insertAtCursor(current, cursor, "there")).toEqual({ text, cursor: after });
  });
});

describe("figures", () => {
  it("labels chips by their state", () => {
    expect(chipLabel(chip(pdf, true))).toBe("Reading…");
    expect(chipLabel(failed)).toBe("broken.docx couldn't be read.");
    expect(chipLabel(chip({ ...pdf, truncated: true }))).toBe(
      "report.pdf · 5 MB · very long: only the first part is read",
    );
  });

  // Whatever a reader answered, the chip names the file first and then says why in plain words.
  it.each([
    [
      "Couldn't read this PDF: Couldn't read xref table",
      "The PDF seems damaged, or is made in a way that can't be read.",
    ],
    ["Couldn't read this PDF (unusual format).", "The PDF is made in an unusual way."],
    [
      "Couldn't read this Word document (it may be damaged, password-protected, or from an older Word).",
      "It may be damaged, password-protected, or from an older Word.",
    ],
    ["Couldn't read it: Permission denied", "Permission denied."],
    ["Couldn't open this spreadsheet: the file is not a workbook", "The file is not a workbook."],
    ["This image couldn't be opened.", "It isn't a picture that can be opened."],
    ["Too large (30 MB); the limit is 25 MB.", "Too large (30 MB); the limit is 25 MB."],
    ["No text found in this file.", "No text found in this file."],
  ])("says which file failed and why for %j", (reason, plain) => {
    expect(chipLabel(chip({ name: "q3.pdf", kind: "text", error: reason }))).toBe(`q3.pdf couldn't be read. ${plain}`);
  });

  it.each([
    [850, "850"],
    [8500, "8.5K"],
    [9000, "9K"],
    [12_345, "12K"],
  ])("writes %s tokens used as %s", (count, text) => {
    expect(formatTokenCount(count)).toBe(text);
  });

  it.each([
    [32_768, "32K"],
    [128_000, "128K"],
    [8192, "8K"],
    [4000, "4K"],
    [1_048_576, "1024K"],
  ])("writes a total of %s as %s", (total, text) => {
    expect(formatContextTotal(total)).toBe(text);
  });

  it("fills the meter and explains it", () => {
    expect(contextMeter(8500, 32_768, 0)).toEqual({
      label: "Context: 8.5K / 32K",
      percent: 26,
      full: false,
      tooltip:
        "8,500 of 32,768 tokens used (26%). When it fills up, the oldest messages are left out of what the model reads.",
    });
    expect(contextMeter(27_000, 32_768, 0)?.full).toBe(true);
    const left = contextMeter(40_000, 32_768, 6);
    expect(left?.percent).toBe(100);
    expect(left?.full).toBe(true);
    expect(left?.tooltip).toMatch(/^Full: the model no longer sees the 6 oldest messages of this chat/);
    expect(contextMeter(10, undefined, 0)).toBeUndefined();
  });
});

describe("examples", () => {
  // "make a picture of a cat in space" has 32 characters: typed in 1440 ms, held until 3240 ms,
  // deleted by 3816 ms, then 400 ms of nothing before the next example.
  it.each([
    [0, ""],
    [45 * 4, "make"],
    [1440, "make a picture of a cat in space"],
    [3239, "make a picture of a cat in space"],
    [3240 + 18 * 6, "make a picture of a cat in"],
    [3900, ""],
    [4216 + 45 * 4, "what"],
  ])("at %s ms shows %j", (elapsed, text) => {
    expect(exampleAt(elapsed, false)).toBe(text);
  });

  it("switches whole examples every 3.5 seconds with reduced motion", () => {
    expect(exampleAt(0, true)).toBe("make a picture of a cat in space");
    expect(exampleAt(3499, true)).toBe("make a picture of a cat in space");
    expect(exampleAt(3500, true)).toBe("what's in this photo? (attach one with +)");
    expect(exampleAt(3500 * 8, true)).toBe("make a picture of a cat in space");
  });

  it("joins the placeholder and the example", () => {
    expect(placeholderWithExample("Message Talvoria", "make a")).toBe("Message Talvoria — make a");
    expect(placeholderWithExample("Message Talvoria", "")).toBe("Message Talvoria");
  });
});

describe("the plus menu", () => {
  it.each([
    [100, 160],
    [400, 384],
    [2000, 640],
  ])("with %s pixels above the button is at most %s high", (space, height) => {
    expect(plusMenuHeight(space)).toBe(height);
  });
});
