// What the PDF library's thread may make while it reads one PDF for the conversion. A PDF of a few
// kilobytes can hold a font program that inflates to a gigabyte, a picture of hundreds of
// megapixels, or a glyph or tiling pattern whose drawing calls forms within forms millions of
// times; the library builds each of these whole before it hands anything over. So the thread that
// runs the library meters what it makes as it makes it:
//  - every typed array and buffer it allocates (inflated streams, fonts, what it hands to the page)
//    is charged against a bound on the bytes it holds, refused before it is allocated;
//  - every operator it adds to a list that is not streamed to the page (a Type3 glyph's drawing, a
//    tiling pattern's, an annotation's) is counted against a bound over the whole conversion;
//  - pictures are never decoded: the conversion reads only where they are drawn, so the operator
//    that draws a picture is added with its area alone.
// Past a bound the meter tells its owner, which ends the thread, and refuses everything the thread
// asks afterwards so that the work stops unwinding at once where the thread cannot be ended.

/** The bounds of one conversion's meter. */
export interface MeterLimits {
  /** Bytes of typed arrays and buffers held at once. */
  bytes: number;
  /** Operators added to lists that are not streamed to the page, over the whole conversion. */
  operators: number;
}

/** The bound a meter stopped at. */
export type Overrun = "bytes" | "operators";

/** The message a metered worker thread sends its owner when a bound is passed. */
export interface MeterStopped {
  meterStopped: Overrun;
}

/** The message that starts a metered worker thread's meter. */
export interface MeterStart {
  meterStart: MeterLimits;
  /** The library's code of the operator that draws a picture. */
  paintImage: number;
}

/** Thrown inside the library once the meter has stopped; the owner answers its reason. */
export class MeterStop extends Error {}

// Allocations below this are not followed one by one: small arrays are bounded by the operator and
// character counts, and following each of them would slow the library's inner loops.
const FOLLOWED = 4096;
// How many buffers are followed between two looks at which of them are gone.
const PRUNED_EVERY = 4096;

export class Meter {
  private readonly held: WeakRef<ArrayBufferLike>[] = [];
  private heldBytes = 0;
  private operators = 0;
  overrun: Overrun | undefined;

  constructor(
    readonly limits: MeterLimits,
    private readonly stopped: (overrun: Overrun) => void,
  ) {}

  /** Charges an allocation of `bytes` about to be made; refuses it past the bound. */
  charge(bytes: number): void {
    this.check();
    if (bytes < FOLLOWED) return;
    if (this.heldBytes + bytes > this.limits.bytes) this.recount();
    if (this.heldBytes + bytes > this.limits.bytes) this.stop("bytes");
  }

  /** Follows a buffer that was charged, until it is collected or handed over. */
  follow(buffer: ArrayBufferLike): void {
    if (buffer.byteLength < FOLLOWED) return;
    this.held.push(new WeakRef(buffer));
    this.heldBytes += buffer.byteLength;
    if (this.held.length % PRUNED_EVERY === 0) this.recount();
  }

  /** Counts one operator added to a list that is not streamed to the page. */
  operator(): void {
    this.check();
    this.operators += 1;
    if (this.operators > this.limits.operators) this.stop("operators");
  }

  /** Fails while the meter is stopped. */
  check(): void {
    if (this.overrun !== undefined) throw new MeterStop(this.overrun);
  }

  /** The bytes still held: buffers collected or handed to another thread (emptied) no longer count. */
  private recount(): void {
    let bytes = 0;
    let kept = 0;
    for (const reference of this.held) {
      const size = reference.deref()?.byteLength ?? 0;
      if (size === 0) continue;
      bytes += size;
      this.held[kept++] = reference;
    }
    this.held.length = kept;
    this.heldBytes = bytes;
  }

  private stop(overrun: Overrun): never {
    this.overrun = overrun;
    this.stopped(overrun);
    throw new MeterStop(overrun);
  }
}

