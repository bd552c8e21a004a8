import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { ggufSummary, kvGigabytes, readGguf, type GgufValue } from "./gguf";

// ---- a small GGUF writer: each entry is [key, type, value] with the value already in its type --

type Entry = [key: string, type: number, value: unknown];

class Writer {
  private readonly parts: number[] = [];

  private bytes(count: number, fill: (view: DataView) => void): this {
    const view = new DataView(new ArrayBuffer(count));
    fill(view);
    this.parts.push(...new Uint8Array(view.buffer));
    return this;
  }

  u32 = (value: number) => this.bytes(4, (view) => view.setUint32(0, value, true));
  u64 = (value: bigint | number) => this.bytes(8, (view) => view.setBigUint64(0, BigInt(value), true));
  raw = (values: Iterable<number>) => (this.parts.push(...values), this);

  string(text: string): this {
    const encoded = new TextEncoder().encode(text);
    return this.u64(encoded.length).raw(encoded);
  }

  value(type: number, value: unknown): this {
    const number = value as number;
    switch (type) {
      case 0:
        return this.bytes(1, (view) => view.setUint8(0, number));
      case 1:
        return this.bytes(1, (view) => view.setInt8(0, number));
      case 2:
        return this.bytes(2, (view) => view.setUint16(0, number, true));
      case 3:
        return this.bytes(2, (view) => view.setInt16(0, number, true));
      case 4:
        return this.u32(number);
      case 5:
        return this.bytes(4, (view) => view.setInt32(0, number, true));
      case 6:
        return this.bytes(4, (view) => view.setFloat32(0, number, true));
      case 7:
        return this.bytes(1, (view) => view.setUint8(0, value ? 1 : 0));
      case 8:
        return this.string(value as string);
      case 9: {
        const [elementType, elements] = value as [number, unknown[]];
        this.u32(elementType).u64(elements.length);
        for (const element of elements) this.value(elementType, element);
        return this;
      }
      case 10:
        return this.u64(value as bigint);
      case 11:
        return this.bytes(8, (view) => view.setBigInt64(0, value as bigint, true));
      case 12:
        return this.bytes(8, (view) => view.setFloat64(0, number, true));
      default:
        return this.u32(number); // a bare number for hand-made faults
    }
  }

  done = () => new Uint8Array(this.parts);
}

function gguf(entries: Entry[], version = 3): Uint8Array {
  const writer = new Writer().u32(1179993927).u32(version).u64(291).u64(entries.length);
  for (const [key, type, value] of entries) writer.string(key).u32(type).value(type, value);
  return writer.done();
}

const meta = (entries: Entry[]) => readGguf(gguf(entries)).meta;

