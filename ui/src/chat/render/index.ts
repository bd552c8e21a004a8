export { CodeBlock, CodeHead, DiagramBlock, HighlightedCode, useCopy, type CopyState } from "./code";
export { diagrams, highlighter, mathTypesetter, preloadRenderers, useLazyModule } from "./loaders";
export { StreamCaret } from "./caret";
export { BlockList, BlockView, FencedBlock, MarkdownFence, MarkdownView } from "./MarkdownView";
export { MathView } from "./MathView";
