export { CodeBlock, CodeHead, DiagramBlock, FencedBlock, HighlightedCode, MarkdownFence } from "./code";
export { diagrams, highlighter, mathTypesetter, prefersDark, preloadRenderers, useLazyModule } from "./loaders";
export { BlockList, BlockView, MarkdownView, StreamCaret } from "./MarkdownView";
export { MathView } from "./MathView";