describe("readGguf", () => {
  it("reads all thirteen value types, 64-bit integers as bigint", () => {
    const header = readGguf(
      gguf([
        ["u8", 0, 255],
        ["i8", 1, -128],
        ["u16", 2, 65535],
        ["i16", 3, -32768],
        ["u32", 4, 4294967295],
        ["i32", 5, -2147483648],
        ["f32", 6, 0.5],
        ["bool", 7, true],
        ["text", 8, "llama ✓"],
        ["list", 9, [5, [1, -2, 3]]],
        ["u64", 10, 18446744073709551615n],
        ["i64", 11, -9223372036854775808n],
        ["f64", 12, 1e-300],
        [
          "nested",
          9,
          [
            9,
            [
              [8, ["a", "b"]],
              [0, []],
            ],
          ],
        ],
      ]),
    );
    expect(header.complete).toBe(true);
    expect(Object.fromEntries(header.meta)).toEqual({
      u8: 255,
      i8: -128,
      u16: 65535,
      i16: -32768,
      u32: 4294967295,
      i32: -2147483648,
      f32: 0.5,
      bool: true,
      text: "llama ✓",
      list: [1, -2, 3],
      u64: 18446744073709551615n,
      i64: -9223372036854775808n,
      f64: 1e-300,
      nested: [["a", "b"], []],
    });
  });

  it("skips arrays over 4,096 elements without keeping them, and a later key replaces an earlier", () => {
    const many = Array.from({ length: 4097 }, (_, index) => index);
    const tokens = Array.from({ length: 5000 }, (_, index) => `token${index}`);
    const header = readGguf(
      gguf([
        ["general.name", 8, "first"],
        ["kept", 9, [4, many.slice(0, 4096)]],
        ["scores", 9, [6, many]],
        ["tokens", 9, [8, tokens]],
        ["merges", 9, [9, Array.from({ length: 4097 }, () => [8, ["x"]])]],
        ["general.name", 8, "second"],
      ]),
    );
    expect(header.complete).toBe(true);
    expect((header.meta.get("kept") as GgufValue[]).length).toBe(4096);
    expect(header.meta.get("scores")).toEqual({ skipped: 4097n });
    expect(header.meta.get("tokens")).toEqual({ skipped: 5000n });
    expect(header.meta.get("merges")).toEqual({ skipped: 4097n });
    expect(header.meta.get("general.name")).toBe("second");
  });

  it("stops quietly where the bytes end, keeping what came before", () => {
    const tokens = Array.from({ length: 6000 }, (_, index) => `token${index}`);
    const whole = gguf([
      ["general.architecture", 8, "llama"],
      ["llama.context_length", 4, 8192],
      ["tokenizer.ggml.tokens", 9, [8, tokens]],
      ["after", 8, "never reached"],
    ]);
    // Cut inside the token list, as a 2 MiB prefix of a large vocabulary is.
    const cut = readGguf(whole.subarray(0, whole.length - 30_000));
    expect(cut.complete).toBe(false);
    expect(Object.fromEntries(cut.meta)).toEqual({ "general.architecture": "llama", "llama.context_length": 8192 });

    for (const length of [0, 3, 10, 23]) {
      expect(readGguf(whole.subarray(0, length))).toEqual({ meta: new Map(), complete: false });
    }
    expect(readGguf(whole.slice().buffer).complete).toBe(true);
  });

  it("stops at a length larger than the bytes left, however large", () => {
    const start = new Writer().u32(1179993927).u32(3).u64(0).u64(3);
    const hostile: [string, Uint8Array][] = [
      [
        "key length",
        new Writer()
          .raw(start.done())
          .u64(2n ** 64n - 1n)
          .done(),
      ],
      [
        "string value",
        new Writer()
          .raw(start.done())
          .string("k")
          .u32(8)
          .u64(2n ** 53n + 1n)
          .raw([65, 66])
          .done(),
      ],
      [
        "skipped array",
        new Writer()
          .raw(start.done())
          .string("k")
          .u32(9)
          .u32(12)
          .u64(2n ** 61n)
          .done(),
      ],
      [
        "element count",
        new Writer()
          .raw(start.done())
          .string("k")
          .u32(9)
          .u32(8)
          .u64(2n ** 64n - 1n)
          .u64(1)
          .done(),
      ],
      [
        "metadata count",
        new Writer()
          .u32(1179993927)
          .u32(3)
          .u64(0)
          .u64(2n ** 64n - 1n)
          .done(),
      ],
    ];
    for (const [what, bytes] of hostile) {
      expect(readGguf(bytes), what).toEqual({ meta: new Map(), complete: false });
    }
  });

  it("refuses other files, old versions and unknown value types", () => {
    expect(() => readGguf(new TextEncoder().encode("PK\u0003\u0004 a zip file"))).toThrow("Not a GGUF file");
    expect(() => readGguf(gguf([], 1))).toThrow("GGUF version 1 is too old");
    expect(() => readGguf(gguf([["odd", 13, 0]]))).toThrow("GGUF: unknown value type 13");
    expect(() => readGguf(gguf([["odd", 9, [99, []]]]))).toThrow("GGUF: unknown value type 99");
    expect(readGguf(gguf([], 2))).toEqual({ meta: new Map(), complete: true });
  });

  it("refuses arrays nested deeper than any model file nests them, kept or skipped", () => {
    // Each level is an array of one array: twelve bytes a level, so 2 MiB could nest 170,000 deep.
    const nested = (depth: number, count: number) => {
      const head = new Writer().u32(1179993927).u32(3).u64(0).u64(1).string("deep").u32(9).done();
      const level = new Writer().u32(9).u64(count).done();
      const bytes = new Uint8Array(head.length + depth * level.length);
      bytes.set(head);
      for (let at = 1; at < depth; at++) bytes.set(level, head.length + (at - 1) * level.length);
      bytes.set(new Writer().u32(4).u64(0).done(), head.length + (depth - 1) * level.length);
      return bytes;
    };
    for (const count of [1, 5000]) {
      expect(() => readGguf(nested(100_000, count)), `${count} a level`).toThrow("GGUF: arrays nested too deeply");
      expect(() => readGguf(nested(64, count)), `${count} a level`).not.toThrow();
    }
  });
});

