// The PDF library, loaded with the conversion. In the page it parses in a Web Worker of its own,
// whose script the build ships beside the page's scripts; in Node (tests and benchmarks) it runs its
// worker code on the calling thread.

import * as pdfjs from "pdfjs-dist/legacy/build/pdf.mjs";
import workerUrl from "pdfjs-dist/legacy/build/pdf.worker.min.mjs?url";

if (typeof Worker !== "undefined") pdfjs.GlobalWorkerOptions.workerSrc = workerUrl;

export const { getDocument, OPS, PDFWorker } = pdfjs;

type PdfPage = Awaited<ReturnType<Awaited<ReturnType<typeof getDocument>["promise"]>["getPage"]>>;
type OperatorList = Awaited<ReturnType<PdfPage["getOperatorList"]>>;

/**
 * A page's operator list, failed with `tooMuch` once more than `limit` operators have arrived. The
 * library gathers the list as its worker streams it, with no way to stop it midway; so the list
 * being gathered is looked at while it grows, and reading stops before it holds gigabytes. Whoever
 * catches the failure ends the worker.
 */
export function boundedOperatorList(page: PdfPage, limit: number, tooMuch: () => Error): Promise<OperatorList> {
  const gathering = page.getOperatorList();
  // Once the list is refused, ending the worker fails the gathering too; nobody waits for it then.
  gathering.catch(() => undefined);
  // The library's record of the lists it is gathering for the page.
  const states = (page as unknown as { _intentStates?: Map<unknown, { operatorList?: { fnArray: unknown[] } }> })
    ._intentStates;
  let watch: ReturnType<typeof setInterval> | undefined;
  const overflow = new Promise<never>((_resolve, reject) => {
    watch = setInterval(() => {
      for (const state of states?.values() ?? []) {
        if ((state.operatorList?.fnArray.length ?? 0) > limit) reject(tooMuch());
      }
    }, 20);
  });
  return Promise.race([gathering, overflow]).then(
    (list) => {
      clearInterval(watch);
      if (list.fnArray.length > limit) throw tooMuch();
      return list;
    },
    (failure: unknown) => {
      clearInterval(watch);
      throw failure;
    },
  );
}
