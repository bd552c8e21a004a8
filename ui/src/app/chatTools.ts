// The code of the tools the chat list takes from the other features inside the app: the web's, the
// browser's, the document makers' and editors', and the picture and video makers' (which other
// programs use through the local API too). It is large and no part of the first screen, so it
// comes in a chunk of its own; see the loader in services.ts.

import { readArguments, type WebServices } from "../chat";
import { pageDocumentEditor, pageDocumentMaker } from "../documents";
import type { ModelManager } from "../local";
import { loadPictureProbe, MakingQueue, PictureMaker, VideoMaker, type ImageModels, type VideoModels } from "../media";
import {
  backendEngineRunner,
  backendRenderer,
  BrowserTools,
  webServices,
  type BrowserPanel,
  type WebSettings,
} from "../web";

/** What the tools are made with: the page's services that are there from the start. */
export interface ToolServices {
  models: ModelManager;
  imageModels: ImageModels;
  videoModels: VideoModels;
  web: WebSettings;
}

export function chatTools({ models, imageModels, videoModels, web }: ToolServices) {
  // One picture or clip at a time, whichever chat or program asks.
  const making = new MakingQueue();
  const pictureMaker = new PictureMaker(imageModels, models, making);
  const videoMaker = new VideoMaker(videoModels, imageModels, models, making);
  if (globalThis.__TALVORIA_AUTOMATION__ === true) {
    void loadPictureProbe().then((probe) => probe.installPictureProbe(pictureMaker));
  }
  // The web tools read the web only through the backend: its guarded fetch, and its hidden view
  // for pages built with JavaScript and for the built-in search's result pages.
  const webTools: WebServices = webServices(web, {
    render: backendRenderer(),
    runEngine: backendEngineRunner(),
    language: typeof navigator === "undefined" ? undefined : navigator.language,
  });
  return {
    pictureMaker,
    videoMaker,
    web: webTools,
    // The document tools store the files they make in the app's folder; the file-edit tools read
    // the kept copies of attached files and store edited copies.
    documentMaker: pageDocumentMaker(readArguments),
    documentEditor: pageDocumentEditor(readArguments),
    browserTools: (browser: BrowserPanel, { maxChars, question }: { maxChars: number; question: string }) =>
      new BrowserTools({ driver: browser, sites: browser, maxChars, question }),
  };
}

export type ChatTools = ReturnType<typeof chatTools>;
