// Reading the metadata of a GGUF model file from its first bytes (the backend fetches at most
// 2 MiB of the file), and what the model library shows from it: architecture, longest context,
// experts, and the size of the KV cache per token.
//
// The bytes come from the network, so every length is compared with the bytes left before it is
// used: a cut or hostile header stops the reader quietly with what it has read so far.

/** The bytes "GGUF" read as a little-endian unsigned 32-bit number. */
const GGUF_MAGIC = 1179993927;
/** Arrays longer than this (tokenizer vocabularies, merges) are skipped, not kept. */
const MAX_KEPT_ARRAY = 4096;
/**
 * Arrays inside arrays deeper than this are refused: model files hold flat arrays, and each level
 * costs the reader a frame of the call stack, which a few bytes a level would exhaust.
 */
const MAX_ARRAY_DEPTH = 64;

export type GgufValue = number | bigint | boolean | string | GgufValue[] | GgufSkippedArray;

/** An array too long to keep: only its length is known. */
export interface GgufSkippedArray {
  skipped: bigint;
}

export interface GgufHeader {
  /** Each metadata key read, with its value (64-bit integers as bigint, arrays as lists). */
  meta: Map<string, GgufValue>;
  /** False when the bytes ended before the last metadata entry. */
  complete: boolean;
}

/** The value types of GGUF metadata, by their number in the file. */
const ValueType = {
  Uint8: 0,
  Int8: 1,
  Uint16: 2,
  Int16: 3,
  Uint32: 4,
  Int32: 5,
  Float32: 6,
  Bool: 7,
  String: 8,
  Array: 9,
  Uint64: 10,
  Int64: 11,
  Float64: 12,
} as const;

const FIXED_SIZES: ReadonlyMap<number, number> = new Map([
  [ValueType.Uint8, 1],
  [ValueType.Int8, 1],
  [ValueType.Uint16, 2],
  [ValueType.Int16, 2],
  [ValueType.Uint32, 4],
  [ValueType.Int32, 4],
  [ValueType.Float32, 4],
  [ValueType.Bool, 1],
  [ValueType.Uint64, 8],
  [ValueType.Int64, 8],
  [ValueType.Float64, 8],
]);

/** Thrown inside the reader when a read would pass the end of the bytes; never escapes it. */
class OutOfBytes {}

class Cursor {
  private offset = 0;
  private readonly view: DataView;
  private readonly decoder = new TextDecoder("utf-8");

  constructor(private readonly bytes: Uint8Array) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }

  /** Claims `length` bytes and answers where they start. */
  private take(length: number | bigint): number {
    const left = this.bytes.byteLength - this.offset;
    // A 64-bit length is compared as a bigint, before it could lose precision as a number.
    if (typeof length === "bigint" ? length > BigInt(left) : length > left) throw new OutOfBytes();
    const start = this.offset;
    this.offset += Number(length);
    return start;
  }

  skip(length: number | bigint): void {
    this.take(length);
  }

  uint8 = () => this.view.getUint8(this.take(1));
  int8 = () => this.view.getInt8(this.take(1));
  uint16 = () => this.view.getUint16(this.take(2), true);
  int16 = () => this.view.getInt16(this.take(2), true);
  uint32 = () => this.view.getUint32(this.take(4), true);
  int32 = () => this.view.getInt32(this.take(4), true);
  float32 = () => this.view.getFloat32(this.take(4), true);
  uint64 = () => this.view.getBigUint64(this.take(8), true);
  int64 = () => this.view.getBigInt64(this.take(8), true);
  float64 = () => this.view.getFloat64(this.take(8), true);

  string(): string {
    const length = this.uint64();
    const start = this.take(length);
    return this.decoder.decode(this.bytes.subarray(start, this.offset));
  }

  skipString(): void {
    this.skip(this.uint64());
  }
}

function checkType(type: number): void {
  if (type > ValueType.Float64) throw new Error(`GGUF: unknown value type ${type}`);
}

