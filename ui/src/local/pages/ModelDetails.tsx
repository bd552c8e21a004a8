// The detail of one model version, as Explore and Library show it: what it can do, the actions its
// state allows, its image add-on, how it runs here, its facts, and this computer's hardware.

import type { ReactNode } from "react";
import { ONE_AT_A_TIME } from "../../chat";
import { bytesText, roundedDurationText } from "../../lib/format";
import { askConfirm, showAlert } from "../../components/dialogs";
import { useBusyAction } from "../../components/useBusyAction";
import { CAPABILITIES, contextText, fitsValue, paramsText, PLACE, sizeText, wordsText } from "./modelPages";
import { backendLabel } from "../engine";
import { gbAmountText, gbText, memoryNeededGB, modelSizeText, tokPerSecText, unsuitableReason } from "../fit/fit";
import { downloadStatusText } from "../formats";
import { visionId, type ModelDownload, type ModelView } from "../library";
import type { ModelManager } from "../manager";
import { modelStatusSummary } from "../modelStatus";
import { ProgressBar } from "./ProgressBar";
import type { CatalogModel, ModelCapability } from "../fit/catalog";
import "./modelPages.css";

export const DETAIL_TEXTS = {
  eject: "Eject",
  load: "Load",
  remove: "Delete",
  keep: "Keep",
  extension: "Downloaded by the VS Code extension",
  mainApp: "Shared with the main app",
  pause: "Pause",
  cancel: "Cancel",
  resume: "Resume",
  retry: "Retry",
  download: "Download",
  loaded: "Loaded",
  cancelDownload: "Cancel download",
  keepDownloading: "Keep downloading",
  confirmDelete: (name: string, size: string) =>
    `Delete ${name} (${size}) from this computer? You can download it again later.`,
  confirmCancel: (name: string) => `Cancel the download of ${name}? What has downloaded so far is deleted.`,
  addOn: "Image add-on",
  addOnLine: (size: string) => `${size} · lets this model read images you attach`,
  downloaded: "Downloaded",
  turnOnImages: "Turn on images",
  deleteAddOn: "Delete add-on",
  confirmDeleteAddOn: (name: string) =>
    `Delete ${name}'s image add-on? The model can't read images until it's downloaded again.`,
  confirmCancelAddOn: "Cancel the image add-on download? What has downloaded so far is deleted.",
  downloadAddOn: (size: string) => `Download add-on · ${size}`,
  addOnElsewhere: "Or attach an image in a chat and choose Download there.",
  onThisComputer: "On this computer",
  firstWords: "First words",
  writingSpeed: "Writing speed",
  memoryNeeded: "Memory needed",
  fits: "Fits?",
  details: "Details",
  contextWindow: "Context window (how much it can keep in mind at once)",
  parameters: "Parameters",
  downloadSize: "Download",
  architecture: "Architecture",
  licence: "Licence",
  engine: "Engine",
} as const;

export interface ModelDetailsProps {
  manager: ModelManager;
  view: ModelView;
  /** The version's files are known, so its sizes are real rather than estimates. */
  exact: boolean;
}

export function ModelDetails({ manager, view, exact }: ModelDetailsProps) {
  const model = view.model;
  return (
    <div className="model-details">
      {model.summary !== undefined && <p className="detail">{model.summary}</p>}
      <CapabilityTags capabilities={model.capabilities} />
      <Actions manager={manager} view={view} exact={exact} />
      <ImageAddOn manager={manager} view={view} />
      <HereFacts manager={manager} view={view} exact={exact} />
      <Facts manager={manager} view={view} exact={exact} />
      <HardwareLine manager={manager} />
    </div>
  );
}

export function CapabilityTags({ capabilities }: { capabilities: readonly ModelCapability[] | undefined }) {
  if (!capabilities || capabilities.length === 0) return null;
  return (
    <span className="capability-tags">
      {capabilities.map((capability) => (
        <span key={capability} className="badge" title={CAPABILITIES[capability].hint}>
          {CAPABILITIES[capability].label}
        </span>
      ))}
    </span>
  );
}

function Button({ label, onClick, disabled }: { label: string; onClick: () => void; disabled?: boolean }) {
  return (
    <button type="button" className="small-btn" onClick={onClick} disabled={disabled}>
      {label}
    </button>
  );
}

