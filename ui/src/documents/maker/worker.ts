// The document worker: makes the files of each request off the page's thread, one request at a
// time in arrival order, and hands the files' bytes back without copying them.

import { makeFiles } from "./make";
import type { MakeArgs } from "./make";

interface WorkerScope {
  onmessage: ((event: MessageEvent<{ id: number; args: MakeArgs }>) => void) | null;
  postMessage(message: unknown, transfer?: Transferable[]): void;
}

const scope = self as unknown as WorkerScope;
let queue: Promise<void> = Promise.resolve();

scope.onmessage = (event) => {
  const { id, args } = event.data;
  queue = queue.then(async () => {
    try {
      const files = await makeFiles(...args);
      const buffers = new Set(files.map((file) => file.bytes.buffer as ArrayBuffer));
      scope.postMessage({ id, ok: true, files }, [...buffers]);
    } catch (error) {
      scope.postMessage({ id, ok: false, error: error instanceof Error ? error.message : String(error) });
    }
  });
};
