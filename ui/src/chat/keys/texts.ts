// The words of the API keys page, kept in one place so that the page and its tests agree.

export const TEXT = {
  title: "Your API keys",
  lead:
    "Chat with cloud models using your own account. Keys are stored in your system keychain and only ever sent to " +
    "the service they belong to. When you pick a cloud model, your messages, attachments and web results go to that " +
    "service and are billed to your account. Saved memory stays on this computer unless you",
  shareMemory: "share it with cloud models",
  ownKeyTitle: "Your own key",
  serversTitle: "OpenAI-compatible servers",
  organisationTitle: "Your organisation's cloud",
  organisationText: "Models in your company's own Azure, AWS or Google Cloud account, billed there.",

  keySaved: "Key saved",
  removeKey: "Remove key",
  save: "Save",
  checking: "Checking…",
  edit: "Edit",
  refreshModels: "Refresh models",
  remove: "Remove",
  keep: "Keep",
  cancel: "Cancel",
  whereToFind: "Where to find this ↗",

  name: "Name",
  keepSavedKey: "Saved; leave empty to keep it",

  serverAddress: "Server address",
  serverAddressExample: "https://api.groq.com/openai/v1",
  serverAddressHint: "The address before /chat/completions. Plain http:// only on this computer or your local network.",
  apiKey: "API key",
  apiKeyOptional: "API key (optional)",
  apiKeyOptionalHint: "Leave empty for a server that needs no key (e.g. Ollama or LM Studio on this computer).",
  modelNames: "Model names (optional)",
  modelNamesExample: "llama-3.3-70b-versatile",
  modelNamesHint: "Only needed if the server doesn't list its models. One per line.",

  resourceAddress: "Resource address",
  resourceAddressExample: "https://my-resource.openai.azure.com",
  resourceAddressHint: "Azure portal → your Azure OpenAI resource → Keys and Endpoint.",
  azureKey: "Key",
  azureKeyExample: "Key 1 or Key 2",
  deploymentNames: "Deployment names",
  deploymentNamesExample: "gpt-5-chat",
  deploymentNamesHint: "Azure AI Foundry → Deployments. One per line; name them after the model to see costs.",

  region: "Region",
  regionHint: "A Bedrock API key only works in the region it was made in.",
  signInWith: "Sign in with",
  signInApiKey: "A Bedrock API key (Bedrock console → API keys)",
  signInAccessKey: "An IAM access key (access key ID and secret)",
  accessKeyId: "Access key ID",
  // Long-term AWS access key ids begin with these four letters.
  accessKeyIdExample: "AKIA…",
  secretAccessKey: "Secret access key",
  bedrockApiKey: "Bedrock API key",
  // Long-term Bedrock API keys begin with these four letters.
  bedrockApiKeyExample: "ABSK…",
  moreModelIds: "More model IDs (optional)",
  bedrockModelsExample: "model or inference profile ID, one per line",
  bedrockModelsHint: "Models and cross-region profiles your account can use are listed by themselves.",

  keyFile: "Service account key file",
  keyFileHint: 'IAM → Service accounts → Keys → Add key (JSON). The account needs the "Vertex AI User" role.',
  projectId: "Project ID",
  projectIdExample: "from the key file",
  location: "Location",
  locationHint: "global serves every model; the newest Claude models are only there.",
  vertexModelsExample: "claude-opus-4-5@20251101",
  vertexModelsHint: "Gemini and Claude models are offered by themselves; Claude needs enabling once in Model Garden.",

  myServer: "My server",
} as const;

export function priceNote(date: string): string {
  return (
    "Each answer shows the tokens used and, for models with known prices, an estimated cost (list prices as of " +
    `${date}; your provider's bill is exact).`
  );
}

export function modelCountText(count: number): string {
  return `${count} chat model${count === 1 ? "" : "s"}`;
}

export function removeQuestion(what: string): string {
  return `Remove ${what} from this computer?`;
}

export function keyPlaceholder(hint: string | undefined): string {
  return hint ? `API key (${hint})` : TEXT.apiKey;
}

export function keyFieldName(providerName: string): string {
  return `${providerName} API key`;
}

/** "Get an OpenAI key ↗", "Get a Google Gemini key ↗". */
export function keyLinkText(providerName: string): string {
  const article = /^[AEIOU]/.test(providerName) ? "an" : "a";
  return `Get ${article} ${providerName} key ↗`;
}

export function addText(providerName: string): string {
  return `Add ${providerName}`;
}

export function editText(connectionName: string): string {
  return `Edit ${connectionName}`;
}

export function signedInAs(clientEmail: string): string {
  return `Signed in as ${clientEmail}. Choose a file only to change it.`;
}
