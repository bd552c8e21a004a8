// What the picture, video and document features put on a chat entry for each thing they made,
// as the cards read it. The chat engine keeps these records open; their fields are the features'.

import type { MadeFile, MadeThing } from "../engine";

export interface CreatedImage extends MadeThing {
  prompt: string;
  /** The model's name. */
  model: string;
  width: number;
  height: number;
  /** How long making it took. */
  seconds?: number;
}

export interface CreatedVideo extends MadeThing {
  prompt: string;
  model: string;
  width: number;
  height: number;
  frames: number;
  fps: number;
  seconds?: number;
}

export type FileFormat = "pdf" | "docx" | "xlsx" | "csv" | "pptx";

export interface CreatedFile extends MadeFile {
  name: string;
  format: FileFormat;
  pages?: number;
  sizeBytes: number;
  tooLong?: boolean;
  changes?: string[];
  problems?: string[];
}
