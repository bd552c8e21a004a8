import { describe, expect, it } from "vitest";
import { ChatList, PermissionStore, memoryConversationStore } from "../chat";
import type { ChatPicture, ToolCall, ToolContext } from "../chat";
import { ScriptedModel } from "../chat/engine/testing/scriptedModel";
import { passageTools } from "../web";
import {
  ImageTools,
  asksForDocument,
  asksForSeveralPictures,
  type ImageToolsOptions,
  type PicturePlacement,
} from "./imageTools";
import type { Size } from "./pictureSizes";

/** A place that makes pictures instantly, recording the prompts and sizes asked of it. */
function place(side: number, maxPixels: number, where: string): PicturePlacement & { made: [string, Size][] } {
  const made: [string, Size][] = [];
  return {
    side,
    maxPixels,
    made,
    duration: (size) => `about 20 s ${where} at ${size.width}×${size.height}`,
    create: async (prompt, size) => {
      made.push([prompt, size]);
      return { id: "a".repeat(24), ...size, seed: 7, prompt, model: "Tiny Diffusion" };
    },
  };
}

const LOGO: ChatPicture = { name: "logo.png", image: "data:image/png;base64,AAAA" };
const PHOTO: ChatPicture = { name: "photo.png", image: "data:image/png;base64,BBBB" };

function tools(overrides: Partial<ImageToolsOptions> = {}): ImageTools {
  return new ImageTools({ placement: place(1024, 1_100_000, "here"), question: "a fox", overlays: [], ...overrides });
}

function call(args: Record<string, unknown> | string, name = "create_image"): ToolCall {
  return { id: "call-1", name, arguments: typeof args === "string" ? args : JSON.stringify(args) };
}

function context(choices?: Record<string, unknown>): ToolContext & { notes: string[] } {
  const notes: string[] = [];
  return {
    signal: new AbortController().signal,
    firstSource: 1,
    progress: (update) => {
      if (update.note) notes.push(update.note);
    },
    write: async () => "",
    choices,
    notes,
  };
}

describe("create_image decisions", () => {
  it.each([
    ["another tool", call({ prompt: "x" }, "create_images"), {}, { refuse: 'There is no tool named "create_images".' }],
    [
      "no place to make it",
      call({ prompt: "x" }),
      { placement: { ...place(1024, 1e6, "here"), unavailable: "No image model is downloaded." } },
      { refuse: "No image model is downloaded.", answer: true },
    ],
    ["an empty prompt", call("not json"), {}, { refuse: 'create_image needs a "prompt" describing the picture.' }],
  ])("refuses %s", (_, toolCall, options, decision) => {
    expect(tools(options).describe(toolCall)).toEqual(decision);
  });

  it("asks with the overlay, the duration, the asked size and where it is made", () => {
    const elsewhere = place(1024, 4_000_000, "on the hosted model");
    const decision = tools({
      question: "Make a 1920x1080 wallpaper",
      elsewhere,
      overlays: [LOGO],
      overlay: async () => {},
    }).describe(
      call({
        prompt: `  a  fox ${"in the snow ".repeat(30)}`,
        overlay_image: "anything",
        overlay_position: "top-left",
      }),
    );
    expect(decision).toMatchObject({
      ask: expect.stringMatching(
        /^Create an image, with “logo\.png” on top \(top left\) \(about 20 s here at 1408×800\): “a fox in the snow .*…”$/,
      ),
      options: [
        {
          key: "shape",
          label: "Shape",
          value: "asked",
          choices: [
            { value: "asked", label: "1920×1080" },
            { value: "1:1", label: "Square" },
            { value: "16:9", label: "Wide" },
            { value: "9:16", label: "Tall" },
            { value: "4:3", label: "4:3" },
            { value: "3:4", label: "3:4" },
            { value: "4:5", label: "4:5 post" },
          ],
        },
        {
          key: "where",
          label: "Where",
          value: "here",
          choices: [
            { value: "here", label: "About 20 s here at 1408×800" },
            { value: "elsewhere", label: "About 20 s on the hosted model at 1920×1080" },
          ],
        },
      ],
      remember: { key: "image", label: "Always allow pictures" },
    });
    const shown = /: “(.*)”$/.exec((decision as { ask: string }).ask)![1]!;
    expect([[...shown].length, shown.startsWith("a fox in the snow")]).toEqual([200, true]);
  });

  it("names a shape the card knows, the first one whose size matches", () => {
    const small = tools({ placement: place(512, 1e6, "here") });
    const shape = (ratio: string) =>
      (small.describe(call({ prompt: "x", aspect_ratio: ratio })) as unknown as { options: { value: string }[] })
        .options[0]!.value;
    expect([shape("16:9"), shape("4:5"), shape("1:1"), shape("7:5")]).toEqual(["16:9", "3:4", "1:1", "asked"]);
  });

  it.each([
    ["Make a logo", false, false],
    ["Put three pictures of cats in a report", true, true],
    ["Make 12 cute photos", false, true],
    ["Make 12 cute cat photos", false, false],
    ["Make 100 photos", false, false],
    ["Describe this picture", true, false],
  ])("reads the rounds a message needs: %j", (message, document, several) => {
    expect([asksForDocument(message), asksForSeveralPictures(message)]).toEqual([document, several]);
    expect(tools({ question: message }).maxRounds).toBe(document || several ? 8 : undefined);
  });
});

