// The built-in GitHub connector.
export { githubPreset } from "./preset";
