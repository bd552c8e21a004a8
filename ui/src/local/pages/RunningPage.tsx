// The Running page: the models loaded on this computer, how each runs, a way to eject one, and
// what this computer has to run them.

import { ONE_AT_A_TIME } from "../../chat";
import { showAlert } from "../../components/dialogs";
import { useService } from "../../lib/useService";
import { backendLabel } from "../engine";
import { gbText } from "../fit/fit";
import type { ModelManager } from "../manager";
import { modelStatusSummary } from "../modelStatus";
import { ProgressBar } from "./ProgressBar";
import "./runningPage.css";

export const RUNNING_TEXTS = {
  title: "Running",
  lead: "The models answering your chats, and how they run on this computer. Several run at once while memory allows.",
  empty: "No model is loaded.",
  library: "Load one from your library",
  loaded: "Loaded",
  eject: "Eject",
  checking: "Checking this computer's hardware…",
  mlx: "MLX (Apple Silicon GPU)",
} as const;

export interface RunningPageProps {
  manager: ModelManager;
  onLibrary: () => void;
}

export function RunningPage({ manager, onLibrary }: RunningPageProps) {
  useService(manager);
  const ids = manager.loadedIds;
  return (
    <div className="page">
      <h1>{RUNNING_TEXTS.title}</h1>
      <p className="lead">{RUNNING_TEXTS.lead}</p>
      {ids.length === 0 ? (
        <section className="card empty-card">
          <p>{RUNNING_TEXTS.empty}</p>
          <button type="button" className="small-btn" onClick={onLibrary}>
            {RUNNING_TEXTS.library}
          </button>
        </section>
      ) : (
        ids.map((id) => <RunningCard key={id} manager={manager} modelId={id} />)
      )}
      <HardwareStrip manager={manager} />
    </div>
  );
}

function RunningCard({ manager, modelId }: { manager: ModelManager; modelId: string }) {
  const model = manager.known.get(modelId);
  const name = model?.name ?? modelId;
  const state = manager.stateOf(modelId);
  const summary = modelStatusSummary(manager, modelId);
  const engine = model?.format === "mlx" ? RUNNING_TEXTS.mlx : manager.backend ? backendLabel(manager.backend) : "…";
  const context = state.status === "ready" ? ` · context ${Math.round(state.contextSize / 1024)}K tokens` : "";

  const eject = () => {
    // One chat at a time answers on a model: ejecting it would cut that answer off.
    if (manager.busyModel(modelId)) void showAlert(ONE_AT_A_TIME);
    else void manager.eject(modelId);
  };

  return (
    <section className="card running-card" aria-label={name}>
      <div className="card-head">
        <h2>{name}</h2>
        {state.status === "ready" ? (
          <span className="badge accent">{RUNNING_TEXTS.loaded}</span>
        ) : (
          <span className={summary.kind === "error" ? "badge error-text" : "badge"}>{summary.short}</span>
        )}
      </div>
      {summary.pct !== undefined && <ProgressBar pct={summary.pct} />}
      {summary.error !== undefined && (
        <p className="error-text" role="alert">
          {summary.error}
        </p>
      )}
      <p className="detail">
        Runs on {engine}
        {context}
      </p>
      {state.status === "ready" && (
        <div className="row">
          <button type="button" className="small-btn ghost" onClick={eject}>
            {RUNNING_TEXTS.eject}
          </button>
        </div>
      )}
    </section>
  );
}

function HardwareStrip({ manager }: { manager: ModelManager }) {
  const profile = manager.profile;
  if (!profile) {
    if (manager.error !== undefined) return null;
    return (
      <p className="muted" role="status">
        <span className="spinner" aria-hidden="true" /> {RUNNING_TEXTS.checking}
      </p>
    );
  }
  const memoryType = profile.memory.type ? ` (${profile.memory.type})` : "";
  const gpus = profile.gpus.length > 0 ? profile.gpus.map((gpu) => gpu.name).join(", ") : "No GPU found";
  const runsOn = manager.backend ? ` · runs on ${backendLabel(manager.backend)}` : "";
  return (
    <section className="card hardware-strip" aria-label="This computer">
      <p className="detail">{profile.cpu.model}</p>
      <p className="detail">
        {gbText(profile.memory.totalGB)} GB RAM{memoryType}
      </p>
      <p className="detail">
        {gpus}
        {runsOn}
      </p>
      {profile.freeDiskGB !== null && <p className="detail">{gbText(profile.freeDiskGB)} GB free</p>}
    </section>
  );
}