describe("create_image runs", () => {
  it("makes within the budget, then enlarges to the asked size", async () => {
    const placement = place(1024, 1_100_000, "here");
    const enlarged: Size[] = [];
    const set = tools({
      placement,
      question: "Make a 1920x1080 wallpaper",
      enlarge: async (_, size) => {
        enlarged.push(size);
      },
    });
    const run = context();
    const result = await set.run(call({ prompt: "mountains at dawn" }), run);
    expect(placement.made).toEqual([["mountains at dawn", { width: 1408, height: 800 }]]);
    expect(enlarged).toEqual([{ width: 1920, height: 1080 }]);
    expect(run.notes).toEqual(["Enlarging it to 1920×1080…"]);
    expect(result.images).toEqual([
      {
        id: "a".repeat(24),
        width: 1920,
        height: 1080,
        seed: 7,
        prompt: "mountains at dawn",
        model: "Tiny Diffusion",
        seconds: expect.any(Number),
      },
    ]);
    expect(Object.keys(result.images![0]!)).toEqual(["id", "width", "height", "seed", "prompt", "model", "seconds"]);
    expect(result).toMatchObject({
      content: `The picture (1920×1080) was created and is shown to the user. Its id is ${"a".repeat(24)}; to show it in a document, put this line in the document: ![short caption](picture:${"a".repeat(24)})`,
      step: "Created an image: “mountains at dawn”",
      final: true,
    });
  });

  it("keeps the made size when enlarging fails, and asks the model to say so", async () => {
    const set = tools({
      question: "Make a 1920x1080 wallpaper for my report",
      enlarge: async () => {
        throw new Error("The engine stopped.");
      },
    });
    const result = await set.run(call({ prompt: "mountains" }), context());
    expect(result.images![0]).toMatchObject({ width: 1408, height: 800 });
    expect(result.content).toContain(
      " It could not be enlarged to 1920×1080 (The engine stopped.), so it is 1408×800; tell the user in one sentence.",
    );
    expect(result.final).toBe(false);
  });

  it.each([
    [
      "a missing name with two attached",
      [LOGO, PHOTO],
      { overlay_image: "brand.png" },
      async () => {},
      " No attached picture is called “brand.png” (attached: “logo.png”, “photo.png”), so nothing was placed on it; tell the user in one sentence.",
      "Created an image: “a fox”",
      false,
    ],
    [
      "any name with one attached",
      [LOGO],
      { overlay_image: "brand.png", overlay_size: 0.25, overlay_opacity: "40" },
      async () => {},
      " “logo.png” was placed on it (bottom-right) exactly as attached.",
      "Created an image with “logo.png” on top: “a fox”",
      true,
    ],
    [
      "an overlay that fails",
      [LOGO, PHOTO],
      { overlay_image: "photo.png", overlay_position: "middle" },
      async () => {
        throw new Error("That picture could not be read.");
      },
      " “photo.png” could not be placed on it (That picture could not be read.); tell the user in one sentence.",
      "Created an image: “a fox”",
      false,
    ],
  ])("places overlays: %s", async (_, overlays, args, overlay, sentence, step, final) => {
    const placed: unknown[] = [];
    const set = tools({
      overlays,
      overlay: async (_picture, request) => {
        placed.push(request);
        await overlay();
      },
    });
    const result = await set.run(call({ prompt: "a fox", ...args }), context());
    expect(result.content).toContain(`shown to the user.${sentence} Its id is`);
    expect([result.step, result.final]).toEqual([step, final]);
    if (placed.length > 0 && "overlay_size" in args) {
      expect(placed).toEqual([
        { name: "logo.png", image: LOGO.image, position: "bottom-right", size: 0.25, opacity: 0.4 },
      ]);
    }
  });

  it("makes the picture where and in the shape picked on the card", async () => {
    const here = place(1024, 1_100_000, "here");
    const hosted = place(1024, 4_000_000, "hosted");
    const set = tools({ placement: here, elsewhere: hosted });
    await set.run(call({ prompt: "a fox" }), context({ shape: "9:16", where: "elsewhere" }));
    expect([here.made, hosted.made]).toEqual([[], [["a fox", { width: 768, height: 1376 }]]]);
  });

  it("cuts a long prompt by characters, never inside an emoji", async () => {
    const placement = place(1024, 1_100_000, "here");
    const prompt = `${"a".repeat(1499)}😀${"b".repeat(500)}`;
    const result = await tools({ placement }).run(call({ prompt }), context());
    const sent = placement.made[0]![0];
    expect([...sent]).toHaveLength(1500);
    expect(sent.endsWith("😀")).toBe(true);
    expect(result.step!.endsWith("a…”")).toBe(true);
  });
});