// The Part's own refusals; any other throw is a fault of the reader.
const REFUSALS =
  /^(Not a GGUF file|GGUF version \d+ is too old|GGUF: unknown value type \d+|GGUF: arrays nested too deeply)$/;

/** readGguf and everything derived from its metadata, over bytes from anywhere. */
function readAndSummarise(bytes: Uint8Array): void {
  let header;
  try {
    header = readGguf(bytes);
  } catch (failure) {
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toMatch(REFUSALS);
    return;
  }
  const summary = ggufSummary(header.meta);
  for (const context of [1, 8192, 131072]) {
    const gigabytes = kvGigabytes(summary, context);
    if (gigabytes !== undefined) expect(typeof gigabytes).toBe("number");
  }
}

describe("readGguf over hostile bytes", () => {
  const architecture: Entry[] = [
    ["general.architecture", 8, "test"],
    ["test.block_count", 4, 4],
    ["test.attention.head_count", 9, [4, [8, 8, 0, 8]]],
    ["test.attention.head_count_kv", 10, 2n],
    ["test.embedding_length", 4, 512],
    ["test.attention.sliding_window", 4, 128],
    ["test.attention.sliding_window_pattern", 9, [7, [true, false, true, false]]],
    ["test.attention.kv_lora_rank", 12, 16.5],
    ["tokenizer.ggml.tokens", 9, [8, ["a", "b", "c"]]],
  ];
  const valid = gguf(architecture);

  it("gives metadata or a refusal for any bytes after the magic", () => {
    const magic = [0x47, 0x47, 0x55, 0x46];
    fc.assert(
      fc.property(fc.uint8Array({ maxLength: 512 }), fc.boolean(), (tail, withMagic) => {
        readAndSummarise(withMagic ? new Uint8Array([...magic, ...tail]) : tail);
      }),
      { numRuns: 2000 },
    );
  });

  it("gives metadata or a refusal for a valid header with bytes changed, cut or added", () => {
    const edit = fc.record({
      changes: fc.array(fc.tuple(fc.nat({ max: valid.length - 1 }), fc.integer({ min: 0, max: 255 })), {
        maxLength: 8,
      }),
      cut: fc.nat({ max: valid.length }),
      added: fc.uint8Array({ maxLength: 64 }),
    });
    fc.assert(
      fc.property(edit, ({ changes, cut, added }) => {
        const bytes = valid.slice();
        for (const [at, value] of changes) bytes[at] = value;
        readAndSummarise(new Uint8Array([...bytes.subarray(0, cut), ...added]));
      }),
      { numRuns: 2000 },
    );
  });
});

