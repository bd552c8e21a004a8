// The PDF library's worker module: loading it in a worker thread makes that thread answer the
// library on its port.
declare module "pdfjs-dist/legacy/build/pdf.worker.mjs" {
  export const WorkerMessageHandler: unknown;
}
