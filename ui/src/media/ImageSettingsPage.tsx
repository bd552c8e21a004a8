// The settings page "Image generation": where pictures are made (this computer or a hosted model),
// the usual shape and detail of a new picture, and the image models on this computer with their
// downloads.

import { useEffect } from "react";
import { ErrorAlert } from "../components/ErrorAlert";
import { useActionError, type Attempt } from "../components/useActionError";
import { useBusyAction } from "../components/useBusyAction";
import { bytesText, durationWords } from "../lib/format";
import { productName } from "../lib/product";
import { useService } from "../lib/useService";
import { gbText } from "../local";
import type { ImageSize } from "./imageCatalog";
import type { HostedImageModel, ImageModels, ImageModelView } from "./imageModels";
import { DownloadLine, ModelActions, ModelBadges } from "./modelRow";
import { ratioOf, SHAPES } from "./pictureSizes";
import "./mediaPages.css";

const CLOUD = `${productName} Cloud`;

export const IMAGE_PAGE_TEXTS = {
  heading: "Image generation",
  lead: "Ask in a chat for a picture (“draw…”, “make an image of…”) and the AI makes it after you allow it. Pictures are saved on this computer.",
  where: "Where pictures are made",
  here: "This computer",
  hereReady: (time: string, model: string) => `Free and private · ${time} a picture with ${model}`,
  hereNeedsModel: "Free and private · needs a one-time model download (below)",
  cloud: CLOUD,
  cloudHint: `A picture takes a few seconds · your description is sent to ${productName}’s servers`,
  cloudModel: "Model",
  notOffered: (id: string) => `${id} (not offered now)`,
  processorNote: (time: string, model: string) =>
    `This computer makes pictures on its processor, without a graphics card, so each one takes a while (${time} each with ${model}). Small pictures and FLUX.2 klein are the fastest.`,
  slowNote: (time: string, model: string) =>
    `Pictures are very slow on this computer (${time} each with ${model}, the fastest here), so no model is recommended for it. `,
  slowCloud: `${CLOUD} (above) makes a picture in seconds.`,
  slowNoCloud: `With an account, ${CLOUD} makes a picture in seconds; on this computer, Small pictures are the quickest.`,
  slowText: " Text in pictures (labels in a diagram) often comes out jumbled with these models.",
  shapeHeading: "Picture shape and size",
  shapeText:
    "The usual shape for new pictures. Asking in the chat for a shape or size (“16:9”, “portrait”, “1920×1080”) overrides it.",
  alwaysAllowed:
    " Pictures are always allowed (Settings → Permissions), so they start at once with this shape and place.",
  asksFirst: " You can also change it on the card that asks before each picture.",
  cloudLarge: ` ${CLOUD} pictures are always large (about 1 megapixel).`,
  shape: "Shape",
  detail: "Detail",
  detailHere: "Detail on this computer",
  sizes: {
    large: "Large · about 1 megapixel · best detail",
    medium: "Medium · about 0.6 megapixels · about twice as fast",
    small: "Small · about 0.25 megapixels · about 3–4 times as fast",
  } satisfies Record<ImageSize, string>,
  recommendedSize: " (recommended)",
  modelsHeading: "Models on this computer",
  modelsText: "The model pictures are made with here. Each is a one-time download.",
  modelsCollapsed: (count: number) =>
    `Models on this computer (${count} downloaded), used when This computer is chosen`,
  recommended: "Recommended for this computer",
  inUse: "In use",
  downloaded: "Downloaded",
  personal: "Personal, non-commercial use only",
  tooBig: "Too big for this computer",
  tooBigText: (memoryGB: number, budget: string) =>
    `Needs about ${memoryGB} GB while drawing; this computer has about ${budget} GB for models, so it may fail or slow everything down.`,
  figures: (size: string, memoryGB: number, time: string) =>
    `${size} download · about ${memoryGB} GB of memory while drawing · ${time} per picture here`,
  estimate: " (estimate)",
  removeQuestion: (name: string) =>
    `Delete the image model ${name} from this computer? You can download it again later.`,
} as const;

const TEXT = IMAGE_PAGE_TEXTS;
const SIZES: readonly ImageSize[] = ["large", "medium", "small"];

interface HostedOption extends HostedImageModel {
  /** Picked earlier, and no longer among the account's models. */
  missing: boolean;
}

