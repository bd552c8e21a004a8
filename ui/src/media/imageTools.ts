// The create_image tool: what the model is offered and told, what the approval card asks, and how
// a call becomes a picture of the right size (made within the place's budget, then enlarged), with
// an attached picture placed on top when the user wants one.

import { readArguments } from "../chat";
import type { ChatPicture, FeatureTools, ToolCall, ToolContext, ToolDecision, ToolResult, ToolSpec } from "../chat";
import { messageOf } from "../lib/errors";
import {
  OVERLAY_POSITIONS,
  SHAPES,
  cleanPrompt,
  madeSize,
  overlayFraction,
  sameSize,
  shapeSize,
  shorten,
  sizeOf,
  type OverlayPosition,
  type PlaceSize,
  type Size,
} from "./pictureSizes";

export const IMAGE_PROMPT =
  'You can create pictures with the create_image tool. When the user asks you to draw, generate or make an image, call it with a detailed English description (subject, setting, style, lighting; any text to show in quotes) instead of describing the picture in words. Pass the shape the user wants as aspect_ratio (wallpaper or banner "16:9", phone story "9:16", Instagram post "4:5"), or width and height when they give pixels. create_image reads only your words, so it cannot copy a real person’s face, a photo or a product from attached pictures: when the user asks to put their face (or anyone’s) into a picture, swap faces, or make it look like an attached photo, say plainly in one sentence that this isn’t possible here and ask whether they want a picture made from a description instead; don’t call create_image in that turn. When the user wants an attached picture (a logo) on the image and create_image offers overlay_image, pass it there and keep the prompt about the scene. When several pictures are wanted, request them all in the same turn (several create_image calls together), not one per turn. Never say you cannot create images, and never write image links or Markdown images in your reply (in a document, show a picture you made with the line create_image gave you: ![caption](picture:<id>)).';

export const NO_IMAGE_PROMPT =
  "No image model is downloaded, so pictures cannot be made now. When the user asks for a picture, say so in one sentence: they can download one in Settings → Image generation. Never write a picture link or Markdown image, and never say you made a picture.";

const IMAGE_TOOL = "create_image";

const IMAGE_SPEC: ToolSpec = {
  name: IMAGE_TOOL,
  description:
    "Create a picture (photo, illustration, logo, poster…) on this computer from a description. Use it when the user asks to draw, generate, create or make an image or picture.",
  parameters: {
    type: "object",
    properties: {
      prompt: {
        type: "string",
        description:
          "A detailed description in English: subject, setting, style, lighting and colours; any text to show goes in quotes.",
      },
      aspect_ratio: {
        type: "string",
        description:
          'Width:height, only when the user asks for a shape; e.g. "16:9" wide, "9:16" tall/phone, "4:5", "21:9".',
      },
      width: { type: "integer", description: "Only when the user gives an exact size in pixels." },
      height: { type: "integer", description: "Only when the user gives an exact size in pixels." },
    },
    required: ["prompt"],
  },
};

function overlaySpec(names: string[]): ToolSpec {
  const properties = (IMAGE_SPEC.parameters as { properties: Record<string, unknown> }).properties;
  return {
    ...IMAGE_SPEC,
    parameters: {
      type: "object",
      properties: {
        ...properties,
        overlay_image: {
          type: "string",
          enum: names,
          description:
            "An attached picture (the user's logo, a photo) to place on top of the created picture exactly as it is: a watermark, a logo in the corner. The image model cannot see attachments, so never describe it in the prompt; use this instead.",
        },
        overlay_position: {
          type: "string",
          enum: [...OVERLAY_POSITIONS],
          description: 'Where it goes; default "bottom-right".',
        },
        overlay_size: {
          type: "number",
          description:
            "Its width as a percent of the picture's width, 5–60; default 15 (a small logo), 40+ for a centre watermark.",
        },
        overlay_opacity: {
          type: "number",
          description: "Percent, 10–100; default 100. About 40 for a subtle watermark.",
        },
      },
      required: ["prompt"],
    },
  };
}

/** A picture as it was made and stored. */
export interface MadePicture {
  id: string;
  width: number;
  height: number;
  seed: number;
  prompt: string;
  /** The model's display name. */
  model: string;
}

/** A progress report of a maker: the working note, the step of the total, a preview picture. */
// A type rather than an interface, so that it passes as the chat's open-ended progress update.
export type MakerProgress = {
  note?: string | undefined;
  step?: number | undefined;
  total?: number | undefined;
  preview?: string | undefined;
};

export interface MakeControl {
  signal: AbortSignal;
  progress(report: MakerProgress): void;
}

