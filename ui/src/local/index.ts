// The local-models feature's views: so far the model picker of the composer.

export { MakerTile, makerOf, tileLetter } from "./makerTile";
export type { Maker, TileSize } from "./makerTile";
export { ModelPicker } from "./ModelPicker";
export type { ModelPickerProps } from "./ModelPicker";
