import {
  useId,
  useRef,
  useState,
  type ChangeEvent,
  type Dispatch,
  type FormEvent,
  type ReactNode,
  type SetStateAction,
} from "react";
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
import { BEDROCK_REGIONS, VERTEX_LOCATIONS, defaultName, keyFileProject, modelNamesFrom, startSettings } from "./rules";
import { TEXT, addText, editText, signedInAs } from "./texts";

type TextSetting = "baseUrl" | "region" | "projectId" | "accessKeyId";

/** One control of the form; `when` shows it only for some settings. */
type FieldSpec = { when?: (settings: ConnectionSettings) => boolean } & (
  | {
      type: "text";
      id: string;
      setting: TextSetting;
      label: string;
      hint?: string;
      placeholder?: string;
      inputMode?: "url";
      autoComplete?: "off";
      suggestions?: readonly string[];
    }
  | { type: "key"; label: string; placeholder: string; hint?: string }
  | { type: "models"; label: string; hint: string; placeholder: string }
  | { type: "keyFile" }
  | { type: "bedrockAuth" }
);

const BEDROCK_SIGN_INS = [
  ["apiKey", TEXT.signInApiKey],
  ["accessKey", TEXT.signInAccessKey],
] as const;

const withAccessKey = (settings: ConnectionSettings) => settings.bedrockAuth === "accessKey";

// The controls of each kind of connection, in the order they are shown, after the name.
const FIELDS: Partial<Record<ConnectionKind, FieldSpec[]>> = {
  custom: [
    {
      type: "text",
      id: "address",
      setting: "baseUrl",
      label: TEXT.serverAddress,
      hint: TEXT.serverAddressHint,
      placeholder: TEXT.serverAddressExample,
      inputMode: "url",
    },
    { type: "key", label: TEXT.apiKey, hint: TEXT.apiKeyOptionalHint, placeholder: TEXT.apiKeyOptional },
    { type: "models", label: TEXT.modelNames, hint: TEXT.modelNamesHint, placeholder: TEXT.modelNamesExample },
  ],
  azure: [
    {
      type: "text",
      id: "address",
      setting: "baseUrl",
      label: TEXT.resourceAddress,
      hint: TEXT.resourceAddressHint,
      placeholder: TEXT.resourceAddressExample,
      inputMode: "url",
    },
    { type: "key", label: TEXT.azureKey, placeholder: TEXT.azureKeyExample },
    {
      type: "models",
      label: TEXT.deploymentNames,
      hint: TEXT.deploymentNamesHint,
      placeholder: TEXT.deploymentNamesExample,
    },
  ],
  bedrock: [
    {
      type: "text",
      id: "region",
      setting: "region",
      label: TEXT.region,
      hint: TEXT.regionHint,
      suggestions: BEDROCK_REGIONS,
    },
    { type: "bedrockAuth" },
    {
      type: "text",
      id: "access-key-id",
      setting: "accessKeyId",
      label: TEXT.accessKeyId,
      placeholder: TEXT.accessKeyIdExample,
      autoComplete: "off",
      when: withAccessKey,
    },
    { type: "key", label: TEXT.secretAccessKey, placeholder: TEXT.secretAccessKey, when: withAccessKey },
    {
      type: "key",
      label: TEXT.bedrockApiKey,
      placeholder: TEXT.bedrockApiKeyExample,
      when: (settings) => !withAccessKey(settings),
    },
    { type: "models", label: TEXT.moreModelIds, hint: TEXT.bedrockModelsHint, placeholder: TEXT.bedrockModelsExample },
  ],
  vertex: [
    { type: "keyFile" },
    {
      type: "text",
      id: "project",
      setting: "projectId",
      label: TEXT.projectId,
      placeholder: TEXT.projectIdExample,
    },
    {
      type: "text",
      id: "location",
      setting: "region",
      label: TEXT.location,
      hint: TEXT.locationHint,
      suggestions: VERTEX_LOCATIONS,
    },
    { type: "models", label: TEXT.moreModelIds, hint: TEXT.vertexModelsHint, placeholder: TEXT.vertexModelsExample },
  ],
};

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
  const [keyFile, chooseKeyFile] = useKeyFile(setSettings);

  const registryKey = existing?.id ?? newKey(kind);
  const saving = registry.saving === registryKey;
  const error = registry.errors[registryKey];
  const keyPage = providerInfo(kind)?.keyPage;
  const fallbackName = defaultName(kind, settings.baseUrl);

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

  const field = (suffix: string) => `${formId}-${suffix}`;
  const context: ControlContext = {
    field,
    settings,
    edit: (change) => setSettings((current) => ({ ...current, ...change })),
    key,
    setKey,
    modelText,
    setModelText,
    saving,
    existing,
    chooseKeyFile,
  };

  const fields = (FIELDS[kind] ?? [])
    .filter((spec) => spec.when?.(settings) ?? true)
    .map((spec) => <FieldControl key={controlKey(spec)} spec={spec} context={context} />);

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

/**
 * The chosen key file's text (undefined until one is read) and the handler of the file input. The
 * project named in the file fills an empty project id.
 */
