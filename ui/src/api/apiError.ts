// The refusals that the local API's page side decides: each carries the HTTP status and the code
// that the backend writes into the client's error body, with the sentence the client shows.

export type ApiErrorCode =
  | "BAD_REQUEST"
  | "MODEL_NOT_FOUND"
  | "CANNOT_RUN"
  | "NOT_LOADED"
  | "NO_ROOM"
  | "LOAD_FAILED"
  | "ONE_AT_A_TIME"
  | "NOT_SUPPORTED"
  | "CANCELLED"
  | "MEDIA_FAILED";

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly code: ApiErrorCode,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

export function badRequest(message: string): ApiError {
  return new ApiError(400, message, "BAD_REQUEST");
}

/** The sentence for a model name that names nothing offered, with the name as the client wrote it. */
export function noModel(name: string): ApiError {
  return new ApiError(404, `No model ${name}: see GET /v1/models.`, "MODEL_NOT_FOUND");
}

export function cancelled(): ApiError {
  return new ApiError(499, "The request was cancelled.", "CANCELLED");
}
