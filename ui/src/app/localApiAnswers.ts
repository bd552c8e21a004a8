// The page's side of the local API, made from the page's services and the chat's tools: the model
// manager, the model choice, the chat list, the local API settings and the picture and video
// makers. It loads with the chat's tools (see localApi.ts).

import { LocalApiHandler, remoteHandler, type LocalApiLines, type LocalApiMakers } from "../api";
import { bytesToBase64, documentFiles } from "../documents";
import { unsuitableReason } from "../local";
import { imageEngineApi } from "../media";
import type { ChatTools } from "./chatTools";
import type { Services } from "./services";

function makers({ pictureMaker, videoMaker }: ChatTools): LocalApiMakers {
  return {
    picture: (prompt, shape, signal) => pictureMaker.picture(prompt, shape, signal),
    // The maker plans a clip of the shape it is given; one that names none is as wide as it is made.
    clip: (prompt, options, signal) =>
      videoMaker.clip(
        prompt,
        { seconds: options.seconds, shape: options.shape ?? "landscape", fromPicture: false },
        signal,
      ),
    pictureFile: (id) => imageEngineApi.file(id),
    videoFile: (id) => imageEngineApi.videoFile(id),
    deleteMade: ({ images, videos }) =>
      documentFiles.deleteChatFiles({ images, videos, documents: [], attachments: [] }),
  };
}

/** Answers the requests `lines` brings from now on; the returned function stops. */
export function answerLocalApi(services: Services, tools: ChatTools, lines: LocalApiLines): () => void {
  const handler = new LocalApiHandler({
    models: services.models,
    cannotRun: (model) => unsuitableReason(model),
    choice: services.choice,
    chats: services.chats,
    settings: services.localApi,
    makers: makers(tools),
    assistant: remoteHandler({ models: services.models, choice: services.choice, chats: services.chats }),
    base64: bytesToBase64,
    lines,
  });
  return handler.install();
}
