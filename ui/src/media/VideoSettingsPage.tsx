// The settings page "Video generation": the video models, which of them fit this computer's memory,
// the clip each makes here and how long it takes, and their downloads.

import { ErrorAlert } from "../components/ErrorAlert";
import { useActionError, type Attempt } from "../components/useActionError";
import { useBusyAction } from "../components/useBusyAction";
import { bytesText, durationWords } from "../lib/format";
import { useService } from "../lib/useService";
import { DownloadLine, ModelActions, ModelBadges } from "./modelRow";
import { memoryNeedGB, type VideoModelView, type VideoModels } from "./videoModels";
import type { VideoModel } from "./videoCatalog";
import "./mediaPages.css";

export const VIDEO_PAGE_TEXTS = {
  heading: "Video generation",
  lead: "Ask in a chat for a short video (“make a video of…”, “animate this picture”) and the AI makes it on this computer, after you allow it. Video is experimental: quality and speed depend on the model and this computer.",
  noGpu:
    "In this edition the engine makes videos on the processor alone, graphics card or not, so a clip takes long here: the times below are this computer's. No model is recommended while its clip would take hours.",
  modelHeading: "Model",
  modelText: (budget: number) =>
    `The app picks each model’s own size and settings, and how to decode, from this computer’s memory (about ${budget} GB for models). Times are for a 2-second clip, measured on this computer after its first video.`,
  recommended: "Recommended for this computer",
  inUse: "In use",
  untested: "Not yet tested on real hardware",
  tooBig: "Too big for this computer",
  fromText: "from a description",
  fromPicture: "animates pictures",
  sound: "with sound",
  size: (size: string) => `${size} download`,
  // The need the fit is judged by; the descriptions name none, so the page shows one figure.
  need: (needGB: number) => `needs about ${needGB} GB for models`,
  here: (time: string) => `${time} here`,
  removeQuestion: (name: string) =>
    `Delete the video model ${name} from this computer? You can download it again later.`,
} as const;

const TEXT = VIDEO_PAGE_TEXTS;

export function VideoSettingsPage({ videos }: { videos: VideoModels }) {
  useService(videos);
  const [error, attempt] = useActionError();
  return (
    <div className="page media-page">
      <h1>{TEXT.heading}</h1>
      <p className="lead">{TEXT.lead}</p>
      {!videos.onGpu && (
        <p className="notice" role="note">
          {TEXT.noGpu}
        </p>
      )}
      <section className="media-section" aria-label={TEXT.modelHeading}>
        <h2>{TEXT.modelHeading}</h2>
        <p className="detail">{TEXT.modelText(Math.floor(videos.budgetGB))}</p>
        {videos.views.map((view) => (
          <VideoModelRow key={view.model.id} videos={videos} view={view} attempt={attempt} />
        ))}
      </section>
      <ErrorAlert text={videos.error} />
      <ErrorAlert text={error} />
    </div>
  );
}

/** The row's one line: what the model does, its size, the clip it makes, its time here and licence. */
export function videoFigures(videos: VideoModels, view: VideoModelView): string {
  const { model, fits } = view;
  const does: string[] = [];
  if (model.does.textToVideo) does.push(TEXT.fromText);
  if (model.does.imageToVideo) does.push(TEXT.fromPicture);
  if (model.does.sound) does.push(TEXT.sound);
  const plan = videos.plan(model);
  const parts = [...does, TEXT.size(bytesText(videos.totalBytes(model)))];
  // An unfit model's reason line already names its need.
  if (fits) parts.push(TEXT.need(Math.ceil(memoryNeedGB(model))));
  parts.push(`${plan.width}×${plan.height}`);
  if (fits) parts.push(TEXT.here(durationWords(videos.estimate(model, plan))));
  parts.push(model.licenseNote ? `${model.license} (${model.licenseNote})` : model.license);
  return parts.join(" · ");
}

function VideoModelRow({ videos, view, attempt }: { videos: VideoModels; view: VideoModelView; attempt: Attempt }) {
  const [busy, run] = useBusyAction();
  const { model, installed, fits, download } = view;
  const inUse = installed && videos.chosen === model;

  const badges: string[] = [];
  if (videos.recommended === model) badges.push(TEXT.recommended);
  if (inUse) badges.push(TEXT.inUse);
  if (!model.tested) badges.push(TEXT.untested);
  if (!fits) badges.push(TEXT.tooBig);

  const chooseIfText = (chosen: VideoModel) => {
    if (chosen.does.textToVideo) videos.choose(chosen);
  };

  return (
    <section className={fits ? "card media-row" : "card media-row unfit"} aria-label={model.name}>
      <div className="card-head">
        <div>
          <h3>
            {model.name} <span className="muted">{model.maker}</span>
          </h3>
          <ModelBadges badges={badges} warning={TEXT.tooBig} />
        </div>
        {fits && (
          <div className="row-actions">
            <ModelActions
              name={model.name}
              installed={installed}
              download={download}
              busy={busy}
              run={run}
              size={bytesText(videos.totalBytes(model))}
              removeQuestion={TEXT.removeQuestion(model.name)}
              onUse={model.does.textToVideo && !inUse ? () => videos.choose(model) : undefined}
              onRemove={() => attempt(() => videos.remove(model))}
              onPause={() => attempt(() => videos.pause(model))}
              onResume={() => attempt(() => videos.download(model))}
              onCancel={() => attempt(() => videos.cancel(model))}
              onDownload={async () => {
                chooseIfText(model);
                await attempt(() => videos.download(model));
              }}
            />
          </div>
        )}
      </div>
      <p className="detail">{model.description}</p>
      <p className="detail">{videoFigures(videos, view)}</p>
      {!fits && <p className="detail warning-text">{`${view.reason}.`}</p>}
      {fits && <DownloadLine download={download} />}
    </section>
  );
}