function readValue(cursor: Cursor, type: number, depth = 0): GgufValue {
  switch (type) {
    case ValueType.Uint8:
      return cursor.uint8();
    case ValueType.Int8:
      return cursor.int8();
    case ValueType.Uint16:
      return cursor.uint16();
    case ValueType.Int16:
      return cursor.int16();
    case ValueType.Uint32:
      return cursor.uint32();
    case ValueType.Int32:
      return cursor.int32();
    case ValueType.Float32:
      return cursor.float32();
    case ValueType.Bool:
      return cursor.uint8() !== 0;
    case ValueType.String:
      return cursor.string();
    case ValueType.Array:
      return readArray(cursor, depth + 1);
    case ValueType.Uint64:
      return cursor.uint64();
    case ValueType.Int64:
      return cursor.int64();
    case ValueType.Float64:
      return cursor.float64();
    default:
      throw new Error(`GGUF: unknown value type ${type}`);
  }
}

function checkDepth(depth: number): void {
  if (depth > MAX_ARRAY_DEPTH) throw new Error("GGUF: arrays nested too deeply");
}

function readArray(cursor: Cursor, depth: number): GgufValue {
  checkDepth(depth);
  const elementType = cursor.uint32();
  checkType(elementType);
  const count = cursor.uint64();
  if (count > BigInt(MAX_KEPT_ARRAY)) {
    skipElements(cursor, elementType, count, depth);
    return { skipped: count };
  }
  const list: GgufValue[] = [];
  for (let index = 0; index < Number(count); index++) list.push(readValue(cursor, elementType, depth));
  return list;
}

/** Passes over `count` elements without keeping them: fixed sizes in one step. */
function skipElements(cursor: Cursor, elementType: number, count: bigint, depth: number): void {
  const size = FIXED_SIZES.get(elementType);
  if (size !== undefined) {
    cursor.skip(count * BigInt(size));
    return;
  }
  // Each string or nested array takes at least 8 bytes, so a hostile count runs out of bytes
  // long before it runs out of patience.
  for (let index = 0n; index < count; index++) {
    if (elementType === ValueType.String) {
      cursor.skipString();
    } else {
      checkDepth(depth + 1);
      const nestedType = cursor.uint32();
      checkType(nestedType);
      skipElements(cursor, nestedType, cursor.uint64(), depth + 1);
    }
  }
}

/**
 * The metadata at the start of a GGUF file. Throws "Not a GGUF file", "GGUF version N is too old",
 * "GGUF: unknown value type N" and "GGUF: arrays nested too deeply"; bytes that end early give
 * what was read with complete false.
 */
export function readGguf(bytes: Uint8Array | ArrayBuffer): GgufHeader {
  const cursor = new Cursor(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes));
  const meta = new Map<string, GgufValue>();
  try {
    if (cursor.uint32() !== GGUF_MAGIC) throw new Error("Not a GGUF file");
    const version = cursor.uint32();
    if (version < 2) throw new Error(`GGUF version ${version} is too old`);
    cursor.uint64(); // the tensor count, which the header's metadata does not need
    const count = cursor.uint64();
    for (let index = 0n; index < count; index++) {
      const key = cursor.string();
      const type = cursor.uint32();
      checkType(type);
      meta.set(key, readValue(cursor, type));
    }
    return { meta, complete: true };
  } catch (error) {
    if (error instanceof OutOfBytes) return { meta, complete: false };
    throw error;
  }
}

// ---- the model summary --------------------------------------------------------------------------

export interface GgufSummary {
  architecture?: string;
  name?: string;
  sizeLabel?: string;
  contextLength?: number;
  experts?: number;
  expertsUsed?: number;
  /** Bytes of KV cache (f16) per token at a context of `context` tokens. */
  kvBytesPerToken?: (context: number) => number;
}

function numberOf(value: GgufValue | undefined): number | undefined {
  if (typeof value === "number") return value;
  if (typeof value === "bigint") return Number(value);
  return undefined;
}

function textOf(value: GgufValue | undefined): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/** One number per layer from a key that holds one number for all layers or a list of them. */
function perLayer(value: GgufValue | undefined, layers: number): number[] | undefined {
  if (Array.isArray(value)) return Array.from({ length: layers }, (_, layer) => numberOf(value[layer]) ?? 0);
  const single = numberOf(value);
  return single === undefined ? undefined : new Array<number>(layers).fill(single);
}