describe("create_image in a chat", () => {
  function storage(): { getItem(key: string): string | null; setItem(key: string, value: string): void } {
    const values = new Map<string, string>();
    return { getItem: (key) => values.get(key) ?? null, setItem: (key, value) => void values.set(key, value) };
  }

  it("asks on the card, makes the shape picked, and skips the card once always allowed", async () => {
    const placement = place(1024, 1_100_000, "here");
    const given: ChatPicture[][] = [];
    const picture = { calls: [{ id: "c1", name: "create_image", arguments: '{"prompt":"a red fox"}' }] };
    const model = new ScriptedModel([picture, picture]);
    const list = new ChatList(
      () => model,
      memoryConversationStore(),
      {
        pictures: (message, pictures) => {
          given.push(pictures);
          return new ImageTools({ placement, question: message, overlays: pictures });
        },
      },
      { passages: passageTools },
    );
    list.permissions = new PermissionStore(storage());
    await list.ready;

    const first = list.send("Draw a fox", {
      attachments: [
        { kind: "image", name: "logo.png", image: "data:1" },
        { kind: "image", name: "logo (2).png", image: "data:2" },
        { kind: "image", name: "logo.png", image: "data:3" },
        { kind: "image", name: "copy.png", image: "data:1" },
      ],
    });
    const session = list.active!.session;
    await new Promise<void>((resolve) => {
      const check = () => (session.entries.at(-1)?.status === "asking" ? resolve() : setTimeout(check, 1));
      check();
    });
    expect(session.entries.at(-1)).toMatchObject({
      ask: "Create an image (about 20 s here at 1024×1024): “a red fox”",
      askAlways: "Always allow pictures",
    });
    list.decideTool("always", { shape: "16:9" });
    await first;
    expect(given[0]!.map((picture) => picture.name)).toEqual(["logo.png", "logo (2).png", "logo (3).png"]);
    expect(placement.made).toEqual([["a red fox", { width: 1376, height: 768 }]]);
    expect(session.entries.at(-1)?.created).toMatchObject([{ width: 1376, height: 768, prompt: "a red fox" }]);

    // A picture that is all the answer needs ends the answer without another request.
    await list.send("Another one");
    expect(model.requests).toHaveLength(2);
    expect(placement.made.at(-1)).toEqual(["a red fox", { width: 1024, height: 1024 }]);
    expect(session.entries.at(-1)?.ask).toBeUndefined();
  });
});
