/** @vitest-environment happy-dom */
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { GatedPicture } from "./GatedPicture";
import { jpegHeader, pictureAddress, pngHeader } from "../lib/testing/pictures";

describe("a gated picture", () => {
  let made: Blob[] = [];
  let revoked: string[] = [];
  beforeEach(() => {
    made = [];
    revoked = [];
    URL.createObjectURL = (blob: Blob) => `blob:picture-${made.push(blob)}`;
    URL.revokeObjectURL = (url: string) => void revoked.push(url);
  });
  afterEach(cleanup);

  it("draws a data address that passes, and shows the name and sentence for one that does not", () => {
    const fine = pictureAddress(jpegHeader(640, 480), "image/jpeg");
    const { container, rerender } = render(<GatedPicture source={fine} name="photo.jpg" />);
    expect(screen.getByRole("img", { name: "photo.jpg" }).getAttribute("src")).toBe(fine);
    for (const [address, why] of [
      [pictureAddress(pngHeader(16384, 16384)), "This image is too big to open (16384 × 16384 pixels)."],
      ["data:image/svg+xml;base64,PHN2Zy8+", "This image couldn't be opened."],
      ["https://example.com/a.png", "This image couldn't be opened."],
    ] as const) {
      rerender(<GatedPicture source={address} name="photo.jpg" />);
      expect(container.querySelector("img")).toBeNull();
      expect(screen.getByRole("note").textContent).toBe(`photo.jpg ${why}`);
    }
  });

  it("makes an object address only for bytes that pass, and lets it go with the picture", async () => {
    const { container, rerender, unmount } = render(
      <GatedPicture source={new Blob([pngHeader(16384, 16384)])} name="huge.png" />,
    );
    await screen.findByText("This image is too big to open (16384 × 16384 pixels).");
    expect(made).toHaveLength(0);
    rerender(<GatedPicture source={new Blob([pngHeader(512, 384)])} name="fox.png" width={512} height={384} />);
    const image = await screen.findByRole("img", { name: "fox.png" });
    expect(image.getAttribute("src")).toBe("blob:picture-1");
    expect(container.querySelector(".picture-refused")).toBeNull();
    unmount();
    expect(revoked).toEqual(["blob:picture-1"]);
    await waitFor(() => expect(made).toHaveLength(1));
  });
});
