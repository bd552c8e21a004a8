// The video models the app offers, with their files, their settings and the order in which they
// are preferred.

import { hubFileUrl, type HubPlace } from "../local";

export type VideoFileRole = "diffusion" | "highNoise" | "t5xxl" | "vae" | "tae" | "audioVae" | "connectors" | "llm";

/** One file of a video model: its download address and its size once downloaded. */
export interface VideoModelFile {
  role: VideoFileRole;
  url: string;
  name: string;
  sizeBytes: number;
  /** Where a file of the hub lies there; its listing gives the digest the download is checked against. */
  hub?: HubPlace;
}

export interface VideoSize {
  width: number;
  height: number;
}

export interface VideoSettings extends VideoSize {
  /** The size used when memory is short. */
  small?: VideoSize;
  fps: number;
  /** Frames come in steps of this many, plus one. */
  frameStep: number;
  maxFrames: number;
  steps: number;
  cfgScale: number;
  flowShift?: number;
  sampleMethod?: string;
  /** The stage that lays out the motion before the main one refines it. */
  highNoise?: { steps: number; cfgScale: number };
  /** The side, in pixels, of the square one token covers. */
  tokenPixels: number;
}

export interface VideoModel {
  id: string;
  name: string;
  maker: string;
  description: string;
  license: string;
  licenseNote?: string;
  does: { textToVideo: boolean; imageToVideo: boolean; sound: boolean };
  files: VideoModelFile[];
  settings: VideoSettings;
  negativePrompt: string;
  /** Working memory while drawing, in GB. */
  workGB: number;
  /** Memory the full decoder needs, in GB. */
  fullDecoderGB: number;
  /** Whether it was tried on real hardware. */
  tested: boolean;
  /** How much one token-step costs relative to the reference model. */
  costFactor: number;
}

// The shared text encoder comes from a community conversion to GGUF on the hub.
export const T5XXL_REPOSITORY = "city96/umt5-xxl-encoder-gguf";

// The tiny video decoders are published as raw files of their project's repository. The download
// accepts them only from one commit's "safetensors/" folder, each checked against its git blob id
// at that commit; the backend carries the same repository and commit. With the commit empty, the
// address names the folder without one, and the backend fetches from the commit it resolved once
// and keeps in the models folder.
export const VIDEO_DECODER_REPOSITORY = "madebyollin/taehv";
export const VIDEO_DECODER_COMMIT = "";
export const VIDEO_DECODER_FOLDER = `https://github.com/${VIDEO_DECODER_REPOSITORY}/raw/${VIDEO_DECODER_COMMIT}/safetensors/`;

function hubFile(role: VideoFileRole, repo: string, path: string, sizeBytes: number): VideoModelFile {
  const name = path.slice(path.lastIndexOf("/") + 1);
  return { role, url: hubFileUrl(repo, path), name, sizeBytes, hub: { repo, path } };
}

function tinyDecoder(name: string, sizeBytes: number): VideoModelFile {
  return { role: "tae", url: VIDEO_DECODER_FOLDER + name, name, sizeBytes };
}

const T5XXL = hubFile("t5xxl", T5XXL_REPOSITORY, "umt5-xxl-encoder-Q5_K_M.gguf", 4_145_878_880);
const WAN21_VAE = hubFile(
  "vae",
  "Comfy-Org/Wan_2.1_ComfyUI_repackaged",
  "split_files/vae/wan_2.1_vae.safetensors",
  253_815_318,
);
const WAN21_TAE = tinyDecoder("taew2_1.safetensors", 22_642_902);

const A14B_SETTINGS: VideoSettings = {
  width: 1280,
  height: 720,
  small: { width: 832, height: 480 },
  fps: 16,
  frameStep: 4,
  maxFrames: 81,
  steps: 10,
  cfgScale: 3.5,
  flowShift: 3,
  sampleMethod: "euler",
  highNoise: { steps: 8, cfgScale: 3.5 },
  tokenPixels: 16,
};

export const WAN_NEGATIVE_PROMPT =
  "色调艳丽，过曝，静态，细节模糊不清，字幕，风格，作品，画作，画面，静止，整体发灰，最差质量，低质量，JPEG压缩残留，丑陋的，残缺的，多余的手指，画得不好的手部，画得不好的脸部，畸形的，毁容的，形态畸形的肢体，手指融合，静止不动的画面，杂乱的背景，三条腿，背景人很多，倒着走";

function a14bFiles(repo: string, kind: "T2V" | "I2V", sizeBytes: number): VideoModelFile[] {
  return [
    hubFile("highNoise", repo, `HighNoise/Wan2.2-${kind}-A14B-HighNoise-Q4_K_M.gguf`, sizeBytes),
    hubFile("diffusion", repo, `LowNoise/Wan2.2-${kind}-A14B-LowNoise-Q4_K_M.gguf`, sizeBytes),
    T5XXL,
    WAN21_VAE,
    WAN21_TAE,
  ];
}