function downloadBar(download: ModelDownload): ReactNode {
  if (download.state === "failed") {
    return (
      <p className="error-text" role="alert">
        {downloadStatusText(download)}
      </p>
    );
  }
  const pct = download.totalBytes ? (download.receivedBytes / download.totalBytes) * 100 : 0;
  return <ProgressBar pct={pct} label={downloadStatusText(download)} />;
}

/** Makes a button's click run the action, with every button of the group held busy meanwhile. */
type Act = (action: () => Promise<unknown>) => () => void;

interface ButtonsProps {
  manager: ModelManager;
  view: ModelView;
  busy: boolean;
  act: Act;
}

// Loading, ejecting or reloading a model that a chat is answering on would cut that answer off.
function refusedWhileAnswering(manager: ModelManager, id: string): boolean {
  if (!manager.busyModel(id)) return false;
  void showAlert(ONE_AT_A_TIME);
  return true;
}

function Actions({ manager, view, exact }: ModelDetailsProps) {
  const [busy, run] = useBusyAction();
  const id = view.model.id;
  const state = manager.stateOf(id);
  const loaded = state.status === "ready";
  const loading = state.status === "installing-engine" || state.status === "starting";
  const download = view.download;
  const summary = modelStatusSummary(manager, id);
  const act: Act = (action) => () => run(action);
  const props = { manager, view, busy, act };

  return (
    <div className="model-actions">
      <div className="row">
        {view.installed && loaded ? (
          <Button
            label={DETAIL_TEXTS.eject}
            disabled={busy}
            onClick={act(async () => {
              if (!refusedWhileAnswering(manager, id)) await manager.eject(id);
            })}
          />
        ) : view.installed ? (
          <InstalledButtons {...props} loading={loading} loadingText={summary.short} />
        ) : download ? (
          <DownloadButtons {...props} download={download} />
        ) : (
          <Button
            label={exact ? `${DETAIL_TEXTS.download} · ${modelSizeText(view.model)}` : DETAIL_TEXTS.download}
            disabled={busy || !exact || view.assessment?.status === "incompatible"}
            onClick={act(() => manager.download(view.model))}
          />
        )}
        {loaded && <span className="badge accent">{DETAIL_TEXTS.loaded}</span>}
      </div>
      {download && downloadBar(download)}
      {loading && <ProgressBar pct={summary.pct ?? 0} label={summary.short} />}
      {state.status === "error" && (
        <p className="error-text" role="alert">
          {state.error}
        </p>
      )}
      <ActionFailure manager={manager} id={id} />
    </div>
  );
}

/** The failure of the user's last removal, pause or cancel of this model or its add-on. */
function ActionFailure({ manager, id }: { manager: ModelManager; id: string }) {
  const failure = manager.failures.get(id);
  if (failure === undefined) return null;
  return (
    <p className="error-text" role="alert">
      {failure}
    </p>
  );
}

/** The buttons of a downloaded model that is not loaded: load it, or delete it when the app owns it. */
function InstalledButtons({
  manager,
  view,
  busy,
  act,
  loading,
  loadingText,
}: ButtonsProps & { loading: boolean; loadingText: string }) {
  const model = view.model;
  const reason = unsuitableReason(model);
  const remove = act(async () => {
    const ok = await askConfirm(
      DETAIL_TEXTS.confirmDelete(model.name, modelSizeText(model)),
      DETAIL_TEXTS.remove,
      DETAIL_TEXTS.keep,
    );
    if (ok) await manager.remove(model.id);
  });
  return (
    <>
      {reason !== undefined ? (
        <span className="muted">{reason}</span>
      ) : (
        <Button
          label={loading ? loadingText : DETAIL_TEXTS.load}
          disabled={busy || loading || manager.busy}
          onClick={act(async () => {
            if (!refusedWhileAnswering(manager, model.id)) await manager.startChat(model);
          })}
        />
      )}
      {view.source === "app" && <Button label={DETAIL_TEXTS.remove} disabled={busy} onClick={remove} />}
      {view.source === "extension" && <span className="muted">{DETAIL_TEXTS.extension}</span>}
      {view.source === "mainApp" && <span className="muted">{DETAIL_TEXTS.mainApp}</span>}
    </>
  );
}

