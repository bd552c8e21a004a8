// The document maker as the page runs it: pictures from the picture store, files made through the
// document worker and stored in the documents folder. The heavy document code loads on first use.

import { invoke } from "../../bridge";
import { documentFiles } from "../files";
import { DocumentMaker, type ReadArguments } from "./documentTools";

export function pageDocumentMaker(readArguments: ReadArguments): DocumentMaker {
  return new DocumentMaker(
    {
      async makeFiles(markdown, formats, style, title, slideTheme, pictures) {
        const maker = await import("../makerDocuments");
        return maker.makeFilesOffThread(markdown, formats, style, title, slideTheme, pictures);
      },
      async pictureIds(markdown) {
        const documents = await import("../pdfDocuments");
        const model = documents.parse(markdown);
        return { ids: documents.pictureIds(model), droppedImages: model.droppedImages ?? 0 };
      },
      async readPicture(id) {
        return new Uint8Array(await invoke<ArrayBuffer>("image_file", { id }));
      },
      store: (name, bytes) => documentFiles.store(name, bytes),
      discard: (ids) => documentFiles.deleteChatFiles({ documents: ids, images: [], videos: [], attachments: [] }),
      language: () => (typeof navigator === "undefined" ? "" : navigator.language),
    },
    readArguments,
  );
}