/** Where pictures are made: this computer, or a hosted model. */
export interface PicturePlacement extends PlaceSize {
  /** Set when pictures cannot be made there; the tool refuses with it. */
  unavailable?: string | undefined;
  /** How long a picture of that size takes there, such as "about 40 s on this computer". */
  duration(size: Size): string;
  create(prompt: string, size: Size, control: MakeControl): Promise<MadePicture>;
}

/** An attached picture put on top of a made one, with where and how large and opaque it goes. */
export interface OverlayRequest {
  name: string;
  /** The attached picture as a data address. */
  image: string;
  position: OverlayPosition;
  /** The overlay's width as a fraction of the picture's. */
  size: number;
  opacity: number;
}

export interface ImageToolsOptions {
  placement: PicturePlacement;
  /** The other place pictures can be made, offered on the card. */
  elsewhere?: PicturePlacement | undefined;
  /** The ratio of the shape chosen in the image settings. */
  ratio?: number | undefined;
  /** The user's message. */
  question: string;
  overlays: ChatPicture[];
  overlay?: ((picture: MadePicture, overlay: OverlayRequest) => Promise<void>) | undefined;
  /** Enlarges the stored picture to the size given, in place. */
  enlarge?: ((picture: MadePicture, size: Size) => Promise<void>) | undefined;
  settle?: (() => Promise<void>) | undefined;
}

const DOCUMENT_WORDS =
  /\b(?:pdf|docx?|documents?|reports?|presentations?|slides?|decks?|powerpoint|pptx|excel|spreadsheets?|xlsx|csv|describe|describes|descriptions?|captions?|explain)\b/i;
const SEVERAL_PICTURES =
  /\b(?:[2-9]|[1-9]\d|two|three|four|five|six|seven|eight|nine|ten)\s+(?:\S+\s+)?(?:images|pictures|photos|illustrations|drawings|logos|posters)\b/i;

/** The message asks for a document (or words about the pictures) besides the pictures. */
export function asksForDocument(message: string): boolean {
  return DOCUMENT_WORDS.test(message);
}

export function asksForSeveralPictures(message: string): boolean {
  return SEVERAL_PICTURES.test(message);
}

export function noSuchTool(name: string): string {
  return `There is no tool named "${name}".`;
}

export function argumentsOf(call: ToolCall): Record<string, unknown> {
  return readArguments(call.arguments) ?? {};
}

/** "About 40 s" from "about 40 s": a card choice's label. */
function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

type OverlayChoice = { kind: "none" } | { kind: "missing"; name: string } | { kind: "found"; request: OverlayRequest };

/** The attached picture a call puts on top, read from its overlay arguments. */
export function resolveOverlay(
  args: Record<string, unknown>,
  overlays: readonly ChatPicture[],
  canOverlay: boolean,
): OverlayChoice {
  const wanted = args.overlay_image;
  if (!canOverlay || overlays.length === 0 || typeof wanted !== "string" || wanted.trim() === "") {
    return { kind: "none" };
  }
  const overlay =
    overlays.find((picture) => picture.name === wanted) ?? (overlays.length === 1 ? overlays[0] : undefined);
  if (!overlay) return { kind: "missing", name: wanted };
  const position = OVERLAY_POSITIONS.find((known) => known === args.overlay_position) ?? "bottom-right";
  return {
    kind: "found",
    request: {
      name: overlay.name,
      image: overlay.image,
      position,
      size: overlayFraction(args.overlay_size, 15, 5, 60),
      opacity: overlayFraction(args.overlay_opacity, 100, 10, 100),
    },
  };
}

/** The create_image tool of one answer. */
export class ImageTools implements FeatureTools {
  readonly prompt = IMAGE_PROMPT;
  readonly unavailablePrompt = NO_IMAGE_PROMPT;
  private readonly options: ImageToolsOptions;

  constructor(options: ImageToolsOptions) {
    this.options = options;
  }

  get available(): boolean {
    return this.options.placement.unavailable === undefined;
  }

  get specs(): ToolSpec[] {
    const { overlays, overlay } = this.options;
    if (overlays.length > 0 && overlay) return [overlaySpec(overlays.map((picture) => picture.name))];
    return [IMAGE_SPEC];
  }

  get maxRounds(): number | undefined {
    const { question } = this.options;
    if (!this.available) return undefined;
    return asksForDocument(question) || asksForSeveralPictures(question) ? 8 : undefined;
  }

  private target(args: Record<string, unknown>, place: PicturePlacement, shape?: unknown): Size {
    const picked = typeof shape === "string" ? shapeSize(shape, place) : undefined;
    return picked ?? sizeOf(args, place, this.options.question, this.options.ratio);
  }

