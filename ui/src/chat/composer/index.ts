export {
  Composer,
  type ComposerKnowledge,
  type ComposerMicProps,
  type ComposerProps,
  type ComposerTools,
} from "./Composer";
export { PLACEHOLDER_NO_MODEL, PLACEHOLDER_READY } from "./rules";
