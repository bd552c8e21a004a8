// The writers of the documents handle each kind of a tagged union (a block, a slide) in a function of
// its own, kept in a record from kind to function, so that a new kind does not compile until it has
// its writer.

export type KindWriters<Item extends { kind: string }, Context, Out> = {
  [K in Item["kind"]]: (item: Extract<Item, { kind: K }>, context: Context) => Out;
};

/** What the writer of the item's kind makes of it. */
export function writeKind<Item extends { kind: string }, Context, Out>(
  writers: KindWriters<Item, Context, Out>,
  item: Item,
  context: Context,
): Out {
  // The record is keyed by kind, so the writer found under the item's kind is the one for its type.
  const writer = writers[item.kind as Item["kind"]] as (item: Item, context: Context) => Out;
  return writer(item, context);
}