/**
 * The thread's meters. A worker thread serves one conversion, whose meter is `current`. Where the
 * library runs on the calling thread (Node), each conversion's meter follows the work it started,
 * through `storage`, so that what else the thread runs is not charged and the library's work still
 * unwinding from a stopped conversion keeps being refused. It lives on the global object, as the
 * hooks do, so that a second copy of this module in the same thread shares them.
 */
interface ThreadMeter {
  current: Meter | undefined;
  storage: { getStore(): Meter | undefined; run<T>(meter: Meter, work: () => T): T } | undefined;
}

const THREAD_METER = Symbol.for("talvoria.pdfWord.meter");

function threadMeter(paintImage: number): ThreadMeter {
  const scope = globalThis as unknown as Record<symbol, ThreadMeter | undefined>;
  let thread = scope[THREAD_METER];
  if (thread === undefined) {
    thread = { current: undefined, storage: undefined };
    scope[THREAD_METER] = thread;
    installMeterHooks(paintImage);
  }
  return thread;
}

/** The meter of the conversion whose work is running, if any. */
function currentMeter(): Meter | undefined {
  const thread = (globalThis as unknown as Record<symbol, ThreadMeter | undefined>)[THREAD_METER];
  return thread?.storage?.getStore() ?? thread?.current;
}

/** Meters this worker thread for the one conversion it serves. */
function meterThread(limits: MeterLimits, paintImage: number, stopped: (overrun: Overrun) => void): void {
  threadMeter(paintImage).current = new Meter(limits, stopped);
}

interface NodeProcess {
  getBuiltinModule(name: "node:async_hooks"): {
    AsyncLocalStorage: new () => NonNullable<ThreadMeter["storage"]>;
  };
}

/** Runs `work`, and everything it starts, metered: for the library running on the calling thread. */
export function metered<T>(
  limits: MeterLimits,
  paintImage: number,
  stopped: (overrun: Overrun) => void,
  work: () => T,
): T {
  const thread = threadMeter(paintImage);
  thread.storage ??= new ((globalThis as unknown as { process: NodeProcess }).process.getBuiltinModule(
    "node:async_hooks",
  ).AsyncLocalStorage)();
  return thread.storage.run(new Meter(limits, stopped), work);
}

/** Starts the meter from its owner's first message, in a worker thread that runs the library. */
export function meterThisWorker(scope: {
  addEventListener(type: "message", listener: (event: MessageEvent) => void): void;
  postMessage(message: MeterStopped): void;
}): void {
  scope.addEventListener("message", (event) => {
    const start = event.data as Partial<MeterStart> | null;
    if (start?.meterStart === undefined || start.paintImage === undefined) return;
    meterThread(start.meterStart, start.paintImage, (overrun) => scope.postMessage({ meterStopped: overrun }));
  });
}

type Constructor = new (...args: unknown[]) => object;

const isBuffer = (value: unknown) =>
  value instanceof ORIGINAL_ARRAY_BUFFER ||
  (typeof SharedArrayBuffer !== "undefined" && value instanceof SharedArrayBuffer);

const ORIGINAL_ARRAY_BUFFER = ArrayBuffer;

/** The bytes `new Type(...args)` allocates: none for a view over an existing buffer. */
function allocation(args: unknown[], perElement: number): number {
  const [first] = args;
  if (isBuffer(first)) return 0;
  if (typeof first === "number") return first * perElement;
  const length = (first as { length?: unknown } | null | undefined)?.length;
  return typeof length === "number" ? length * perElement : 0;
}

/** A subclass of a typed array or buffer type that charges the meter for what it allocates. */
function meteredType(Base: Constructor, perElement: number): Constructor {
  class Metered extends Base {
    constructor(...args: unknown[]) {
      const meter = currentMeter();
      const bytes = meter === undefined ? 0 : allocation(args, perElement);
      meter?.charge(bytes);
      super(...args);
      if (bytes > 0) {
        const made = this as unknown as ArrayBufferView | ArrayBuffer;
        meter!.follow("buffer" in made ? made.buffer : made);
      }
    }

    // Arrays the engine makes (decoded text, received messages) are of the original type.
    static override [Symbol.hasInstance](value: unknown): boolean {
      return value instanceof Base;
    }
  }
  Object.defineProperty(Metered, "name", { value: Base.name });
  return Metered;
}

