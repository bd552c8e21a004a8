import { describe, expect, it } from "vitest";
import { ANSWER_TOO_LARGE, readJsonLines, readLines, readSse, STREAM_LINE_LIMIT, thinkSplitter } from "./streams";
import { collect, everySplit, streamOf } from "./testing/streams";

const live = () => new AbortController().signal;

describe("readLines", () => {
  it("gives the same lines however the bytes are cut, characters split included", async () => {
    const text = "Grüße\r\n😀 ok\n\nlast without break";
    for (const chunks of everySplit(text)) {
      expect(await collect(readLines(streamOf(chunks), live()))).toEqual([
        "Grüße\r",
        "😀 ok",
        "",
        "last without break",
      ]);
    }
  });

  it("reads a last character cut off by the end of the stream as a replacement character", async () => {
    const bytes = new TextEncoder().encode("a\nb😀");
    expect(await collect(readLines(streamOf([bytes.slice(0, bytes.length - 1)]), live()))).toEqual(["a", "b\uFFFD"]);
  });

  it("stops at an abort without reading the unfinished last line", async () => {
    const controller = new AbortController();
    const lines: string[] = [];
    for await (const line of readLines(streamOf(["one\ntwo\nthree"]), controller.signal)) {
      lines.push(line);
      controller.abort();
    }
    expect(lines).toEqual(["one"]);
  });

  it("ends a pending read when aborted and releases the stream", async () => {
    const controller = new AbortController();
    // A stream that never delivers anything.
    const stream = new ReadableStream<Uint8Array>({ pull: () => new Promise(() => undefined) });
    const reading = collect(readLines(stream, controller.signal));
    controller.abort();
    expect(await reading).toEqual([]);
    expect(stream.locked).toBe(false);
  });

  /** A stream that sends `piece` for ever, counting how often it was asked for more. */
  function endless(piece: Uint8Array): {
    stream: ReadableStream<Uint8Array>;
    pulls: () => number;
    cancelled: () => boolean;
  } {
    let pulls = 0;
    let cancelled = false;
    const stream = new ReadableStream<Uint8Array>({
      pull(controller) {
        pulls += 1;
        controller.enqueue(piece);
      },
      cancel() {
        cancelled = true;
      },
    });
    return { stream, pulls: () => pulls, cancelled: () => cancelled };
  }

  it.each([
    ["one line without a break", "a", undefined, undefined],
    ["a line a little over a lowered limit", "b", 1000, undefined],
    ["lines that each fit, past the body limit", `${"c".repeat(1023)}\n`, undefined, 3 * 1024 * 1024],
  ])("refuses %s and stops reading", async (_case, fill, lineLimit, bodyLimit) => {
    const piece = new TextEncoder().encode(fill.repeat((1024 * 1024) / fill.length));
    const source = endless(piece);
    const lines: string[] = [];
    const reading = (async () => {
      for await (const line of readLines(source.stream, live(), lineLimit, bodyLimit)) lines.push(line);
    })();
    await expect(reading).rejects.toThrow(ANSWER_TOO_LARGE);
    const limit = bodyLimit ?? lineLimit ?? STREAM_LINE_LIMIT;
    expect(source.pulls()).toBeLessThanOrEqual(Math.ceil(limit / piece.length) + 2);
    // The producer hears of it: a cancelled stream is how its command learns to stop.
    expect(source.cancelled()).toBe(true);
  });

  it("cancels the stream when its reader stops before the end, and not after the end", async () => {
    const early = endless(new TextEncoder().encode("line\n"));
    for await (const line of readLines(early.stream, live())) {
      expect(line).toBe("line");
      break;
    }
    expect(early.cancelled()).toBe(true);

    let cancelled = false;
    const whole = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(new TextEncoder().encode("a\nb"));
        controller.close();
      },
      cancel() {
        cancelled = true;
      },
    });
    expect(await collect(readLines(whole, live()))).toEqual(["a", "b"]);
    expect(cancelled).toBe(false);
  });

  it("passes on the stream's failure", async () => {
    await expect(
      collect(readLines(streamOf(["a\n"], new Error("The answer was cut off. Try again.")), live())),
    ).rejects.toThrow("The answer was cut off. Try again.");
  });
});

