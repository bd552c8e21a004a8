// The chat's attached files are cut and ranked the way web pages are: the chat engine takes these
// as its passage tools.

import type { Passage as FilePassage, PassageTools } from "../chat";
import { cutPassages, rankedIndices, takeInOrder } from "./passages";

export const passageTools: PassageTools = {
  split(text, file) {
    return cutPassages(text, file).map((passage, index) => ({ file, index, text: passage.text }));
  },
  relevant(passages, question, budget) {
    const chosen = rankedIndices(
      question,
      passages.map((passage) => ({ source: passage.file, text: passage.text })),
      budget,
    );
    return chosen.map((index) => passages[index] as FilePassage);
  },
  first: takeInOrder,
};