const LTX_REPOSITORY = "unsloth/LTX-2.3-GGUF";

export const VIDEO_MODELS: readonly VideoModel[] = [
  {
    id: "video-wan2.2-ti2v-5b-q8",
    name: "Wan 2.2 5B",
    maker: "Wan (Alibaba)",
    description: "Short clips from a description or from a picture; basic quality.",
    license: "Apache 2.0",
    does: { textToVideo: true, imageToVideo: true, sound: false },
    files: [
      hubFile("diffusion", "QuantStack/Wan2.2-TI2V-5B-GGUF", "Wan2.2-TI2V-5B-Q8_0.gguf", 5_400_179_040),
      T5XXL,
      hubFile("vae", "Comfy-Org/Wan_2.2_ComfyUI_Repackaged", "split_files/vae/wan2.2_vae.safetensors", 1_409_400_960),
      tinyDecoder("taew2_2.safetensors", 22_848_048),
    ],
    settings: {
      width: 1280,
      height: 704,
      fps: 24,
      frameStep: 4,
      maxFrames: 121,
      steps: 30,
      cfgScale: 5,
      flowShift: 5,
      sampleMethod: "euler",
      tokenPixels: 32,
    },
    negativePrompt: WAN_NEGATIVE_PROMPT,
    workGB: 3,
    fullDecoderGB: 12,
    tested: true,
    costFactor: 1,
  },
  {
    id: "video-wan2.2-a14b-t2v-q4",
    name: "Wan 2.2 A14B",
    maker: "Wan (Alibaba)",
    description: "Much better motion and detail than 5B, from a description.",
    license: "Apache 2.0",
    does: { textToVideo: true, imageToVideo: false, sound: false },
    files: a14bFiles("QuantStack/Wan2.2-T2V-A14B-GGUF", "T2V", 9_650_090_496),
    settings: A14B_SETTINGS,
    negativePrompt: WAN_NEGATIVE_PROMPT,
    workGB: 4,
    fullDecoderGB: 10,
    tested: false,
    costFactor: 2.8,
  },
  {
    id: "video-wan2.2-a14b-i2v-q4",
    name: "Wan 2.2 A14B (animate pictures)",
    maker: "Wan (Alibaba)",
    description: "Brings a picture to life with Wan 2.2 A14B quality.",
    license: "Apache 2.0",
    does: { textToVideo: false, imageToVideo: true, sound: false },
    files: a14bFiles("QuantStack/Wan2.2-I2V-A14B-GGUF", "I2V", 9_651_728_896),
    settings: A14B_SETTINGS,
    negativePrompt: WAN_NEGATIVE_PROMPT,
    workGB: 4,
    fullDecoderGB: 10,
    tested: false,
    costFactor: 2.8,
  },
  {
    id: "video-ltx2.3-distilled-q4",
    name: "LTX-2.3",
    maker: "Lightricks",
    description: "Clips with sound, from a description or a picture; fast for its size (8 steps).",
    license: "LTX-2 Community License",
    licenseNote: "Free, including commercial use, for organisations under $10M yearly revenue",
    does: { textToVideo: true, imageToVideo: true, sound: true },
    files: [
      hubFile("diffusion", LTX_REPOSITORY, "distilled-1.1/ltx-2.3-22b-distilled-1.1-Q4_K_M.gguf", 14_194_441_248),
      hubFile("vae", LTX_REPOSITORY, "vae/ltx-2.3-22b-distilled_video_vae.safetensors", 1_452_256_522),
      hubFile("audioVae", LTX_REPOSITORY, "vae/ltx-2.3-22b-distilled_audio_vae.safetensors", 364_853_140),
      hubFile(
        "connectors",
        LTX_REPOSITORY,
        "text_encoders/ltx-2.3-22b-distilled_embeddings_connectors.safetensors",
        2_312_144_712,
      ),
      hubFile("llm", "unsloth/gemma-3-12b-it-qat-GGUF", "gemma-3-12b-it-qat-UD-Q4_K_XL.gguf", 7_432_229_248),
    ],
    settings: {
      width: 1280,
      height: 720,
      small: { width: 768, height: 512 },
      fps: 24,
      frameStep: 8,
      maxFrames: 121,
      steps: 8,
      cfgScale: 1,
      sampleMethod: "euler",
      tokenPixels: 32,
    },
    negativePrompt: "worst quality, low quality, blurry, distorted, artifacts",
    workGB: 5,
    fullDecoderGB: 6,
    tested: false,
    costFactor: 4.4,
  },
];

/** The order in which models are preferred when the user chose none, or the choice can't be used. */
export const VIDEO_PREFERENCE: readonly string[] = [
  "video-ltx2.3-distilled-q4",
  "video-wan2.2-a14b-t2v-q4",
  "video-wan2.2-ti2v-5b-q8",
  "video-wan2.2-a14b-i2v-q4",
];
