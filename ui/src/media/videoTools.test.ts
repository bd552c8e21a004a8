import { describe, expect, it } from "vitest";
import type { ToolCall } from "../chat";
import { VideoTools, videoRequest, type VideoRequest, type VideoToolsOptions } from "./videoTools";

function call(args: Record<string, unknown>, name = "create_video"): ToolCall {
  return { id: "call-1", name, arguments: JSON.stringify(args) };
}

function tools(overrides: Partial<VideoToolsOptions> = {}) {
  const made: [string, VideoRequest, string | undefined][] = [];
  const set = new VideoTools({
    question: "make a video of waves",
    canAnimate: true,
    plan: (request) => ({
      width: request.shape === "portrait" ? 480 : 832,
      height: request.shape === "portrait" ? 832 : 480,
      seconds: request.seconds ?? 2,
      duration: "about 3 min",
    }),
    create: async (prompt, request, pictureId) => {
      made.push([prompt, request, pictureId]);
      return { id: "b".repeat(24), width: 832, height: 480, frames: 33, fps: 16, seed: 3, prompt, model: "Wan" };
    },
    ...overrides,
  });
  return { set, made };
}

describe("create_video", () => {
  it.each([
    ["the user's seconds over the argument", "a 5 second clip of waves", { seconds: 2 }, 5, "landscape"],
    ["a decimal and a hyphen", "a 2.5-sec loop", {}, 2.5, "landscape"],
    ["the argument when the user named none", "waves please", { seconds: 3 }, 3, "landscape"],
    ["no length at all", "waves please", { seconds: -1 }, undefined, "landscape"],
    ["not the tail of a longer number", "a 120 seconds clip", {}, undefined, "landscape"],
    ["a phone video", "a video for my phone", {}, undefined, "portrait"],
    ["the 9:16 shape", "waves in 9:16", {}, undefined, "portrait"],
    ["the portrait argument", "waves", { shape: "portrait" }, undefined, "portrait"],
  ])("reads the request: %s", (_, message, args, seconds, shape) => {
    expect(videoRequest(args, message, false)).toEqual({ seconds, shape, fromPicture: false });
  });

  it.each([
    ["another tool", call({ prompt: "x" }, "create_clip"), {}, 'There is no tool named "create_clip".'],
    [
      "an empty prompt",
      call({ prompt: " " }),
      {},
      'create_video needs a "prompt" describing the scene and its motion.',
    ],
    [
      "animating in a chat without pictures",
      call({ prompt: "x", animate_last_picture: true }),
      {},
      "There is no picture in this chat to animate yet, or the chosen video model cannot animate pictures. Offer to make the video from a description instead.",
    ],
    [
      "animating with a model that cannot",
      call({ prompt: "x", animate_last_picture: true }),
      { canAnimate: false, lastPicture: { id: "c".repeat(24), prompt: "a fox" } },
      "There is no picture in this chat to animate yet, or the chosen video model cannot animate pictures. Offer to make the video from a description instead.",
    ],
  ])("refuses %s", (_, toolCall, options, refusal) => {
    expect(tools(options).set.describe(toolCall)).toEqual({ refuse: refusal });
    expect(tools({ unavailable: "No video model is downloaded." }).set.describe(call({ prompt: "x" }))).toEqual({
      refuse: "No video model is downloaded.",
      answer: true,
    });
  });

  it("asks with the plan, and animates the chat's latest picture", async () => {
    const lastPicture = {
      id: "c".repeat(24),
      prompt: "a red fox sitting in deep snow under the northern lights at night",
    };
    const { set, made } = tools({ question: "bring it to life, 1 second, for my phone", lastPicture });
    expect(set.describe(call({ prompt: "the fox turns its head", animate_last_picture: true }))).toEqual({
      ask: "Animate the picture “a red fox sitting in deep snow under the northern lights at night”: 1 second, 480×832 (about 3 min): “the fox turns its head”",
      declined:
        "The user chose not to make the video. Say so in one short sentence and offer to change it (shorter, or a different description).",
      remember: { key: "video", label: "Always allow videos" },
    });
    const progress: unknown[] = [];
    const result = await set.run(call({ prompt: "the fox  turns its head", animate_last_picture: true }), {
      signal: new AbortController().signal,
      firstSource: 1,
      progress: (report) => progress.push(report),
      write: async () => "",
    });
    expect(made).toEqual([
      ["the fox turns its head", { seconds: 1, shape: "portrait", fromPicture: true }, lastPicture.id],
    ]);
    expect(result).toMatchObject({
      content: "The video was made and is shown to the user.",
      step: "Made a video: “the fox turns its head”",
      final: true,
    });
    expect(Object.keys(result.videos![0]!)).toEqual([
      "id",
      "width",
      "height",
      "frames",
      "fps",
      "seed",
      "prompt",
      "model",
      "seconds",
    ]);
    expect(tools({ question: "waves" }).set.describe(call({ prompt: "waves", seconds: 2.25 }))).toMatchObject({
      ask: "Make a video: 2.3 seconds, 832×480 (about 3 min): “waves”",
    });
  });
});
