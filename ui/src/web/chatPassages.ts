// The chat's attached files are cut and ranked the way web pages are: the chat engine takes these
// as its passage tools.

import type { Passage as FilePassage, PassageTools } from "../chat";
import { cutPassages, isListPassage, rankOrder, takeInOrder } from "./passages";

export const passageTools: PassageTools = {
  split(text, file) {
    return cutPassages(text, file).map((passage, index) => ({ file, index, text: passage.text }));
  },
  // A list or table right after a chosen passage of the same file goes with it, since a list cut
  // off after its first part misleads.
  ranked(passages, question) {
    const order = rankOrder(
      question,
      passages.map((passage) => ({ source: passage.file, text: passage.text })),
    );
    const seen = new Set<number>();
    const groups: FilePassage[][] = [];
    for (const index of order) {
      if (seen.has(index)) continue;
      seen.add(index);
      const group = [passages[index] as FilePassage];
      const next = passages[index + 1];
      if (next && next.file === passages[index]?.file && !seen.has(index + 1) && isListPassage(next.text)) {
        seen.add(index + 1);
        group.push(next);
      }
      groups.push(group);
    }
    return groups;
  },
  first: takeInOrder,
};
