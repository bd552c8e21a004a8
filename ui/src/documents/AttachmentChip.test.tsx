/** @vitest-environment happy-dom */
import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AttachmentChip } from "./AttachmentChip";
import { jpegHeader, pictureAddress, pngHeader } from "../lib/testing/pictures";
import type { Attachment } from "../chat";

describe("the attachment chip", () => {
  it("shows the name and size, the partly-read note or the error, and a picture small", () => {
    const cases: [Attachment, string][] = [
      [{ name: "notes.txt", kind: "text", size: 900 }, "notes.txt · 900 B"],
      [
        { name: "big.pdf", kind: "text", size: 2_400_000, truncated: true },
        "big.pdf · 2 MB · very long: only the first part is read",
      ],
      [{ name: "huge.csv", kind: "text", size: 5.5 * 1024 ** 3 }, "huge.csv · 5.5 GB"],
      [{ name: "broken.docx", kind: "text", error: "broken.docx couldn't be read." }, "broken.docx couldn't be read."],
      [
        { name: "photo.jpg", kind: "image", size: 2048, image: pictureAddress(jpegHeader(640, 480), "image/jpeg") },
        "photo.jpg · 2 KB",
      ],
    ];
    for (const [file, label] of cases) {
      const { container, unmount } = render(<AttachmentChip file={file} />);
      expect(container.textContent).toBe(label);
      expect(container.querySelector("img")?.getAttribute("src")).toBe(file.kind === "image" ? file.image : undefined);
      unmount();
    }
    // A picture past the gate is not drawn; the chip already names it, so only the sentence is added.
    const { container } = render(
      <AttachmentChip
        file={{ name: "huge.png", kind: "image", size: 33, image: pictureAddress(pngHeader(16384, 16384)) }}
      />,
    );
    expect(container.textContent).toBe("This image is too big to open (16384 × 16384 pixels).huge.png · 33 B");
    expect(container.querySelector("img")).toBeNull();
    render(<AttachmentChip file={{ name: "late.pdf", kind: "text" }} reading />);
    expect(screen.getByText("Reading…")).toBeTruthy();
  });
});