describe("ggufSummary", () => {
  const llama: Entry[] = [
    ["general.architecture", 8, "llama"],
    ["general.name", 8, "Tiny Llama"],
    ["general.size_label", 8, "1.1B"],
    ["llama.context_length", 10, 131072n],
    ["llama.block_count", 4, 22],
    ["llama.embedding_length", 4, 2048],
    ["llama.attention.head_count", 4, 32],
    ["llama.attention.head_count_kv", 4, 4],
  ];

  it("names the model and sizes its cache from heads and embedding", () => {
    const summary = ggufSummary(meta(llama));
    expect(summary).toMatchObject({
      architecture: "llama",
      name: "Tiny Llama",
      sizeLabel: "1.1B",
      contextLength: 131072,
    });
    // 22 layers × 4 KV heads × (64 + 64) × 2 bytes.
    expect(summary.kvBytesPerToken?.(8192)).toBe(22528);
    expect(kvGigabytes(summary, 8192)).toBeCloseTo((22528 * 8192) / 1e9, 12);
  });

  it("gives no estimate without the needed keys, and only names without an architecture", () => {
    const withoutLayers = llama.filter(([key]) => key !== "llama.block_count");
    expect(ggufSummary(meta(withoutLayers)).kvBytesPerToken).toBeUndefined();
    expect(kvGigabytes(ggufSummary(meta(withoutLayers)), 8192)).toBeUndefined();
    // A layer count no model has sizes no per-layer list: no estimate, at once.
    const counts: Entry[] = [
      ["llama.block_count", 10, 2n ** 40n],
      ["llama.block_count", 5, -1],
      ["llama.block_count", 6, 1.5],
      ["llama.block_count", 4, 5000],
    ];
    for (const count of counts) {
      expect(ggufSummary(meta([...withoutLayers, count])).kvBytesPerToken, String(count[2])).toBeUndefined();
    }
    const withoutArchitecture = llama.filter(([key]) => key !== "general.architecture");
    expect(ggufSummary(meta(withoutArchitecture))).toEqual({ name: "Tiny Llama", sizeLabel: "1.1B" });
  });

  it("counts mixture-of-experts fields", () => {
    const summary = ggufSummary(
      meta([
        ["general.architecture", 8, "qwen3moe"],
        ["qwen3moe.expert_count", 4, 128],
        ["qwen3moe.expert_used_count", 4, 8],
      ]),
    );
    expect(summary).toEqual({ architecture: "qwen3moe", experts: 128, expertsUsed: 8 });
  });

  // Four layers of 8 KV heads with keys and values of 128: 4,096 bytes per layer per token.
  const base: Entry[] = [
    ["general.architecture", 8, "test"],
    ["test.block_count", 4, 4],
    ["test.attention.head_count", 4, 16],
    ["test.attention.key_length", 4, 128],
  ];
  const cases: { what: string; extra: Entry[]; context: number; bytes: number }[] = [
    { what: "one count for every layer", extra: [["test.attention.head_count_kv", 4, 8]], context: 8192, bytes: 16384 },
    {
      what: "per-layer KV heads with zeros for layers without attention",
      extra: [["test.attention.head_count_kv", 9, [5, [8, 0, 8, 0]]]],
      context: 8192,
      bytes: 8192,
    },
    {
      what: "a per-layer list shorter than the layers",
      extra: [["test.attention.head_count_kv", 9, [5, [8, 8]]]],
      context: 8192,
      bytes: 8192,
    },
    {
      what: "a sliding window of 1,024 at 8,192 on every layer but each fourth",
      extra: [
        ["test.attention.head_count_kv", 4, 8],
        ["test.attention.sliding_window", 4, 1024],
        ["test.attention.sliding_window_pattern", 4, 4],
      ],
      context: 8192,
      bytes: 3 * 4096 * (1 / 8) + 4096,
    },
    {
      what: "a window longer than the context counts in full",
      extra: [
        ["test.attention.head_count_kv", 4, 8],
        ["test.attention.sliding_window", 4, 16384],
        ["test.attention.sliding_window_pattern", 9, [7, [true, false, true, false]]],
      ],
      context: 8192,
      bytes: 16384,
    },
    {
      what: "sliding layers with their own key and value lengths",
      extra: [
        ["test.attention.head_count_kv", 4, 8],
        ["test.attention.sliding_window", 4, 4096],
        ["test.attention.sliding_window_pattern", 9, [7, [true, false, false, false]]],
        ["test.attention.key_length_swa", 4, 256],
        ["test.attention.value_length_swa", 4, 256],
      ],
      context: 8192,
      bytes: 8 * 512 * 2 * 0.5 + 3 * 4096,
    },
    {
      what: "shared KV layers and a full-attention interval",
      extra: [
        ["test.attention.head_count_kv", 4, 8],
        ["test.attention.shared_kv_layers", 4, 1],
        ["test.full_attention_interval", 4, 2],
      ],
      context: 8192,
      bytes: 4096, // layer 2 only: layer 4 shares, 1 and 3 are not full-attention layers
    },
    {
      what: "compressed latent attention with kv_lora_rank 512 and no rope key",
      extra: [["test.attention.kv_lora_rank", 4, 512]],
      context: 8192,
      bytes: 4 * (512 + 64) * 2,
    },
  ];
  it.each(cases)("sizes the cache for $what", ({ extra, context, bytes }) => {
    expect(ggufSummary(meta([...base, ...extra])).kvBytesPerToken?.(context)).toBe(bytes);
  });

  it("derives the key length from the embedding and takes 64-bit numbers as numbers", () => {
    const summary = ggufSummary(
      meta([
        ["general.architecture", 8, "test"],
        ["test.block_count", 10, 2n],
        ["test.embedding_length", 11, 4096n],
        ["test.attention.head_count", 9, [4, [32, 32]]],
        ["test.attention.value_length", 4, 64],
      ]),
    );
    // Key length 4096 / 32 = 128, value length 64, KV heads = heads.
    expect(summary.kvBytesPerToken?.(4096)).toBe(2 * 32 * (128 + 64) * 2);
  });
});
