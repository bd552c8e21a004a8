// The image models the app offers, with their files and their settings on a graphics processor and
// on a processor alone, and the sizes and shapes a picture can have.

import { SHAPES } from "./shapes";

export type ImageFileRole = "diffusion" | "vae" | "llm";

/**
 * One file of an image model: where it is published, and its size once downloaded. Its digest is
 * the one the hub lists for it when the download starts.
 */
export interface ImageModelFile {
  role: ImageFileRole;
  repo: string;
  path: string;
  sizeBytes: number;
}

/** How a model draws a picture. */
export interface ImageSettings {
  width: number;
  height: number;
  steps: number;
  cfgScale: number;
  sampleMethod?: string;
}

export interface ImageModel {
  id: string;
  name: string;
  maker: string;
  description: string;
  license: string;
  personalUseOnly: boolean;
  files: ImageModelFile[];
  gpu: ImageSettings;
  cpu: ImageSettings;
  /** Memory needed while drawing, in GB. */
  memoryGB: number;
  /** Seconds for one picture at the `gpu` settings on the reference computer. */
  referenceSeconds: number;
}

// The diffusion weights come from community conversions to GGUF, one repository per model.
export const Z_IMAGE_DIFFUSION_REPO = "leejet/Z-Image-Turbo-GGUF";
export const FLUX2_KLEIN_DIFFUSION_REPO = "leejet/FLUX.2-klein-4B-GGUF";
export const QWEN_IMAGE_DIFFUSION_REPO = "QuantStack/Qwen-Image-2.1-GGUF";

function file(role: ImageFileRole, repo: string, path: string, sizeBytes: number): ImageModelFile {
  return { role, repo, path, sizeBytes };
}

function square(side: number, steps: number, cfgScale: number, sampleMethod?: string): ImageSettings {
  return { width: side, height: side, steps, cfgScale, ...(sampleMethod === undefined ? {} : { sampleMethod }) };
}

export const IMAGE_MODELS: readonly ImageModel[] = [
  {
    id: "image-z-image-turbo-q4",
    name: "Z-Image Turbo",
    maker: "Tongyi-MAI (Alibaba)",
    description: "Very good photos and illustrations, and readable text in pictures.",
    license: "Apache 2.0",
    personalUseOnly: false,
    files: [
      file("diffusion", Z_IMAGE_DIFFUSION_REPO, "z_image_turbo-Q4_K.gguf", 3_864_250_304),
      file("vae", "Comfy-Org/z_image_turbo", "split_files/vae/ae.safetensors", 335_304_388),
      file("llm", "unsloth/Qwen3-4B-Instruct-2507-GGUF", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", 2_497_281_120),
    ],
    gpu: square(1024, 8, 1),
    cpu: square(512, 8, 1),
    memoryGB: 7,
    referenceSeconds: 90,
  },
  {
    id: "image-flux2-klein-4b-q4",
    name: "FLUX.2 klein 4B",
    maker: "Black Forest Labs",
    description: "Good photos, fastest of the three; text in pictures can come out jumbled.",
    license: "Apache 2.0",
    personalUseOnly: false,
    files: [
      file("diffusion", FLUX2_KLEIN_DIFFUSION_REPO, "flux-2-klein-4b-Q4_0.gguf", 2_460_378_560),
      file(
        "vae",
        "Comfy-Org/vae-text-encorder-for-flux-klein-4b",
        "split_files/vae/flux2-vae.safetensors",
        336_211_292,
      ),
      file("llm", "unsloth/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", 2_497_281_312),
    ],
    gpu: square(1024, 4, 1),
    cpu: square(512, 4, 1),
    memoryGB: 5.5,
    referenceSeconds: 35,
  },
  {
    id: "image-qwen-image-2.1-q4",
    name: "Qwen Image 2.1",
    maker: "Qwen (Alibaba)",
    description: "Excellent pictures, text and detail. The slowest of the three, and needs the most memory.",
    license: "Qwen Research License",
    personalUseOnly: true,
    files: [
      file("diffusion", QWEN_IMAGE_DIFFUSION_REPO, "qwen_image_2.1-Q4_K.gguf", 4_197_494_816),
      file("vae", "Comfy-Org/Qwen-Image-2.1", "vae/qwen_image_2.1_vae_bf16.safetensors", 675_509_688),
      file("llm", "Qwen/Qwen3-VL-8B-Instruct-GGUF", "Qwen3VL-8B-Instruct-Q4_K_M.gguf", 5_027_784_800),
    ],
    gpu: square(1024, 20, 6, "euler"),
    cpu: square(512, 20, 6, "euler"),
    memoryGB: 13,
    referenceSeconds: 180,
  },
];

/** The models that can be recommended, in order of preference; the others never are. */
export const IMAGE_RECOMMENDATION_CANDIDATES: readonly string[] = ["image-z-image-turbo-q4", "image-flux2-klein-4b-q4"];

/** The name a model file is stored under: the last part of its path. */
export function storedName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export type ImageSize = "large" | "medium" | "small";

/** The side of a square picture of each size, in pixels. */
export const IMAGE_SIDES: Readonly<Record<ImageSize, number>> = { large: 1024, medium: 768, small: 512 };

export function isImageSize(value: unknown): value is ImageSize {
  return value === "large" || value === "medium" || value === "small";
}

/** One of the six picture shapes ("1:1", "16:9" and the others of `SHAPES`). */
export type ImageShape = string;

export const DEFAULT_IMAGE_SHAPE: ImageShape = "1:1";

export function isImageShape(value: unknown): value is ImageShape {
  return SHAPES.some((entry) => entry.value === value);
}