function useKeyFile(setSettings: Dispatch<SetStateAction<ConnectionSettings>>) {
  const [keyFile, setKeyFile] = useState<string | undefined>(undefined);
  // Reading a file takes a moment; only the file chosen last may set the form's values.
  const lastChoice = useRef(0);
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
  return [keyFile, chooseKeyFile] as const;
}

/** What the form's controls read and change. */
interface ControlContext {
  /** The id of a control of this form, from its suffix. */
  field: (suffix: string) => string;
  settings: ConnectionSettings;
  edit: (change: Partial<ConnectionSettings>) => void;
  key: string;
  setKey: (key: string) => void;
  modelText: string;
  setModelText: (text: string) => void;
  saving: boolean;
  existing: Connection | undefined;
  chooseKeyFile: (event: ChangeEvent<HTMLInputElement>) => Promise<void>;
}

function controlKey(spec: FieldSpec): string {
  switch (spec.type) {
    case "text":
      return spec.id;
    case "key":
      return "key";
    case "models":
      return "models";
    case "keyFile":
      return "key-file";
    case "bedrockAuth":
      return "auth";
  }
}

function FieldControl({ spec, context }: { spec: FieldSpec; context: ControlContext }) {
  switch (spec.type) {
    case "text":
      return <TextControl spec={spec} context={context} />;
    case "key":
      return <KeyControl spec={spec} context={context} />;
    case "models":
      return <ModelsControl spec={spec} context={context} />;
    case "keyFile":
      return <KeyFileControl context={context} />;
    case "bedrockAuth":
      return <BedrockAuthControl context={context} />;
  }
}

type SpecOf<T extends FieldSpec["type"]> = Extract<FieldSpec, { type: T }>;

function TextControl({ spec, context }: { spec: SpecOf<"text">; context: ControlContext }) {
  const { field, settings, edit, saving } = context;
  const id = field(spec.id);
  return (
    <Field id={id} label={spec.label} hint={spec.hint}>
      <input
        id={id}
        aria-describedby={spec.hint !== undefined ? hintId(id) : undefined}
        inputMode={spec.inputMode}
        list={spec.suggestions ? field(`${spec.id}-suggestions`) : undefined}
        spellCheck={false}
        autoComplete={spec.autoComplete}
        placeholder={spec.placeholder}
        value={settings[spec.setting]}
        disabled={saving}
        onChange={(event) => edit({ [spec.setting]: event.target.value })}
      />
      {spec.suggestions && <Suggestions id={field(`${spec.id}-suggestions`)} values={spec.suggestions} />}
    </Field>
  );
}

function KeyControl({ spec, context }: { spec: SpecOf<"key">; context: ControlContext }) {
  const id = context.field("key");
  return (
    <Field id={id} label={spec.label} hint={spec.hint}>
      <input
        id={id}
        aria-describedby={spec.hint !== undefined ? hintId(id) : undefined}
        type="password"
        autoComplete="off"
        spellCheck={false}
        placeholder={context.existing?.hasKey ? TEXT.keepSavedKey : spec.placeholder}
        value={context.key}
        disabled={context.saving}
        onChange={(event) => context.setKey(event.target.value)}
      />
    </Field>
  );
}

function ModelsControl({ spec, context }: { spec: SpecOf<"models">; context: ControlContext }) {
  const id = context.field("models");
  return (
    <Field id={id} label={spec.label} hint={spec.hint}>
      <textarea
        id={id}
        aria-describedby={hintId(id)}
        rows={2}
        spellCheck={false}
        placeholder={spec.placeholder}
        value={context.modelText}
        disabled={context.saving}
        onChange={(event) => context.setModelText(event.target.value)}
      />
    </Field>
  );
}

function KeyFileControl({ context }: { context: ControlContext }) {
  const { existing } = context;
  const id = context.field("key-file");
  return (
    <Field id={id} label={TEXT.keyFile} hint={existing ? signedInAs(existing.settings.clientEmail) : TEXT.keyFileHint}>
      <input
        id={id}
        aria-describedby={hintId(id)}
        type="file"
        accept=".json,application/json"
        disabled={context.saving}
        onChange={(event) => void context.chooseKeyFile(event)}
      />
    </Field>
  );
}

function BedrockAuthControl({ context }: { context: ControlContext }) {
  const { settings, saving } = context;
  return (
    <fieldset className="keys-choice" disabled={saving}>
      <legend>{TEXT.signInWith}</legend>
      {BEDROCK_SIGN_INS.map(([value, label]) => (
        <label key={value}>
          <input
            type="radio"
            name={context.field("auth")}
            value={value}
            checked={settings.bedrockAuth === value}
            disabled={saving}
            onChange={() => context.edit({ bedrockAuth: value })}
          />
          {label}
        </label>
      ))}
    </fieldset>
  );
}

function hintId(controlId: string): string {
  return `${controlId}-hint`;
}

/** A labelled control with its hint; a control with a hint names it as its description. */
function Field({
  id,
  label,
  hint,
  children,
}: {
  id: string;
  label: string;
  hint?: string | undefined;
  children: ReactNode;
}) {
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
