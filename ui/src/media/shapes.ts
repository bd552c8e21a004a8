// The picture shapes on their own, apart from the size rules of pictureSizes.ts: the image models'
// settings, made at start, read them, while the rules load with the picture tools.

/** The six shapes offered on the approval card and in the image settings, in this order. */
export const SHAPES: readonly { value: string; label: string }[] = [
  { value: "1:1", label: "Square" },
  { value: "16:9", label: "Wide" },
  { value: "9:16", label: "Tall" },
  { value: "4:3", label: "4:3" },
  { value: "3:4", label: "3:4" },
  { value: "4:5", label: "4:5 post" },
];
