// The PDF library's own thread for one conversion, metered: the meter starts from the conversion's
// first message, before the library is asked anything, and reports to the conversion when a bound
// is passed; the conversion then ends this thread.

import { WorkerMessageHandler } from "pdfjs-dist/legacy/build/pdf.worker.mjs";
import { meterThisWorker } from "./workerMemory";

meterThisWorker(self);

// Loaded in a worker, the library's handler answers on the thread's port by itself.
void WorkerMessageHandler;