/**
 * The most layers an estimate is made for. A header's layer count sizes the per-layer lists and
 * the walk over layers, so a count beyond any model's (or one that is no whole number) gives no
 * estimate rather than a list of billions.
 */
const MAX_LAYERS = MAX_KEPT_ARRAY;

function kvEstimate(of: (suffix: string) => GgufValue | undefined) {
  const layers = numberOf(of("block_count"));
  if (layers === undefined || !Number.isInteger(layers) || layers < 0 || layers > MAX_LAYERS) return undefined;
  const headsValue = of("attention.head_count");
  const heads = perLayer(headsValue, layers);
  const kvHeads = perLayer(of("attention.head_count_kv") ?? headsValue, layers);
  const embedding = numberOf(of("embedding_length"));
  const firstHeads = heads?.[0];
  const keyLength =
    numberOf(of("attention.key_length")) ??
    (embedding !== undefined && firstHeads ? embedding / firstHeads : undefined);
  const valueLength = numberOf(of("attention.value_length")) ?? keyLength;
  if (kvHeads === undefined || keyLength === undefined || valueLength === undefined) return undefined;

  const shared = numberOf(of("attention.shared_kv_layers")) ?? 0;
  const fullInterval = numberOf(of("full_attention_interval"));
  const window = numberOf(of("attention.sliding_window"));
  const pattern = of("attention.sliding_window_pattern");
  const keySwa = numberOf(of("attention.key_length_swa")) ?? keyLength;
  const valueSwa = numberOf(of("attention.value_length_swa")) ?? valueLength;
  const rank = numberOf(of("attention.kv_lora_rank"));
  const rope = numberOf(of("rope.dimension_count")) ?? 64;

  const keepsCache = (layer: number) =>
    layer < layers - shared && !(fullInterval !== undefined && fullInterval > 1 && (layer + 1) % fullInterval !== 0);
  const slides = (layer: number) => {
    if (window === undefined) return false;
    if (Array.isArray(pattern)) return pattern[layer] === true;
    const every = numberOf(pattern);
    return every !== undefined && every > 1 && (layer + 1) % every !== 0;
  };

  return (context: number): number => {
    let bytes = 0;
    for (let layer = 0; layer < layers; layer++) {
      if (!keepsCache(layer)) continue;
      if (rank !== undefined) {
        bytes += (rank + rope) * 2;
      } else if (slides(layer)) {
        bytes += kvHeads[layer]! * (keySwa + valueSwa) * 2 * Math.min(1, window! / context);
      } else {
        bytes += kvHeads[layer]! * (keyLength + valueLength) * 2;
      }
    }
    return bytes;
  };
}

/** What the model library shows of a GGUF model, from its header's metadata. */
export function ggufSummary(meta: Map<string, GgufValue>): GgufSummary {
  const summary: GgufSummary = {};
  const name = textOf(meta.get("general.name"));
  const sizeLabel = textOf(meta.get("general.size_label"));
  if (name !== undefined) summary.name = name;
  if (sizeLabel !== undefined) summary.sizeLabel = sizeLabel;
  const architecture = textOf(meta.get("general.architecture"));
  if (architecture === undefined) return summary;

  const of = (suffix: string) => meta.get(`${architecture}.${suffix}`);
  summary.architecture = architecture;
  const contextLength = numberOf(of("context_length"));
  const experts = numberOf(of("expert_count"));
  const expertsUsed = numberOf(of("expert_used_count"));
  if (contextLength !== undefined) summary.contextLength = contextLength;
  if (experts !== undefined) summary.experts = experts;
  if (expertsUsed !== undefined) summary.expertsUsed = expertsUsed;
  const kvBytesPerToken = kvEstimate(of);
  if (kvBytesPerToken !== undefined) summary.kvBytesPerToken = kvBytesPerToken;
  return summary;
}

/** The KV cache of `context` tokens in (decimal) gigabytes, when the header allows an estimate. */
export function kvGigabytes(summary: GgufSummary, context: number): number | undefined {
  if (summary.kvBytesPerToken === undefined) return undefined;
  return (summary.kvBytesPerToken(context) * context) / 1_000_000_000;
}
