// The PDF library, loaded with the conversion. In the page it parses in a Web Worker of its own,
// whose script the build ships beside the page's scripts; in Node (tests and benchmarks) it runs its
// worker code on the calling thread.

import * as pdfjs from "pdfjs-dist/legacy/build/pdf.mjs";
import workerUrl from "pdfjs-dist/legacy/build/pdf.worker.min.mjs?url";

if (typeof Worker !== "undefined") pdfjs.GlobalWorkerOptions.workerSrc = workerUrl;

export const { getDocument, OPS } = pdfjs;