  describe(call: ToolCall): ToolDecision {
    const { placement, elsewhere, overlays, overlay } = this.options;
    if (call.name !== IMAGE_TOOL) return { refuse: noSuchTool(call.name) };
    if (placement.unavailable !== undefined) return { refuse: placement.unavailable, answer: true };
    const args = argumentsOf(call);
    const prompt = cleanPrompt(args.prompt);
    if (prompt === "") return { refuse: 'create_image needs a "prompt" describing the picture.' };

    const target = this.target(args, placement);
    const made = madeSize(target, placement);
    const chosen = resolveOverlay(args, overlays, overlay !== undefined);
    const on =
      chosen.kind === "found"
        ? `, with “${chosen.request.name}” on top (${chosen.request.position.replace("-", " ")})`
        : "";
    const shape = SHAPES.find((known) => sameSize(shapeSize(known.value, placement)!, target))?.value ?? "asked";
    const shapeChoices = [
      ...(shape === "asked" ? [{ value: "asked", label: `${target.width}×${target.height}` }] : []),
      ...SHAPES,
    ];
    const options = [{ key: "shape", label: "Shape", value: shape, choices: shapeChoices }];
    if (elsewhere) {
      const label = (place: PicturePlacement) => capitalised(place.duration(madeSize(this.target(args, place), place)));
      options.push({
        key: "where",
        label: "Where",
        value: "here",
        choices: [
          { value: "here", label: label(placement) },
          { value: "elsewhere", label: label(elsewhere) },
        ],
      });
    }
    return {
      ask: `Create an image${on} (${placement.duration(made)}): “${shorten(prompt, 200)}”`,
      options,
      declined:
        "The user chose not to create the picture. Say so in one short sentence and offer to change the description or size.",
      remember: { key: "image", label: "Always allow pictures" },
    };
  }

  async run(call: ToolCall, context: ToolContext): Promise<ToolResult> {
    const { elsewhere, overlays, overlay, enlarge, question } = this.options;
    const args = argumentsOf(call);
    const prompt = cleanPrompt(args.prompt);
    const started = performance.now();
    const place = context.choices?.where === "elsewhere" && elsewhere ? elsewhere : this.options.placement;
    const target = this.target(args, place, context.choices?.shape);
    const made = madeSize(target, place);
    const control: MakeControl = { signal: context.signal, progress: (report) => context.progress({ ...report }) };
    let picture = await place.create(prompt, made, control);

    let enlargeProblem = "";
    if (!sameSize(made, target) && enlarge) {
      context.progress({ note: `Enlarging it to ${target.width}×${target.height}…` });
      try {
        await enlarge(picture, target);
        picture = { ...picture, width: target.width, height: target.height };
      } catch (error) {
        if (context.signal.aborted) throw error;
        enlargeProblem = ` It could not be enlarged to ${target.width}×${target.height} (${messageOf(error)}), so it is ${made.width}×${made.height}; tell the user in one sentence.`;
      }
    }

    const chosen = resolveOverlay(args, overlays, overlay !== undefined);
    let overlayText = "";
    let overlayFailed = false;
    let placed: string | undefined;
    if (chosen.kind === "missing") {
      const attached = overlays.map((picture) => `“${picture.name}”`).join(", ");
      overlayText = ` No attached picture is called “${chosen.name}” (attached: ${attached}), so nothing was placed on it; tell the user in one sentence.`;
    } else if (chosen.kind === "found" && overlay) {
      const { name, position } = chosen.request;
      context.progress({ note: `Adding “${name}”…` });
      try {
        await overlay(picture, chosen.request);
        placed = name;
        overlayText = ` “${name}” was placed on it (${position}) exactly as attached.`;
      } catch (error) {
        if (context.signal.aborted) throw error;
        overlayFailed = true;
        overlayText = ` “${name}” could not be placed on it (${messageOf(error)}); tell the user in one sentence.`;
      }
    }

    const seconds = (performance.now() - started) / 1000;
    const record = {
      id: picture.id,
      width: picture.width,
      height: picture.height,
      seed: picture.seed,
      prompt: picture.prompt,
      model: picture.model,
      seconds,
    };
    const content =
      `The picture (${picture.width}×${picture.height}) was created and is shown to the user.` +
      enlargeProblem +
      overlayText +
      ` Its id is ${picture.id}; to show it in a document, put this line in the document: ![short caption](picture:${picture.id})`;
    return {
      content,
      sources: [],
      images: [record],
      step: `Created an image${placed !== undefined ? ` with “${placed}” on top` : ""}: “${shorten(prompt, 120)}”`,
      final: !overlayFailed && chosen.kind !== "missing" && enlargeProblem === "" && !asksForDocument(question),
    };
  }

  async settle(): Promise<void> {
    await this.options.settle?.();
  }
}