/** The hosted models to offer: the account's, with an earlier pick it no longer lists first. */
export function hostedOptions(
  listed: readonly HostedImageModel[],
  picked: HostedImageModel | undefined,
): HostedOption[] {
  const options = listed.map((model) => ({ ...model, missing: false }));
  if (picked !== undefined && !listed.some((model) => model.id === picked.id)) {
    options.unshift({ id: picked.id, name: picked.id, missing: true });
  }
  return options;
}

function optionName(option: HostedOption): string {
  return option.missing ? TEXT.notOffered(option.id) : option.name;
}

export interface ImageSettingsPageProps {
  images: ImageModels;
  /** Pictures start without asking (the permission "image" is always allowed). */
  alwaysAllowed: boolean;
}

export function ImageSettingsPage({ images, alwaysAllowed }: ImageSettingsPageProps) {
  useService(images);
  const [error, attempt] = useActionError();

  useEffect(() => {
    void images.loadCloud();
  }, [images]);

  const cloud = images.cloud;
  const options = hostedOptions(images.cloudModels, cloud);
  const views = images.views;
  const downloadedCount = views.filter((view) => view.installed).length;
  const note = slowNote(images, options.length > 0);
  const rows = views.map((view) => <ImageModelRow key={view.model.id} images={images} view={view} attempt={attempt} />);

  return (
    <div className="page media-page">
      <h1>{TEXT.heading}</h1>
      <p className="lead">{TEXT.lead}</p>

      {options.length > 0 && <PlaceSection images={images} options={options} />}

      {note !== undefined && (
        <p className="notice" role="note">
          {note}
        </p>
      )}

      <ShapeSection images={images} alwaysAllowed={alwaysAllowed} />

      {cloud !== undefined ? (
        <details className="media-section">
          <summary>{TEXT.modelsCollapsed(downloadedCount)}</summary>
          {rows}
        </details>
      ) : (
        <section className="media-section" aria-label={TEXT.modelsHeading}>
          <h2>{TEXT.modelsHeading}</h2>
          <p className="detail">{TEXT.modelsText}</p>
          {rows}
        </section>
      )}

      <ErrorAlert text={images.error} />
      <ErrorAlert text={error} />
    </div>
  );
}

/** What to say when pictures are made slowly here and no hosted model is in use; nothing otherwise. */
function slowNote(images: ImageModels, hosted: boolean): string | undefined {
  const recommendation = images.recommendation;
  if (images.cloud !== undefined || (recommendation.practical && images.onGpu)) return undefined;
  const time = durationWords(recommendation.seconds);
  return recommendation.practical
    ? TEXT.processorNote(time, recommendation.model.name)
    : TEXT.slowNote(time, recommendation.model.name) + (hosted ? TEXT.slowCloud : TEXT.slowNoCloud) + TEXT.slowText;
}

/** Where pictures are made: this computer or the hosted models, and which hosted model. */
function PlaceSection({ images, options }: { images: ImageModels; options: HostedOption[] }) {
  const cloud = images.cloud;
  const chosen = images.chosen;
  return (
    <section className="media-section" aria-label={TEXT.where}>
      <h2>{TEXT.where}</h2>
      <div className="choice-list" role="radiogroup" aria-label={TEXT.where}>
        <label className={cloud === undefined ? "choice selected" : "choice"}>
          <input
            type="radio"
            name="image-place"
            checked={cloud === undefined}
            onChange={() => images.useCloud(undefined)}
          />
          <span className="choice-text">
            <strong>{TEXT.here}</strong>
            <span className="choice-hint">
              {images.isDownloaded(chosen)
                ? TEXT.hereReady(durationWords(images.estimate(chosen)), chosen.name)
                : TEXT.hereNeedsModel}
            </span>
          </span>
        </label>
        <label className={cloud !== undefined ? "choice selected" : "choice"}>
          <input
            type="radio"
            name="image-place"
            checked={cloud !== undefined}
            onChange={() => images.useCloud(options[0]!.id)}
          />
          <span className="choice-text">
            <strong>{TEXT.cloud}</strong>
            <span className="choice-hint">
              {TEXT.cloudHint}
              {options.length === 1 && ` · ${optionName(options[0]!)}`}
            </span>
          </span>
        </label>
      </div>
      {cloud !== undefined && options.length > 1 && (
        <label className="field">
          {TEXT.cloudModel}
          <select value={cloud.id} onChange={(event) => images.useCloud(event.target.value)}>
            {options.map((option) => (
              <option key={option.id} value={option.id}>
                {optionName(option)}
              </option>
            ))}
          </select>
        </label>
      )}
    </section>
  );
}

