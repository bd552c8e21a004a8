// Describing an imported picture with the model the user chats with, so that what it shows and the
// text in it can be searched like a document's passages. A model on this computer answers one
// request at a time, so a description waits while a chat answer is being written here.

export const NO_MODEL = "Load a model first: pictures are described by the model you chat with.";
export const CANNOT_SEE =
  "The loaded model can't see images. Load a model tagged Vision in Models to describe pictures.";
const NO_MODEL_NOW = "Load a model first";

export const DESCRIBE_REQUEST =
  "Describe this picture for a search index. Say what it shows (kind of picture, objects, people, place, charts), then write out every piece of text, number, label and table cell you can read, exactly as written. Plain text, no introduction.";
const ANSWER_TOKENS = 900;
const WAIT_STEP_MS = 500;

/** The part of a chat model that describing needs: one streamed request with a picture. */
export interface DescribingModel {
  chat(
    request: { messages: { role: "user"; content: string; images?: string[] }[]; maxTokens?: number },
    signal: AbortSignal,
  ): AsyncIterable<string>;
}

export interface PictureDescriber {
  /** Why pictures can't be described now, or nothing when they can. */
  unavailable(): string | undefined;
  /** The description of a picture given as a data address. */
  describe(picture: string): Promise<string>;
}

/** What the describer reads of the model choice, the local models and the chats. */
export interface DescriberParts {
  /** The chat model chosen now, when one can answer. */
  model(): DescribingModel | undefined;
  /** Whether the chosen model is a cloud model (those are taken to see pictures). */
  isCloud(): boolean;
  /** "ready" when the local chat model's picture support is loaded. */
  imageSupport(): string;
  /** Whether an answer is being written by a model on this computer. */
  answeringHere(): boolean;
  /** Waits this many milliseconds (a timer by default). */
  wait?: ((ms: number) => Promise<void>) | undefined;
}

const timer = (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms));

export function pictureDescriber(parts: DescriberParts): PictureDescriber {
  const wait = parts.wait ?? timer;
  return {
    unavailable() {
      if (!parts.model()) return NO_MODEL;
      if (!parts.isCloud() && parts.imageSupport() !== "ready") return CANNOT_SEE;
      return undefined;
    },
    async describe(picture) {
      while (parts.answeringHere()) await wait(WAIT_STEP_MS);
      const model = parts.model();
      if (!model) throw new Error(NO_MODEL_NOW);
      const pieces: string[] = [];
      const request = {
        messages: [{ role: "user" as const, content: DESCRIBE_REQUEST, images: [picture] }],
        maxTokens: ANSWER_TOKENS,
      };
      for await (const piece of model.chat(request, new AbortController().signal)) pieces.push(piece);
      return pieces.join("");
    },
  };
}
