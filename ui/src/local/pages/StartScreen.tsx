// What an empty chat shows: a greeting once a model can answer; the engine being set up or the
// model loading; a failed start with a way to try again; the models recommended for this computer;
// or, for a chat over the knowledge base, questions to start with.

import type { ReactNode } from "react";
import { errorText } from "../../lib/errors";
import { useService } from "../../lib/useService";
import { modelSizeText, recommendBadge, runsWell, speedSummary } from "../fit/fit";
import { downloadStatusText } from "../formats";
import type { ModelView } from "../library";
import type { ModelManager } from "../manager";
import { modelStatusSummary } from "../modelStatus";
import { ProgressBar } from "./ProgressBar";
import { starterQuestions, type KnowledgeDataset } from "./starterQuestions";
import "./startScreen.css";

export const START_TEXTS = {
  heading: "What are we working on?",
  knowledgeLead: "Answers come from it, with the pages and passages they used. ",
  installing: "Setting up the engine",
  installingText: "First start only: downloading the llama.cpp engine (about 20 MB).",
  loadingText: "Reading the model into memory. Large models take up to a minute.",
  tryAgain: "Try again",
  download: "Download a model to start",
  recommended: "Recommended for this computer:",
  slow: "Models run slowly on this computer. For quicker, more accurate answers, pick a cloud model in the message box.",
  seeAll: "See all models",
  choose: "Choose a model",
  chooseText: "Pick a model that fits this computer.",
  checking: "Checking this computer's hardware…",
  explore: "Explore models",
} as const;

export interface KnowledgeStart {
  title: string;
  datasets: KnowledgeDataset[];
  onAsk: (question: string) => void;
}

export interface StartScreenProps {
  manager: ModelManager;
  onExplore: () => void;
  knowledge?: KnowledgeStart | undefined;
  /** The name of the cloud model the chat uses. */
  cloudModel?: string | undefined;
  /** The user's name. */
  name?: string | undefined;
  now?: Date | undefined;
}

export function greeting(now: Date, name?: string): string {
  const minutes = now.getHours() * 60 + now.getMinutes();
  const part =
    minutes >= 5 * 60 && minutes < 12 * 60
      ? "Good morning"
      : minutes >= 12 * 60 && minutes < 17 * 60
        ? "Good afternoon"
        : "Good evening";
  const first = name?.trim().split(/\s+/)[0];
  return first ? `${part}, ${first}` : part;
}

export function StartScreen({ manager, onExplore, knowledge, cloudModel, name, now }: StartScreenProps) {
  useService(manager);
  const summary = modelStatusSummary(manager);
  const hello = greeting(now ?? new Date(), name);
  const answering = cloudModel ?? (summary.kind === "ready" ? summary.modelName : undefined);
  const toLoad = answering === undefined ? manager.modelToLoad : undefined;
  const greeted = (extra?: ReactNode) => (
    <div className="start-screen">
      <p className="greeting">{hello}</p>
      <h1>{START_TEXTS.heading}</h1>
      {extra}
    </div>
  );

  if (knowledge && (answering !== undefined || toLoad !== undefined)) {
    return <KnowledgeStartView knowledge={knowledge} answering={answering} toLoad={toLoad} />;
  }
  if (cloudModel !== undefined) {
    return greeted(
      <p className="lead">{cloudModel} answers with your own account: your messages go to that service.</p>,
    );
  }
  if (summary.kind === "ready") return greeted();
  if (summary.kind === "installing" || summary.kind === "loading") {
    const installing = summary.kind === "installing";
    return (
      <div className="start-screen">
        <h1>{installing ? START_TEXTS.installing : `Loading ${summary.modelName}`}</h1>
        <p className="lead">{installing ? START_TEXTS.installingText : START_TEXTS.loadingText}</p>
        <ProgressBar pct={summary.pct ?? 0} label={summary.short} />
      </div>
    );
  }
  if (toLoad) {
    return greeted(summary.kind === "error" && <StartFailed manager={manager} view={toLoad} error={summary.error} />);
  }
  const best = manager.bestForThisComputer;
  if (best) return <Recommendations manager={manager} best={best} onExplore={onExplore} />;
  return (
    <div className="start-screen">
      <h1>{START_TEXTS.choose}</h1>
      <p className="lead">{manager.profile ? START_TEXTS.chooseText : START_TEXTS.checking}</p>
      <button type="button" className="small-btn" onClick={onExplore}>
        {START_TEXTS.explore}
      </button>
    </div>
  );
}