const TYPED_ARRAYS = [
  "Int8Array",
  "Uint8Array",
  "Uint8ClampedArray",
  "Int16Array",
  "Uint16Array",
  "Int32Array",
  "Uint32Array",
  "Float32Array",
  "Float64Array",
  "BigInt64Array",
  "BigUint64Array",
] as const;

/**
 * Puts the meter between the library and what it allocates, and catches the library's operator
 * lists and its reader of pictures as their first instances are made. Once per thread.
 */
function installMeterHooks(paintImage: number): void {
  const scope = globalThis as unknown as Record<string, unknown>;
  for (const name of TYPED_ARRAYS) {
    const Base = scope[name] as Constructor & { BYTES_PER_ELEMENT: number };
    scope[name] = meteredType(Base, Base.BYTES_PER_ELEMENT);
  }
  scope.ArrayBuffer = meteredType(ArrayBuffer as unknown as Constructor, 1);
  if (typeof DecompressionStream !== "undefined") scope.DecompressionStream = refusedDecompression(DecompressionStream);
  onFirstInstance("_streamSink", "addOp", (prototype) => countOperators(prototype));
  onFirstInstance("type3FontRefs", "buildPaintImageXObject", (prototype) => skipPictures(prototype, paintImage));
}

/**
 * The platform's decompression, refused: it inflates what it is given whole, its pieces made by the
 * engine and queued beyond the meter's reach, so the library falls back to its own inflater, whose
 * buffers are metered.
 */
function refusedDecompression(Base: typeof DecompressionStream): typeof DecompressionStream {
  return class RefusedDecompressionStream {
    constructor(format: CompressionFormat) {
      if (currentMeter() !== undefined) throw new TypeError("Inflating is metered in the PDF library's own inflater");
      return new Base(format);
    }
  } as unknown as typeof DecompressionStream;
}

/**
 * Calls `found` with the prototype of the first object that is given `property` and whose class
 * has `method`. The library's classes are not exported; their constructors set these fields.
 */
function onFirstInstance(property: string, method: string, found: (prototype: Record<string, unknown>) => void) {
  Object.defineProperty(Object.prototype, property, {
    configurable: true,
    set(this: object, value: unknown) {
      Object.defineProperty(this, property, { value, writable: true, enumerable: true, configurable: true });
      const prototype = Object.getPrototypeOf(this) as Record<string, unknown> | null;
      if (typeof prototype?.[method] !== "function") return;
      delete (Object.prototype as Record<string, unknown>)[property];
      found(prototype);
    },
  });
}

/** Counts the operators added to every list that is not streamed to the page as it is read. */
function countOperators(prototype: Record<string, unknown>): void {
  const addOp = prototype.addOp as (this: { _streamSink?: unknown }, ...args: unknown[]) => unknown;
  prototype.addOp = function (this: { _streamSink?: unknown }, ...args: unknown[]) {
    if (!this._streamSink) currentMeter()?.operator();
    return addOp.apply(this, args);
  };
}

interface PictureRequest {
  image?: { dict?: { objId?: string } };
  operatorList?: { addOp(fn: number, args: unknown[]): void };
}

/** Adds the operator that draws a picture, with no picture: the conversion reads only its area. */
function skipPictures(prototype: Record<string, unknown>, paintImage: number): void {
  const build = prototype.buildPaintImageXObject as (this: unknown, request: PictureRequest) => Promise<void>;
  prototype.buildPaintImageXObject = function (this: unknown, request: PictureRequest) {
    const meter = currentMeter();
    if (meter === undefined || request.operatorList === undefined) return build.call(this, request);
    try {
      meter.check();
      request.operatorList.addOp(paintImage, [request.image?.dict?.objId ?? "inline", 1, 1]);
      return Promise.resolve();
    } catch (failure) {
      return Promise.reject(failure as Error);
    }
  };
}
