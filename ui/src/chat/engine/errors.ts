// The errors the agent loop tells apart, besides the user's stop (lib/stop).

/** The model fell into a loop; `kept` is the answer up to a clean cut. */
export class LoopingError extends Error {
  readonly kept: string;

  constructor(kept: string) {
    super("looping");
    this.name = "LoopingError";
    this.kept = kept;
  }
}

/** Thrown by a model adapter when a tool call was cut off before it ended. */
export class ToolCallCutOffError extends Error {
  constructor(message = "The tool call was cut off before it ended.") {
    super(message);
    this.name = "ToolCallCutOffError";
  }
}

export function isToolCallCutOff(error: unknown): boolean {
  return error instanceof Error && error.name === "ToolCallCutOffError";
}