interface KnowledgeStartViewProps {
  knowledge: KnowledgeStart;
  /** The model that answers now, if one does. */
  answering: string | undefined;
  /** The model that loads on the first question, when none answers yet. */
  toLoad: ModelView | undefined;
}

function KnowledgeStartView({ knowledge, answering, toLoad }: KnowledgeStartViewProps) {
  return (
    <div className="start-screen">
      <h1>Chat with {knowledge.title}</h1>
      <p className="lead">
        {START_TEXTS.knowledgeLead}
        {answering !== undefined ? `${answering} answers.` : `${toLoad!.model.name} loads when you ask.`}
      </p>
      <div className="starter-questions">
        {starterQuestions(knowledge.datasets).map((question) => (
          <button key={question} type="button" className="small-btn ghost" onClick={() => knowledge.onAsk(question)}>
            {question}
          </button>
        ))}
      </div>
    </div>
  );
}

function StartFailed({ manager, view, error }: { manager: ModelManager; view: ModelView; error: unknown }) {
  return (
    <div className="notice error" role="alert">
      <p>{errorText(error, `${view.model.name} didn't start`)}</p>
      <button
        type="button"
        className="small-btn"
        disabled={manager.busy}
        onClick={() => void manager.startChat(view.model)}
      >
        {START_TEXTS.tryAgain}
      </button>
    </div>
  );
}

function Recommendations({
  manager,
  best,
  onExplore,
}: {
  manager: ModelManager;
  best: ModelView;
  onExplore: () => void;
}) {
  const fastest = manager.fastestForThisComputer;
  return (
    <div className="start-screen">
      <h1>{START_TEXTS.download}</h1>
      <p className="lead">{START_TEXTS.recommended}</p>
      <RecommendationRow manager={manager} view={best} best fastest={best.assessment?.fastest === true} />
      {fastest && <RecommendationRow manager={manager} view={fastest} best={false} fastest />}
      {best.assessment && !runsWell(best.assessment) && <p className="muted">{START_TEXTS.slow}</p>}
      <button type="button" className="small-btn ghost" onClick={onExplore}>
        {START_TEXTS.seeAll}
      </button>
    </div>
  );
}

interface RowProps {
  manager: ModelManager;
  view: ModelView;
  best: boolean;
  fastest: boolean;
}

function RecommendationRow({ manager, view, best, fastest }: RowProps) {
  const badge = recommendBadge(best, fastest);
  const { model, assessment, download } = view;
  const here = assessment ? ` · here: ${speedSummary(assessment)}` : "";
  const total = download?.totalBytes;
  const pct = download && total ? Math.floor((download.receivedBytes / total) * 100) : 0;
  return (
    <section className={best ? "card recommendation highlighted" : "card recommendation"} aria-label={model.name}>
      {badge && (
        <span className="badge accent" title={badge.title}>
          {badge.label}
        </span>
      )}
      <h2>{model.name}</h2>
      <p className="detail">
        {modelSizeText(model)} download{here}
      </p>
      {model.summary !== undefined && <p className="detail">{model.summary}</p>}
      {download && download.state !== "failed" && <ProgressBar pct={pct} label={downloadStatusText(download)} />}
      {download?.state === "failed" && (
        <p className="error-text" role="alert">
          {downloadStatusText(download)}
        </p>
      )}
      {(download === undefined || download.state === "paused") && (
        <button
          type="button"
          className={best && download === undefined ? "small-btn" : "small-btn ghost"}
          onClick={() => void manager.download(model)}
        >
          {download === undefined ? "Download" : "Resume"}
        </button>
      )}
    </section>
  );
}
