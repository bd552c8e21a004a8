// What the message box says about pictures for the active chat: the picture state of the local
// model that would answer it, its name, and the add-on's download and restart. A cloud model
// reads pictures by its own rules and gets no banner.

import { ONE_AT_A_TIME, type ModelRegistry, type PictureReading } from "../chat";
import { bytesText } from "../lib/format";
import { downloadStatusText, type ModelManager } from "../local";

export function pictureReading(models: ModelManager, choice: ModelRegistry): PictureReading | undefined {
  if (choice.isCloud) return undefined;
  const modelId = choice.localIdFor();
  const model = modelId === undefined ? undefined : models.modelById(modelId);
  if (!model) return { state: "off" };
  const state = models.imageSupportOf(model.id);
  const addOn = model.vision;
  const download = models.visionDownload(model);
  const percent = download?.totalBytes ? Math.floor((download.receivedBytes / download.totalBytes) * 100) : 0;
  return {
    state,
    model: model.name,
    size: addOn ? bytesText(addOn.sizeBytes) : undefined,
    progress: download ? downloadStatusText(download) || `${percent}%` : undefined,
    running: download?.state === "downloading" || download?.state === "verifying",
    download: () => models.downloadVision(model),
    turnOn: async () => {
      if (models.busyModel(model.id)) throw new Error(ONE_AT_A_TIME);
      await models.restartWithVision(model);
    },
  };
}