/** The buttons of a model's download: pause a running one, resume or retry a stopped one, or cancel. */
function DownloadButtons({ manager, view, busy, act, download }: ButtonsProps & { download: ModelDownload }) {
  const model = view.model;
  const running = download.state === "downloading" || download.state === "verifying";
  const cancel = act(async () => {
    const ok = await askConfirm(
      DETAIL_TEXTS.confirmCancel(model.name),
      DETAIL_TEXTS.cancelDownload,
      DETAIL_TEXTS.keepDownloading,
    );
    if (ok) await manager.cancel(model.id);
  });
  return (
    <>
      {running ? (
        <Button label={DETAIL_TEXTS.pause} disabled={busy} onClick={act(() => manager.pause(model.id))} />
      ) : (
        <Button
          label={download.state === "failed" ? DETAIL_TEXTS.retry : DETAIL_TEXTS.resume}
          disabled={busy}
          onClick={act(() => manager.download(model))}
        />
      )}
      <Button label={DETAIL_TEXTS.cancel} disabled={busy} onClick={cancel} />
    </>
  );
}

function ImageAddOn({ manager, view }: { manager: ModelManager; view: ModelView }) {
  const [busy, run] = useBusyAction();
  const model = view.model;
  const addOn = model.vision;
  const download = manager.visionDownload(model);
  if (!addOn || (!view.installed && !download)) return null;
  const size = bytesText(addOn.sizeBytes);
  const act: Act = (action) => () => run(action);
  const props = { manager, view, busy, act };
  return (
    <section className="model-addon" aria-label={DETAIL_TEXTS.addOn}>
      <h3>{DETAIL_TEXTS.addOn}</h3>
      <p className="detail">{DETAIL_TEXTS.addOnLine(size)}</p>
      {manager.hasVisionAddOn(model) ? (
        <AddOnHeld {...props} />
      ) : download ? (
        <AddOnDownload {...props} download={download} />
      ) : (
        <>
          <Button
            label={DETAIL_TEXTS.downloadAddOn(size)}
            disabled={busy}
            onClick={act(() => manager.downloadVision(model))}
          />
          <p className="muted">{DETAIL_TEXTS.addOnElsewhere}</p>
        </>
      )}
      <ActionFailure manager={manager} id={visionId(model.id)} />
    </section>
  );
}

/** A downloaded add-on: turn images on for the loaded model, or delete the add-on. */
function AddOnHeld({ manager, view, busy, act }: ButtonsProps) {
  const model = view.model;
  const state = manager.stateOf(model.id);
  return (
    <div className="row">
      <span className="badge">{DETAIL_TEXTS.downloaded}</span>
      {state.status === "ready" && !state.vision && (
        <Button
          label={DETAIL_TEXTS.turnOnImages}
          disabled={busy}
          onClick={act(async () => {
            if (manager.busyModel(model.id)) void showAlert(ONE_AT_A_TIME);
            else await manager.restartWithVision(model);
          })}
        />
      )}
      <Button
        label={DETAIL_TEXTS.deleteAddOn}
        disabled={busy}
        onClick={act(async () => {
          const ok = await askConfirm(
            DETAIL_TEXTS.confirmDeleteAddOn(model.name),
            DETAIL_TEXTS.remove,
            DETAIL_TEXTS.keep,
          );
          if (ok) await manager.removeVision(model);
        })}
      />
    </div>
  );
}

function AddOnDownload({ manager, view, busy, act, download }: ButtonsProps & { download: ModelDownload }) {
  const model = view.model;
  const addOnId = visionId(model.id);
  const running = download.state === "downloading" || download.state === "verifying";
  return (
    <>
      <div className="row">
        {running ? (
          <Button label={DETAIL_TEXTS.pause} disabled={busy} onClick={act(() => manager.pause(addOnId))} />
        ) : (
          <Button
            label={download.state === "failed" ? DETAIL_TEXTS.retry : DETAIL_TEXTS.resume}
            disabled={busy}
            onClick={act(() => manager.downloadVision(model))}
          />
        )}
        <Button
          label={DETAIL_TEXTS.cancel}
          disabled={busy}
          onClick={act(async () => {
            const ok = await askConfirm(
              DETAIL_TEXTS.confirmCancelAddOn,
              DETAIL_TEXTS.cancelDownload,
              DETAIL_TEXTS.keepDownloading,
            );
            if (ok) await manager.cancel(addOnId);
          })}
        />
      </div>
      {downloadBar(download)}
    </>
  );
}

function Fact({ label, value, note }: { label: string; value: string; note?: string | undefined }) {
  return (
    <div className="fact">
      <dt>{label}</dt>
      <dd>
        {value}
        {note !== undefined && note !== "" && <span className="fact-note">{note}</span>}
      </dd>
    </div>
  );
}