/** The usual shape and detail of a new picture. */
function ShapeSection({ images, alwaysAllowed }: { images: ImageModels; alwaysAllowed: boolean }) {
  const cloud = images.cloud;
  return (
    <section className="media-section" aria-label={TEXT.shapeHeading}>
      <h2>{TEXT.shapeHeading}</h2>
      <p className="detail">
        {TEXT.shapeText}
        {alwaysAllowed ? TEXT.alwaysAllowed : TEXT.asksFirst}
        {cloud !== undefined && TEXT.cloudLarge}
      </p>
      <div className="shape-row" role="group" aria-label={TEXT.shape}>
        <span className="shape-label">{TEXT.shape}</span>
        {SHAPES.map((shape) => (
          <button
            key={shape.value}
            type="button"
            className={images.shape === shape.value ? "shape-toggle pressed" : "shape-toggle"}
            aria-pressed={images.shape === shape.value}
            title={shape.value}
            onClick={() => images.setShape(shape.value)}
          >
            <ShapeBox ratio={ratioOf(shape.value) ?? 1} />
            {shape.label}
          </button>
        ))}
      </div>
      <label className="field">
        {cloud !== undefined ? TEXT.detailHere : TEXT.detail}
        <select value={images.size} onChange={(event) => images.setSize(event.target.value as ImageSize)}>
          {SIZES.map((size) => (
            <option key={size} value={size}>
              {TEXT.sizes[size]}
              {size === images.defaultSize && TEXT.recommendedSize}
            </option>
          ))}
        </select>
      </label>
    </section>
  );
}

// A box of the shape's proportions, at most 18 pixels on its long side.
function ShapeBox({ ratio }: { ratio: number }) {
  const long = 18;
  const width = ratio >= 1 ? long : Math.round(long * ratio);
  const height = ratio >= 1 ? Math.round(long / ratio) : long;
  return <span className="shape-box" aria-hidden="true" style={{ width, height }} />;
}

function ImageModelRow({ images, view, attempt }: { images: ImageModels; view: ImageModelView; attempt: Attempt }) {
  const [busy, run] = useBusyAction();
  const { model, installed, fits, download } = view;
  const recommendation = images.recommendation;
  const chosen = images.chosen === model;
  const here = images.cloud === undefined;
  const size = bytesText(images.totalBytes(model));

  const badges: string[] = [];
  if (recommendation.model === model && fits && recommendation.practical) badges.push(TEXT.recommended);
  if (installed) badges.push(chosen && here ? TEXT.inUse : TEXT.downloaded);
  if (model.personalUseOnly) badges.push(TEXT.personal);
  if (!fits) badges.push(TEXT.tooBig);

  return (
    <section className={fits ? "card media-row" : "card media-row unfit"} aria-label={model.name}>
      <div className="card-head">
        <div>
          <h3>
            {model.name} <span className="muted">{model.maker}</span>
          </h3>
          <ModelBadges badges={badges} warning={TEXT.tooBig} />
        </div>
        <div className="row-actions">
          <ModelActions
            name={model.name}
            installed={installed}
            download={download}
            busy={busy}
            run={run}
            size={size}
            removeQuestion={TEXT.removeQuestion(model.name)}
            onUse={
              chosen
                ? undefined
                : () => {
                    images.choose(model);
                    images.useCloud(undefined);
                  }
            }
            onRemove={() => attempt(() => images.remove(model))}
            onPause={() => attempt(() => images.pause(model))}
            onResume={() => attempt(() => images.download(model))}
            onCancel={() => attempt(() => images.cancel(model))}
            onDownload={async () => {
              images.choose(model);
              await attempt(() => images.download(model));
            }}
          />
        </div>
      </div>
      <p className="detail">{model.description}</p>
      {!fits && <p className="detail warning-text">{TEXT.tooBigText(model.memoryGB, gbText(images.budgetGB))}</p>}
      <p className="detail">
        {TEXT.figures(size, model.memoryGB, durationWords(images.estimate(model)))}
        {!images.measured(model) && TEXT.estimate}
        {` · ${model.license}`}
      </p>
      <DownloadLine download={download} />
    </section>
  );
}
