// The knowledge-base page. It is not on the first screen, so the page loads it on demand, in a
// chunk of its own.

export { KnowledgeView } from "./KnowledgeView";
