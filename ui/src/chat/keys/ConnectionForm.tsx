import { useId, useRef, useState, type ChangeEvent, type FormEvent, type ReactNode } from "react";
import { openExternal } from "../../lib/shellActions";
import { useService } from "../../lib/useService";
import {
  newKey,
  providerInfo,
  providerName,
  type Connection,
  type ConnectionKind,
  type ConnectionSettings,
  type ModelRegistry,
} from "../models";
import {
  BEDROCK_REGIONS,
  VERTEX_LOCATIONS,
  defaultName,
  keyFileProject,
  modelNamesFrom,
  startSettings,
} from "./rules";
import { TEXT, addText, editText, signedInAs } from "./texts";

export interface ConnectionFormProps {
  registry: ModelRegistry;
  kind: ConnectionKind;
  /** The saved connection being edited; none while adding one. */
  existing?: Connection | undefined;
  /** Called when the form ends: cancelled, or saved. */
  onDone: () => void;
}

/** The form that adds a connection of one kind, or edits a saved one. */
export function ConnectionForm({ registry, kind, existing, onDone }: ConnectionFormProps) {
  useService(registry);
  const formId = useId();
  const [name, setName] = useState(existing?.name ?? "");
  const [settings, setSettings] = useState(() => startSettings(kind, existing));
  const [modelText, setModelText] = useState(() => existing?.settings.models.join("\n") ?? "");
  const [key, setKey] = useState("");
  const [keyFile, setKeyFile] = useState<string | undefined>(undefined);
  // Reading a file takes a moment; only the file chosen last may set the form's values.
  const lastChoice = useRef(0);

  const registryKey = existing?.id ?? newKey(kind);
  const saving = registry.saving === registryKey;
  const error = registry.errors[registryKey];
  const keyPage = providerInfo(kind)?.keyPage;
  const fallbackName = defaultName(kind, settings.baseUrl);

  const edit = (change: Partial<ConnectionSettings>) => setSettings((current) => ({ ...current, ...change }));

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (saving) return;
    const secret = kind === "vertex" ? (keyFile ?? null) : key.trim() === "" ? null : key;
    const saved = await registry.save(
      {
        id: existing?.id,
        kind,
        name: name.trim() || fallbackName,
        settings: { ...settings, models: modelNamesFrom(modelText) },
      },
      secret,
    );
    if (saved !== undefined) onDone();
  };

  const chooseKeyFile = async (event: ChangeEvent<HTMLInputElement>) => {
    const choice = ++lastChoice.current;
    const file = event.target.files?.[0];
    if (!file) {
      setKeyFile(undefined);
      return;
    }
    let text: string | undefined;
    try {
      text = await file.text();
    } catch {
      // A file that cannot be read is as good as none; saving then asks for the key file.
      text = undefined;
    }
    if (choice !== lastChoice.current) return;
    setKeyFile(text);
    if (text === undefined) return;
    const project = keyFileProject(text);
    if (project !== undefined) {
      setSettings((current) => (current.projectId.trim() === "" ? { ...current, projectId: project } : current));
    }
  };

  const field = (suffix: string) => `${formId}-${suffix}`;
  const keyPlaceholder = (placeholder: string) => (existing?.hasKey ? TEXT.keepSavedKey : placeholder);
  const keyInput = (id: string, placeholder: string, described = false) => (
    <input
      id={id}
      aria-describedby={described ? hintId(id) : undefined}
      type="password"
      autoComplete="off"
      spellCheck={false}
      placeholder={keyPlaceholder(placeholder)}
      value={key}
      disabled={saving}
      onChange={(event) => setKey(event.target.value)}
    />
  );
  const modelsInput = (id: string, placeholder: string) => (
    <textarea
      id={id}
      aria-describedby={hintId(id)}
      rows={2}
      spellCheck={false}
      placeholder={placeholder}
      value={modelText}
      disabled={saving}
      onChange={(event) => setModelText(event.target.value)}
    />
  );

  let fields: ReactNode;
  switch (kind) {
    case "custom":
      fields = (
        <>
          <Field id={field("address")} label={TEXT.serverAddress} hint={TEXT.serverAddressHint}>
            <input
              id={field("address")}
              aria-describedby={hintId(field("address"))}
              inputMode="url"
              spellCheck={false}
              placeholder={TEXT.serverAddressExample}
              value={settings.baseUrl}
              disabled={saving}
              onChange={(event) => edit({ baseUrl: event.target.value })}
            />
          </Field>
          <Field id={field("key")} label={TEXT.apiKey} hint={TEXT.apiKeyOptionalHint}>
            {keyInput(field("key"), TEXT.apiKeyOptional, true)}
          </Field>
          <Field id={field("models")} label={TEXT.modelNames} hint={TEXT.modelNamesHint}>
            {modelsInput(field("models"), TEXT.modelNamesExample)}
          </Field>
        </>
      );
      break;
    case "azure":
      fields = (
        <>
          <Field id={field("address")} label={TEXT.resourceAddress} hint={TEXT.resourceAddressHint}>
            <input
              id={field("address")}
              aria-describedby={hintId(field("address"))}
              inputMode="url"
              spellCheck={false}
              placeholder={TEXT.resourceAddressExample}
              value={settings.baseUrl}
              disabled={saving}
              onChange={(event) => edit({ baseUrl: event.target.value })}
            />
          </Field>
          <Field id={field("key")} label={TEXT.azureKey}>
            {keyInput(field("key"), TEXT.azureKeyExample)}
          </Field>
          <Field id={field("models")} label={TEXT.deploymentNames} hint={TEXT.deploymentNamesHint}>
            {modelsInput(field("models"), TEXT.deploymentNamesExample)}
          </Field>
        </>
      );
      break;
    case "bedrock":
      fields = (
        <>
          <Field id={field("region")} label={TEXT.region} hint={TEXT.regionHint}>
            <input
              id={field("region")}
              aria-describedby={hintId(field("region"))}
              list={field("regions")}
              spellCheck={false}
              value={settings.region}
              disabled={saving}
              onChange={(event) => edit({ region: event.target.value })}
            />
            <Suggestions id={field("regions")} values={BEDROCK_REGIONS} />
          </Field>
          <fieldset className="keys-choice" disabled={saving}>
            <legend>{TEXT.signInWith}</legend>
            {(
              [
                ["apiKey", TEXT.signInApiKey],
                ["accessKey", TEXT.signInAccessKey],
              ] as const
            ).map(([value, label]) => (
              <label key={value}>
                <input
                  type="radio"
                  name={field("auth")}
                  value={value}
                  checked={settings.bedrockAuth === value}
                  disabled={saving}
                  onChange={() => edit({ bedrockAuth: value })}
                />
                {label}
              </label>
            ))}
          </fieldset>
          {settings.bedrockAuth === "accessKey" ? (
            <>
              <Field id={field("access-key-id")} label={TEXT.accessKeyId}>
                <input
                  id={field("access-key-id")}
                  spellCheck={false}
                  autoComplete="off"
                  placeholder={TEXT.accessKeyIdExample}
                  value={settings.accessKeyId}
                  disabled={saving}
                  onChange={(event) => edit({ accessKeyId: event.target.value })}
                />
              </Field>
              <Field id={field("key")} label={TEXT.secretAccessKey}>
                {keyInput(field("key"), TEXT.secretAccessKey)}
              </Field>
            </>
          ) : (
            <Field id={field("key")} label={TEXT.bedrockApiKey}>
              {keyInput(field("key"), TEXT.bedrockApiKeyExample)}
            </Field>
          )}
          <Field id={field("models")} label={TEXT.moreModelIds} hint={TEXT.bedrockModelsHint}>
            {modelsInput(field("models"), TEXT.bedrockModelsExample)}
          </Field>
        </>
      );
      break;
    case "vertex":
      fields = (
        <>
          <Field
            id={field("key-file")}
            label={TEXT.keyFile}
            hint={existing ? signedInAs(existing.settings.clientEmail) : TEXT.keyFileHint}
          >
            <input
              id={field("key-file")}
              aria-describedby={hintId(field("key-file"))}
              type="file"
              accept=".json,application/json"
              disabled={saving}
              onChange={(event) => void chooseKeyFile(event)}
            />
          </Field>
          <Field id={field("project")} label={TEXT.projectId}>
            <input
              id={field("project")}
              spellCheck={false}
              placeholder={TEXT.projectIdExample}
              value={settings.projectId}
              disabled={saving}
              onChange={(event) => edit({ projectId: event.target.value })}
            />
          </Field>
          <Field id={field("location")} label={TEXT.location} hint={TEXT.locationHint}>
            <input
              id={field("location")}
              aria-describedby={hintId(field("location"))}
              list={field("locations")}
              spellCheck={false}
              value={settings.region}
              disabled={saving}
              onChange={(event) => edit({ region: event.target.value })}
            />
            <Suggestions id={field("locations")} values={VERTEX_LOCATIONS} />
          </Field>
          <Field id={field("models")} label={TEXT.moreModelIds} hint={TEXT.vertexModelsHint}>
            {modelsInput(field("models"), TEXT.vertexModelsExample)}
          </Field>
        </>
      );
      break;
    default:
      fields = null;
  }

  return (
    <form className="keys-form" onSubmit={(event) => void submit(event)}>
      <div className="keys-form-head">
        <h3>{existing ? editText(existing.name) : addText(providerName(kind))}</h3>
        {keyPage && (
          <button type="button" className="link" onClick={() => openExternal(keyPage)}>
            {TEXT.whereToFind}
          </button>
        )}
      </div>
      <Field id={field("name")} label={TEXT.name}>
        <input
          id={field("name")}
          placeholder={fallbackName}
          value={name}
          disabled={saving}
          onChange={(event) => setName(event.target.value)}
        />
      </Field>
      {fields}
      <div className="keys-actions">
        <button type="submit" disabled={saving}>
          {saving ? TEXT.checking : TEXT.save}
        </button>
        <button type="button" className="link" disabled={saving} onClick={onDone}>
          {TEXT.cancel}
        </button>
      </div>
      {error !== undefined && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}

function hintId(controlId: string): string {
  return `${controlId}-hint`;
}

/** A labelled control with its hint; a control with a hint names it as its description. */
function Field({ id, label, hint, children }: { id: string; label: string; hint?: string; children: ReactNode }) {
  return (
    <div className="keys-field">
      <label htmlFor={id}>{label}</label>
      {children}
      {hint !== undefined && (
        <small className="muted" id={hintId(id)}>
          {hint}
        </small>
      )}
    </div>
  );
}

function Suggestions({ id, values }: { id: string; values: readonly string[] }) {
  return (
    <datalist id={id}>
      {values.map((value) => (
        <option key={value} value={value} />
      ))}
    </datalist>
  );
}
