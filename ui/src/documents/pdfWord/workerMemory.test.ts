import { describe, expect, it } from "vitest";
import { MeterStop, metered, type Overrun } from "./workerMemory";

const MIB = 1024 * 1024;
const LIMITS = { bytes: 8 * MIB, operators: 100 };
// Any code: the meter only hands it back to the hook that draws pictures.
const PAINT_IMAGE = 85;

/** Runs `work` metered, with the overruns reported on the way. */
function meteredRun<T>(work: () => T): { result: T | MeterStop; overruns: Overrun[] } {
  const overruns: Overrun[] = [];
  const result = metered(
    LIMITS,
    PAINT_IMAGE,
    (overrun) => overruns.push(overrun),
    () => {
      try {
        return work();
      } catch (failure) {
        if (failure instanceof MeterStop) return failure;
        throw failure;
      }
    },
  );
  return { result, overruns };
}

describe("the memory meter of a conversion", () => {
  it.each<[string, () => unknown]>([
    ["typed arrays by length", () => Array.from({ length: 3 }, () => new Float64Array(MIB / 2))],
    ["buffers", () => Array.from({ length: 3 }, () => new ArrayBuffer(3 * MIB))],
    ["copies of other arrays", () => Array.from({ length: 3 }, () => new Uint8Array(new Int8Array(3 * MIB)))],
    [
      "arrays made by the type's own methods",
      () => Array.from({ length: 3 }, () => Uint16Array.from({ length: 2 * MIB })),
    ],
  ])("refuses %s past the bound before allocating, and everything afterwards", (_case, allocate) => {
    const { result, overruns } = meteredRun(() => {
      const held = allocate();
      return [held, new Uint8Array(16)];
    });
    expect(result).toBeInstanceOf(MeterStop);
    expect(overruns).toEqual(["bytes"]);
  });

  it("does not charge views over a buffer, nor buffers handed to another thread", () => {
    const { result, overruns } = meteredRun(() => {
      const buffer = new ArrayBuffer(4 * MIB);
      for (let view = 0; view < 100; view++) new Uint8Array(buffer, 0, 4 * MIB);
      // Handed over, a buffer is emptied where it was made and no longer held there.
      for (let sent = 0; sent < 10; sent++) {
        const piece = new Uint8Array(3 * MIB);
        structuredClone(piece.buffer, { transfer: [piece.buffer] });
      }
      return buffer.byteLength;
    });
    expect(overruns).toEqual([]);
    expect(result).toBe(4 * MIB);
  });

  it("charges only the work it runs, not what the thread runs beside it", async () => {
    let release: () => void = () => undefined;
    const waiting = new Promise<void>((resolve) => {
      release = resolve;
    });
    const overruns: Overrun[] = [];
    const conversion = metered(
      LIMITS,
      PAINT_IMAGE,
      (overrun) => overruns.push(overrun),
      async () => {
        await waiting;
        return new Uint8Array(4 * MIB).length;
      },
    );
    // Outside the conversion, however much is allocated, nothing is charged.
    const beside = Array.from({ length: 4 }, () => new Uint8Array(4 * MIB));
    release();
    expect(await conversion).toBe(4 * MIB);
    expect(beside).toHaveLength(4);
    expect(overruns).toEqual([]);
  });

  it("keeps refusing the work of a stopped conversion, however late it comes", async () => {
    const overruns: Overrun[] = [];
    let late: Promise<unknown> = Promise.resolve();
    metered(
      LIMITS,
      PAINT_IMAGE,
      (overrun) => overruns.push(overrun),
      () => {
        expect(() => new Uint8Array(16 * MIB)).toThrow(MeterStop);
        late = new Promise((resolve) => setTimeout(resolve, 10)).then(() => new Uint8Array(16));
      },
    );
    await expect(late).rejects.toBeInstanceOf(MeterStop);
    expect(overruns).toEqual(["bytes"]);
    expect(new Uint8Array(16 * MIB).length).toBe(16 * MIB);
  });

  it("keeps the types' identity for arrays the engine makes", () => {
    metered(
      LIMITS,
      PAINT_IMAGE,
      () => undefined,
      () => {
        const encoded = new TextEncoder().encode("text");
        expect(encoded).toBeInstanceOf(Uint8Array);
        expect(new Uint8Array(4)).toBeInstanceOf(Uint8Array);
        expect(Uint8Array.name).toBe("Uint8Array");
        expect(Object.prototype.toString.call(new Float32Array(2))).toBe("[object Float32Array]");
      },
    );
  });
});
