// The OpenAI client library as the local API's programs use it, for the scripts under bench/, which
// find the end-to-end package's modules only through this folder.
export { default as OpenAI } from "openai";
