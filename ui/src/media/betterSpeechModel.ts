// The better speech model: whisper.cpp's large-v3-turbo model, which the user downloads once and
// dictation then uses instead of the one that comes with the app.

import { hubOrigin, SPEECH_MODEL_ID } from "../local";

export const BetterSpeechModel = {
  id: SPEECH_MODEL_ID,
  name: "Whisper large-v3-turbo",
  file: "ggml-large-v3-turbo-q5_0.bin",
  repo: "ggerganov/whisper.cpp",
  revision: "5359861c739e955e79d9a303bcbc70fb988958b1",
  // Its digest is the one the hub lists for the file at the pinned revision.
  sizeBytes: 574_041_195,
} as const;

/** Where the file downloads from: the hub, the repository, its pinned revision and the file's name. */
export function betterSpeechModelUrl(origin: string = hubOrigin()): string {
  const model = BetterSpeechModel;
  return `${origin}/${model.repo}/resolve/${model.revision}/${model.file}`;
}

export function isBetterSpeechModel(modelId: string): boolean {
  return modelId === BetterSpeechModel.id;
}
