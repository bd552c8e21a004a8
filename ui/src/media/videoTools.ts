// The create_video tool: a short clip from a description, or the chat's latest picture brought to
// life. The user's own words about length and shape win over the model's arguments.

import type { FeatureTools, ToolCall, ToolContext, ToolDecision, ToolResult, ToolSpec } from "../chat";
import { argumentsOf, noSuchTool, type MakeControl } from "./imageTools";
import { cleanPrompt, shorten } from "./pictureSizes";

export const VIDEO_PROMPT =
  "You can make short video clips with the create_video tool. When the user asks for a video, clip or animation, call it with a detailed English description of the scene and its motion. To bring the latest picture from this chat to life, set animate_last_picture. Never say you cannot make videos, and never write video links yourself.";

export const NO_VIDEO_PROMPT =
  "No video model is downloaded, so videos cannot be made now. When the user asks for a video, say so in one sentence: they can download one in Settings → Video generation. Never say you made a video.";

const VIDEO_TOOL = "create_video";

const VIDEO_SPEC: ToolSpec = {
  name: VIDEO_TOOL,
  description:
    "Make a short video clip (a few seconds, no sound unless the model has it) on this computer from a description, or animate the latest picture made in this chat. Use it when the user asks for a video, clip or animation.",
  parameters: {
    type: "object",
    properties: {
      prompt: {
        type: "string",
        description:
          "A detailed English description of the scene and its motion: subject, action, camera movement, setting, lighting, style.",
      },
      seconds: { type: "number", description: "Length in seconds, only if the user asked; default 2." },
      shape: {
        type: "string",
        enum: ["landscape", "portrait"],
        description: "Default landscape; portrait for phone or vertical videos.",
      },
      animate_last_picture: {
        type: "boolean",
        description: "True when the user wants the latest picture made in this chat brought to life.",
      },
    },
    required: ["prompt"],
  },
};

const NOTHING_TO_ANIMATE =
  "There is no picture in this chat to animate yet, or the chosen video model cannot animate pictures. Offer to make the video from a description instead.";

/** What a call asks of the video maker. */
export interface VideoRequest {
  seconds?: number | undefined;
  shape: "landscape" | "portrait";
  fromPicture: boolean;
}

/** The clip a request will give: its size, length and how long making it takes. */
export interface VideoPlan {
  width: number;
  height: number;
  seconds: number;
  duration: string;
}

/** A clip as it was made and stored. */
export interface MadeVideo {
  id: string;
  width: number;
  height: number;
  frames: number;
  fps: number;
  seed: number;
  prompt: string;
  model: string;
}

export interface VideoToolsOptions {
  /** Set when no model can make videos; the tool refuses with it. */
  unavailable?: string | undefined;
  /** The user's message. */
  question: string;
  /** The newest picture made in this chat. */
  lastPicture?: { id: string; prompt: string } | undefined;
  /** A usable model animates pictures. */
  canAnimate: boolean;
  plan(request: VideoRequest): VideoPlan;
  create(
    prompt: string,
    request: VideoRequest,
    pictureId: string | undefined,
    control: MakeControl,
  ): Promise<MadeVideo>;
  settle?: (() => Promise<void>) | undefined;
}

const SECONDS_IN_MESSAGE = /(?<![\d.])(\d{1,2}(?:\.\d)?)\s*-?\s*(?:s|sec|secs|second|seconds)\b/i;
const PORTRAIT_VIDEO = /\b(?:portrait|vertical|phone|mobile|story|stories|reel|reels)\b|9:16/i;

/** The video a call asks for: the length and shape from the user's words first, then the arguments. */
export function videoRequest(args: Record<string, unknown>, message: string, fromPicture: boolean): VideoRequest {
  const said = SECONDS_IN_MESSAGE.exec(message);
  let seconds: number | undefined;
  if (said) seconds = Number(said[1]);
  else if (typeof args.seconds === "number" && args.seconds > 0) seconds = args.seconds;
  const portrait = PORTRAIT_VIDEO.test(message) || args.shape === "portrait";
  return { seconds, shape: portrait ? "portrait" : "landscape", fromPicture };
}

function secondsText(seconds: number): string {
  const rounded = Math.round(seconds * 10) / 10;
  return rounded === 1 ? "1 second" : `${rounded} seconds`;
}

/** The create_video tool of one answer. */
export class VideoTools implements FeatureTools {
  readonly prompt = VIDEO_PROMPT;
  readonly unavailablePrompt = NO_VIDEO_PROMPT;
  readonly specs: ToolSpec[] = [VIDEO_SPEC];
  private readonly options: VideoToolsOptions;

  constructor(options: VideoToolsOptions) {
    this.options = options;
  }

  get available(): boolean {
    return this.options.unavailable === undefined;
  }

  /** The picture a call animates, when it asks to and one can be animated. */
  private animated(args: Record<string, unknown>): { id: string; prompt: string } | undefined {
    const { canAnimate, lastPicture } = this.options;
    return args.animate_last_picture === true && canAnimate ? lastPicture : undefined;
  }

  describe(call: ToolCall): ToolDecision {
    const { unavailable, canAnimate, lastPicture, question } = this.options;
    if (call.name !== VIDEO_TOOL) return { refuse: noSuchTool(call.name) };
    if (unavailable !== undefined) return { refuse: unavailable, answer: true };
    const args = argumentsOf(call);
    const prompt = cleanPrompt(args.prompt);
    if (prompt === "") return { refuse: 'create_video needs a "prompt" describing the scene and its motion.' };
    if (args.animate_last_picture === true && (!canAnimate || !lastPicture)) return { refuse: NOTHING_TO_ANIMATE };

    const picture = this.animated(args);
    const plan = this.options.plan(videoRequest(args, question, picture !== undefined));
    const lead = picture ? `Animate the picture “${shorten(picture.prompt, 80)}”` : "Make a video";
    return {
      ask: `${lead}: ${secondsText(plan.seconds)}, ${plan.width}×${plan.height} (${plan.duration}): “${shorten(prompt, 200)}”`,
      declined:
        "The user chose not to make the video. Say so in one short sentence and offer to change it (shorter, or a different description).",
      remember: { key: "video", label: "Always allow videos" },
    };
  }

  async run(call: ToolCall, context: ToolContext): Promise<ToolResult> {
    const args = argumentsOf(call);
    const prompt = cleanPrompt(args.prompt);
    const picture = this.animated(args);
    const request = videoRequest(args, this.options.question, picture !== undefined);
    const started = performance.now();
    const control: MakeControl = { signal: context.signal, progress: (report) => context.progress(report) };
    const video = await this.options.create(prompt, request, picture?.id, control);
    const record = {
      id: video.id,
      width: video.width,
      height: video.height,
      frames: video.frames,
      fps: video.fps,
      seed: video.seed,
      prompt: video.prompt,
      model: video.model,
      seconds: (performance.now() - started) / 1000,
    };
    return {
      content: "The video was made and is shown to the user.",
      sources: [],
      videos: [record],
      step: `Made a video: “${shorten(prompt, 120)}”`,
      final: true,
    };
  }

  async settle(): Promise<void> {
    await this.options.settle?.();
  }
}
