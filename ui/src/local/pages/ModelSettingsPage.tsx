// The Model settings page: the context window of the loaded model, thinking, temperature and the
// longest answer, each explained with what it means on this computer. Every value is read and
// written through the model manager.

import {
  ANSWER_LENGTH_HINT,
  ONE_AT_A_TIME,
  answerLengthChoices,
  answerLengthLabel,
  automaticChoiceTokens,
  canThink,
  temperatureHint,
  thinkingHint,
} from "../../chat";
import { showAlert } from "../../components/dialogs";
import { useService } from "../../lib/useService";
import type { CatalogModel } from "../fit/catalog";
import { gbAmountText, type ContextChoice } from "../fit/fit";
import type { ModelManager } from "../manager";

export const SETTINGS_TEXTS = {
  title: "Model settings",
  lead: "These apply to whichever model on this computer is loaded.",
  context: "Context window",
  contextText:
    "How much the model keeps in mind at once: the chat so far, attached files and web pages. A larger window remembers longer chats but needs more memory, and long chats answer more slowly.",
  noModel: "Load a model to choose its context window. Each model keeps its own size, and starts at Automatic.",
  tight: "This size leaves little memory free, so the model may run slowly.",
  fits: "Fits comfortably on this computer.",
  reload: "Reload model",
  thinking: "Thinking",
  thinkingText:
    "Models that can think work a problem through before they answer: far fewer mistakes in arithmetic, units and reasoning, but each answer takes longer. Think in the message box turns it on for a message.",
  thinkAuto: "Automatic · think when this computer is fast enough (recommended)",
  thinkOff: "Don't think · fastest answers",
  temperature: "Temperature",
  temperatureText:
    "How varied the wording is. Automatic is low when the model answers at once, and its makers' value while it thinks. Lower gives more predictable answers; higher, more varied ones.",
  automaticTemperature: "Back to Automatic",
  length: "Answer length",
  lengthText:
    "The longest answer the model may write in one reply, for this computer's models and cloud models. Answers end on their own when they are complete; this only stops ones that run on. Higher allows long documents and detailed explanations, but on a slow computer they take longer to finish. When an answer is cut short, Continue under it picks up where it stopped.",
} as const;

const AUTOMATIC_TEMPERATURE = 0.2;

/** A token count as the page shows it: 8192 reads "8K". */
function tokensK(tokens: number): string {
  return `${Math.round(tokens / 1024)}K`;
}

function optionLabel(choice: ContextChoice): string {
  const fit =
    choice.fit === "tight" ? " · tight, may be slow" : choice.fit === "no" ? " · more than this computer has" : "";
  return `${tokensK(choice.size)} tokens · about ${gbAmountText(choice.needGB)}${fit}`;
}

export function ModelSettingsPage({ manager }: { manager: ModelManager }) {
  useService(manager);
  const ready = manager.chat.status === "ready";
  const model = ready ? manager.chatModel : undefined;
  const provider = model ? manager.chatProvider(model.id) : undefined;
  const measured = model ? manager.profile?.benchmarks?.[model.id]?.tokPerSec : undefined;
  const speed = provider?.writeTokPerSec ?? (measured !== undefined && measured > 0 ? measured : undefined);
  const part = { manager, model, speed };

  return (
    <div className="page model-settings">
      <h1>{SETTINGS_TEXTS.title}</h1>
      <p className="lead">{SETTINGS_TEXTS.lead}</p>

      <section className="card" aria-label={SETTINGS_TEXTS.context}>
        <h2>{SETTINGS_TEXTS.context}</h2>
        <p className="detail">{SETTINGS_TEXTS.contextText}</p>
        {model ? (
          <ContextChoiceField manager={manager} model={model} />
        ) : (
          <p className="muted">{SETTINGS_TEXTS.noModel}</p>
        )}
      </section>

      <ThinkingSection {...part} />
      <TemperatureSection {...part} />
      <LengthSection {...part} context={ready ? manager.chatContext : undefined} />
    </div>
  );
}

interface SectionProps {
  manager: ModelManager;
  /** The loaded model, if one is. */
  model: CatalogModel | undefined;
  /** How fast the loaded model writes, in tokens a second, when known. */
  speed: number | undefined;
}

function ThinkingSection({ manager, model, speed }: SectionProps) {
  return (
    <section className="card" aria-label={SETTINGS_TEXTS.thinking}>
      <h2>{SETTINGS_TEXTS.thinking}</h2>
      <p className="detail">{SETTINGS_TEXTS.thinkingText}</p>
      <label className="field">
        <span>When Think is off</span>
        <select
          value={manager.settings.thinking}
          onChange={(event) => manager.setSetting("thinking", event.target.value === "off" ? "off" : "auto")}
        >
          <option value="auto">{SETTINGS_TEXTS.thinkAuto}</option>
          <option value="off">{SETTINGS_TEXTS.thinkOff}</option>
        </select>
      </label>
      <p className="muted">{thinkingHint(model?.name ?? "", model ? canThink(model) : true, speed)}</p>
    </section>
  );
}

