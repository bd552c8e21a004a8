import { describe, expect, it } from "vitest";

import { MessageDrafts } from "./drafts";

describe("MessageDrafts", () => {
  it("drops a deleted chat's draft with its files, and a file read afterwards lands nowhere", () => {
    const drafts = new MessageDrafts();
    const picture = { name: "cat.png", kind: "image" as const, image: "data:image/png;base64,AAAA" };
    drafts.keepText("gone", "half a question");
    drafts.addChip("gone", { id: "1", name: "cat.png", reading: false, attachment: picture });
    drafts.addChip("gone", { id: "2", name: "notes.txt", reading: true });
    drafts.keepText("kept", "another chat's words");
    let changes = 0;
    drafts.subscribe(() => changes++);

    drafts.drop("gone");
    expect(drafts.get("gone")).toEqual({ text: "", chips: [] });
    expect(changes).toBe(1);
    // The file that was still being read finishes after the chat went.
    drafts.updateChip("gone", "2", { reading: false, attachment: { name: "notes.txt", kind: "text", text: "secret" } });
    expect(drafts.get("gone").chips).toEqual([]);
    expect(drafts.get("kept").text).toBe("another chat's words");
    // A chat without a draft changes nothing.
    drafts.drop("never-typed-in");
    expect(changes).toBe(1);
  });
});
