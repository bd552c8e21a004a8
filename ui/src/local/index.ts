// The local-models feature's views: so far the model picker of the composer.

export { MakerTile, makerOf, tileLetter } from "./makerTile";
export type { Maker, TileSize } from "./makerTile";
export { ModelPicker } from "./ModelPicker";
export type { ModelPickerProps } from "./ModelPicker";
export { ggufSummary, kvGigabytes, readGguf } from "./gguf";
export type { GgufHeader, GgufSkippedArray, GgufSummary, GgufValue } from "./gguf";
export { mlxConfigInfo, templateCapabilities, tokenizerTemplate } from "./mlxConfig";
export type { MlxConfigInfo, TemplateCapability } from "./mlxConfig";