function TemperatureSection({ manager, model }: SectionProps) {
  const temperature = manager.settings.temperature;
  const sliderValue = temperature === "model" ? AUTOMATIC_TEMPERATURE : temperature;
  return (
    <section className="card" aria-label={SETTINGS_TEXTS.temperature}>
      <h2>{SETTINGS_TEXTS.temperature}</h2>
      <p className="detail">{SETTINGS_TEXTS.temperatureText}</p>
      <div className="row">
        <input
          type="range"
          aria-label={SETTINGS_TEXTS.temperature}
          min={0}
          max={1.5}
          step={0.05}
          value={sliderValue}
          aria-valuetext={`${sliderValue.toFixed(2)}${temperature === "model" ? ", automatic" : ""}`}
          onChange={(event) => manager.setSetting("temperature", Number(event.target.value))}
        />
        <span>{sliderValue.toFixed(2)}</span>
        {temperature !== "model" && (
          <button type="button" className="small-btn ghost" onClick={() => manager.setSetting("temperature", "model")}>
            {SETTINGS_TEXTS.automaticTemperature}
          </button>
        )}
      </div>
      <p className="muted">{temperatureHint(temperature, model ?? {}, model?.name ?? "the model")}</p>
    </section>
  );
}

/** `context` is the loaded model's context window, which bounds the automatic length. */
function LengthSection({ manager, model, speed, context }: SectionProps & { context: number | undefined }) {
  const settings = manager.settings;
  const automaticLength = automaticChoiceTokens(context, speed);
  return (
    <section className="card" aria-label={SETTINGS_TEXTS.length}>
      <h2>{SETTINGS_TEXTS.length}</h2>
      <p className="detail">{SETTINGS_TEXTS.lengthText}</p>
      <label className="field">
        <span>Length</span>
        <select
          value={String(settings.answerLength)}
          onChange={(event) =>
            manager.setSetting("answerLength", event.target.value === "auto" ? "auto" : Number(event.target.value))
          }
        >
          {answerLengthChoices(settings.answerLength).map((choice) =>
            choice === "auto" ? (
              <option key="auto" value="auto">
                Automatic · {tokensK(automaticLength)}
                {model ? " for this model" : ""} (recommended)
              </option>
            ) : (
              <option key={choice} value={String(choice)}>
                {[1024, 2048, 4096, 8192, 16384].includes(choice)
                  ? `${tokensK(choice)} tokens · ${answerLengthLabel(choice, speed)}`
                  : `${tokensK(choice)} tokens`}
              </option>
            ),
          )}
        </select>
      </label>
      <p className="muted">{ANSWER_LENGTH_HINT}</p>
    </section>
  );
}

function ContextChoiceField({ manager, model }: { manager: ModelManager; model: CatalogModel }) {
  const setting = manager.contextSetting(model.id);
  const options = manager.contextOptionsFor(model);
  const automatic = manager.contextFor(model, "auto");
  const willLoad = manager.contextFor(model);
  const loaded = manager.chatContext;
  const current = setting === "auto" ? undefined : options.find((option) => option.size === setting);

  let hint: string;
  if (setting === "auto") {
    const most = model.contextMax !== undefined ? ` (at most ${tokensK(model.contextMax)} for this model)` : "";
    hint = `Automatic picks the largest window that fits comfortably on this computer, up to 32K${most}.`;
  } else if (willLoad !== setting) {
    hint = `No longer fits this computer, so it loads with ${tokensK(willLoad)} instead.`;
  } else if (current?.fit === "tight") {
    hint = SETTINGS_TEXTS.tight;
  } else {
    hint = SETTINGS_TEXTS.fits;
  }

  const reload = () => {
    if (manager.busyModel(model.id)) void showAlert(ONE_AT_A_TIME);
    else void manager.reloadChat();
  };

  return (
    <>
      <p>For {model.name}, loaded now. Each model keeps its own size.</p>
      <label className="field">
        <span>Size</span>
        <select
          value={String(setting)}
          onChange={(event) =>
            manager.setContext(model.id, event.target.value === "auto" ? "auto" : Number(event.target.value))
          }
        >
          <option value="auto">Automatic · {tokensK(automatic)}</option>
          {options.map((option) => (
            <option
              key={option.size}
              value={String(option.size)}
              disabled={option.fit === "no" && option.size !== setting}
            >
              {optionLabel(option)}
            </option>
          ))}
          {setting !== "auto" && current === undefined && (
            <option value={String(setting)}>{tokensK(setting)} tokens</option>
          )}
        </select>
      </label>
      <p className="muted">{hint}</p>
      {loaded !== undefined && loaded !== willLoad && (
        <div className="notice" role="status">
          <p>
            {model.name} is loaded with {tokensK(loaded)}. Reload it to use {tokensK(willLoad)}.
          </p>
          <button type="button" className="small-btn" onClick={reload}>
            {SETTINGS_TEXTS.reload}
          </button>
        </div>
      )}
    </>
  );
}
