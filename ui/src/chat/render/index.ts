export { CodeBlock, CodeHead, DiagramBlock, HighlightedCode, useCopy, type CopyState } from "./code";
export { diagrams, highlighter, mathTypesetter, preloadRenderers, useLazyModule } from "./loaders";
export { BlockList, BlockView, FencedBlock, MarkdownFence, MarkdownView, StreamCaret } from "./MarkdownView";
export { MathView } from "./MathView";
