// Slide decks: the deck from Markdown, the PowerPoint writer and the slides PDF, as one chunk
// loaded on first use.

export { slides } from "./slides/deck";
export type { Deck, Slide, SlidePicture, SlideTable } from "./slides/deck";
export { storePicturesOnce, writePptx } from "./slides/pptx";
export { slidesPdfLayout } from "./slides/slidesPdf";
export { mix, themeColors } from "./slides/theme";
export type { SlideTheme, ThemeColors } from "./slides/theme";