describe("readSse", () => {
  it("yields the JSON of data lines, skipping other lines and what is not JSON", async () => {
    const text =
      'event: ping\ndata: {"a":1}\n: comment\ndata:[1,2]\n\ndata: not json\n  data: "ü"  \r\nid: 7\ndata: {"b":2}';
    for (const chunks of everySplit(text)) {
      expect(await collect(readSse(streamOf(chunks), live()))).toEqual([{ a: 1 }, [1, 2], "ü", { b: 2 }]);
    }
  });

  it("ends at [DONE] even when bytes follow, and says so", async () => {
    let done = 0;
    const values = await collect(
      readSse(streamOf(['data: {"a":1}\n\ndata: [DONE]\n\ndata: {"b":2}\n\n']), live(), () => (done += 1)),
    );
    expect(values).toEqual([{ a: 1 }]);
    expect(done).toBe(1);
  });

  it("does not report [DONE] for a stream that just ends", async () => {
    let done = 0;
    await collect(readSse(streamOf(['data: {"a":1}\n\n']), live(), () => (done += 1)));
    expect(done).toBe(0);
  });
});

describe("readJsonLines", () => {
  it("yields every JSON line, the last one without a break too", async () => {
    const text = '{"a":"ä"}\n\nnot json\n  \n{"b":true}';
    for (const chunks of everySplit(text)) {
      expect(await collect(readJsonLines(streamOf(chunks), live()))).toEqual([{ a: "ä" }, { b: true }]);
    }
  });
});

describe("thinkSplitter", () => {
  type Call = [piece: string, last?: boolean];
  it.each<[string, Call[], { text: string; thought: string }[]]>([
    ["plain text passes at once", [["hello"]], [{ text: "hello", thought: "" }]],
    [
      "a tag split over two pieces",
      [["a<thi"], ["nk>why</think>b"]],
      [
        { text: "a", thought: "" },
        { text: "b", thought: "why" },
      ],
    ],
    ["a piece that cannot begin the tag is not held", [["a<b"]], [{ text: "a<b", thought: "" }]],
    [
      "a closing tag split in the thought",
      [["<think>mull</th"], ["ink>said"]],
      [
        { text: "", thought: "mull" },
        { text: "said", thought: "" },
      ],
    ],
    [
      "only thinking",
      [["<think>just thinking"], ["", true]],
      [
        { text: "", thought: "just thinking" },
        { text: "", thought: "" },
      ],
    ],
    [
      "the last call releases a held ending",
      [["x <"], ["", true]],
      [
        { text: "x ", thought: "" },
        { text: "<", thought: "" },
      ],
    ],
    [
      "a held ending inside a section goes to the thought",
      [["<think>a</"], ["", true]],
      [
        { text: "", thought: "a" },
        { text: "", thought: "</" },
      ],
    ],
    ["two sections in one piece", [["<think>1</think>A<think>2</think>B"]], [{ text: "AB", thought: "12" }]],
    [
      "a tag one character at a time",
      [["<"], ["t"], ["h"], ["i"], ["n"], ["k"], [">"], ["z"]],
      [
        { text: "", thought: "" },
        { text: "", thought: "" },
        { text: "", thought: "" },
        { text: "", thought: "" },
        { text: "", thought: "" },
        { text: "", thought: "" },
        { text: "", thought: "" },
        { text: "", thought: "z" },
      ],
    ],
  ])("%s", (_name, calls, expected) => {
    const split = thinkSplitter();
    expect(calls.map(([piece, last]) => split(piece, last))).toEqual(expected);
  });
});