function HereFacts({ manager, view, exact }: ModelDetailsProps) {
  const model = view.model;
  const assessment = view.assessment;
  const estimate = assessment?.measured ? "measured" : "estimate";
  const fits = assessment !== undefined && assessment.status !== "incompatible";
  let memory = "—";
  let memoryNote: string | undefined;
  if (assessment) {
    const need = fits
      ? memoryNeededGB(model, manager.contextFor(model), manager.hasVisionAddOn(model))
      : assessment.requiredGB;
    memory = `${exact ? "" : "~"}${gbAmountText(need)}`;
    memoryNote = `${fits ? "" : "at least · "}${PLACE} gives models about ${gbAmountText(manager.memoryForModelsGB)}`;
  }
  return (
    <section className="model-facts" aria-label={DETAIL_TEXTS.onThisComputer}>
      <h3>{DETAIL_TEXTS.onThisComputer}</h3>
      <dl>
        <Fact
          label={DETAIL_TEXTS.firstWords}
          value={assessment ? `about ${roundedDurationText(assessment.firstWordsSec)}` : "—"}
          note={`for a typical message · ${estimate}`}
        />
        <Fact
          label={DETAIL_TEXTS.writingSpeed}
          value={assessment ? `about ${tokPerSecText(assessment.estTokPerSec)} tokens/s` : "—"}
          note={estimate}
        />
        <Fact label={DETAIL_TEXTS.memoryNeeded} value={memory} note={memoryNote} />
        <Fact
          label={DETAIL_TEXTS.fits}
          value={fitsValue(assessment)}
          note={assessment?.status !== "recommended" ? assessment?.reason : undefined}
        />
      </dl>
    </section>
  );
}

function downloadNote(model: CatalogModel): string {
  const quant = model.quant ?? "";
  if (model.format === "mlx") return `${quant} · MLX (Apple Silicon)`;
  const files = model.files.length > 1 ? ` · ${model.files.length} files` : "";
  return `${quant} · GGUF${files}`;
}

function Facts({ manager, view, exact }: ModelDetailsProps) {
  const model = view.model;
  const fits = view.assessment !== undefined && view.assessment.status !== "incompatible";
  const context = manager.contextFor(model);
  const contextValue =
    model.contextMax !== undefined
      ? `Up to ${contextText(model.contextMax)} tokens · about ${wordsText(model.contextMax)} words`
      : "—";
  const contextNote = fits
    ? `On this computer it gets ${contextText(context)} tokens (about ${wordsText(context)} words): the most that fits comfortably in memory, up to 32K.`
    : "This version doesn't fit this computer, so it doesn't run here.";
  const moe = model.activeParamsB < 0.6 * model.totalParamsB;
  return (
    <section className="model-facts" aria-label={DETAIL_TEXTS.details}>
      <h3>{DETAIL_TEXTS.details}</h3>
      <dl>
        <Fact label={DETAIL_TEXTS.contextWindow} value={contextValue} note={contextNote} />
        <Fact
          label={DETAIL_TEXTS.parameters}
          value={`${paramsText(model.totalParamsB)}B`}
          note={moe ? `about ${paramsText(model.activeParamsB)}B used per word (MoE)` : "all used per word"}
        />
        <Fact label={DETAIL_TEXTS.downloadSize} value={sizeText(model, exact)} note={downloadNote(model)} />
        {(model.architecture ?? model.family) !== undefined && (
          <Fact label={DETAIL_TEXTS.architecture} value={(model.architecture ?? model.family)!} />
        )}
        {model.license !== undefined && (
          <Fact
            label={DETAIL_TEXTS.licence}
            value={model.license}
            note={model.commercialUse === false ? "non-commercial" : "commercial use allowed"}
          />
        )}
        {manager.backend !== undefined && (
          <Fact label={DETAIL_TEXTS.engine} value={backendLabel(manager.backend)} note="llama.cpp" />
        )}
      </dl>
    </section>
  );
}

function HardwareLine({ manager }: { manager: ModelManager }) {
  const profile = manager.profile;
  if (!profile) return null;
  const parts = [
    profile.cpu.model,
    `${gbText(profile.memory.totalGB)} GB RAM`,
    profile.gpus.length > 0 ? profile.gpus.map((gpu) => gpu.name).join(", ") : "No GPU",
  ];
  if (profile.freeDiskGB !== null) parts.push(`${gbText(profile.freeDiskGB)} GB free`);
  return <p className="muted hardware-line">{parts.join(" · ")}</p>;
}
