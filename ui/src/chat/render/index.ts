export { CodeBlock, CodeHead, DiagramBlock, FencedBlock, HighlightedCode, MarkdownFence, useCopy, type CopyState } from "./code";
export { diagrams, highlighter, mathTypesetter, preloadRenderers, useLazyModule } from "./loaders";
export { BlockList, BlockView, MarkdownView, StreamCaret } from "./MarkdownView";
export { MathView } from "./MathView";
