// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { documentFiles } from "../../documents";
import { ChatHostProvider, type ChatHost } from "../host";
import { fakeBackend, type FakeBackend, type Handler } from "../testing/backend";
import type { CreatedFile } from "./types";
import { CreatedPicture, CreatedVideo, FileCard } from "./cards";
import { formatRate, videoLength } from "./formats";
import { pngHeader } from "../../lib/testing/pictures";

describe("formats", () => {
  it.each([
    [24.4, "24"],
    [49 / 12, "4.1"],
    [0.456, "0.46"],
    [0.1, "0.1"],
  ])("formatRate(%s) = %s", (rate, text) => {
    expect(formatRate(rate)).toBe(text);
  });

  it("measures a video from its frames", () => {
    expect(videoLength(49, 8)).toBe("6");
    expect(videoLength(25, 24)).toBe("1");
    expect(videoLength(33, 16)).toBe("2");
    expect(videoLength(50, 24)).toBe("2");
  });
});

describe("cards", () => {
  let backend: FakeBackend | undefined;
  const showToast = vi.fn();
  const png = pngHeader(512, 384).buffer;

  beforeEach(() => {
    showToast.mockReset();
    let next = 0;
    URL.createObjectURL = () => `blob:card-${++next}`;
    URL.revokeObjectURL = () => {};
  });
  afterEach(() => {
    cleanup();
    backend?.stop();
    backend = undefined;
  });

  // The made documents are the page's real ones, as the application hands them to the chat views.
  function show(node: React.ReactNode, handlers?: Record<string, Handler>, host: Partial<ChatHost> = {}) {
    if (handlers) backend = fakeBackend(handlers);
    return render(
      <ChatHostProvider host={{ showToast, platform: "Linux x86_64", documents: documentFiles, ...host }}>
        {node}
      </ChatHostProvider>,
    );
  }

  const picture = { id: "p1", prompt: "A red fox", model: "Pixel", width: 512, height: 384, seconds: 4.25 };

  it("tells a picture is gone when its bytes cannot be fetched, with no buttons", async () => {
    show(<CreatedPicture image={picture} />, {});
    expect(screen.getByText("Loading the picture…")).toBeTruthy();
    await screen.findByText("This picture is no longer on this computer.");
    expect(screen.queryAllByRole("button")).toHaveLength(0);
    expect(screen.getByText("A red fox · Pixel · 512×384 · made in 4.3 s")).toBeTruthy();
  });

  it("also outside the app, where no command can be reached", async () => {
    show(<CreatedPicture image={picture} />);
    await screen.findByText("This picture is no longer on this computer.");
  });

  it("shows a fetched picture and saves it, quietly when the dialog is cancelled", async () => {
    const answers = [true, false];
    show(<CreatedPicture image={picture} />, {
      image_file: () => png,
      image_save: () => answers.shift(),
    });
    const image = await screen.findByRole("img", { name: "A red fox" });
    expect(image.getAttribute("src")).toMatch(/^blob:/);
    expect(backend!.calls[0]).toEqual({ name: "image_file", args: { id: "p1" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(showToast).toHaveBeenCalledWith("Saved"));
    expect(backend!.calls[1]).toEqual({ name: "image_save", args: { id: "p1", name: "A red fox" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(backend!.calls).toHaveLength(3));
    expect(showToast).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".card-status")).toBeNull();
  });

  it("tells why a picture could not be saved or copied", async () => {
    show(<CreatedPicture image={picture} />, {
      image_file: () => png,
      image_save: () => {
        throw "Could not save the picture: disk full";
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Save" }));
    await screen.findByText("Couldn't save the picture: Could not save the picture: disk full");
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await screen.findByText("Couldn't copy the picture; use Save instead");
  });

  it("captions a video with its length and the rate it was made at", async () => {
    const video = {
      id: "v1",
      prompt: "Waves",
      model: "Clip",
      width: 640,
      height: 360,
      frames: 49,
      fps: 8,
      seconds: 12,
    };
    show(<CreatedVideo video={video} />, {});
    await screen.findByText("This video is no longer on this computer.");
    expect(
      screen.getByText("Waves · Clip · 640×360 · 6 s · 49 frames in 12 s (4.1 frames/s) · experimental"),
    ).toBeTruthy();
  });

  const pdf: CreatedFile = { id: "d1", name: "report.pdf", format: "pdf", pages: 1, sizeBytes: 48_200 };

  it("describes a document and acts on it", async () => {
    show(<FileCard file={{ ...pdf, changes: ["Renamed a column"], problems: ["a chart", "a table"] }} />, {
      document_size: () => 48_200,
      document_open: () => null,
      document_reveal: () => {
        throw "The folder could not be opened";
      },
    });
    expect(screen.getByText("PDF · 1 page · 48 KB")).toBeTruthy();
    expect(screen.getByText("Not done: a chart; a table")).toBeTruthy();
    expect(screen.getByText("Renamed a column")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    fireEvent.click(screen.getByRole("button", { name: "Show in folder" }));
    expect(await screen.findByRole("status")).toHaveProperty(
      "textContent",
      "That didn't work: The folder could not be opened",
    );
    expect(backend!.calls.map((call) => call.name)).toEqual(["document_size", "document_open", "document_reveal"]);
  });

  it("marks a document that is no longer stored", async () => {
    const { container } = show(<FileCard file={pdf} />, { document_size: () => null });
    await screen.findByText("No longer on this computer");
    expect(container.querySelector(".file-card.missing")).not.toBeNull();
    expect(screen.queryAllByRole("button")).toHaveLength(0);
  });

  it("stays as it is when the size cannot be asked, and says Finder on a Mac", async () => {
    show(<FileCard file={{ ...pdf, pages: 3, format: "xlsx", tooLong: true }} />, {}, { platform: "MacIntel" });
    await waitFor(() => expect(backend!.calls).toHaveLength(1));
    expect(screen.getByText("Excel workbook · 3 pages · 48 KB")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Show in Finder" })).toBeTruthy();
    expect(screen.getByText(/^Too long for one page/)).toBeTruthy();
  });
});
