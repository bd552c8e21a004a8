// The document model and its PDF, as one chunk that the page loads when it first makes a document.

export { fileName } from "./fileName";
export { imageCount, pdfLayout } from "./layout";
export { parse, parseInline, pictureIds, plainText } from "./parse";
export { fitOnePage, largestFitting, renderDefinition, renderPdf } from "./pdf";
