// What the model library shows of an MLX model, read from its repository's text files instead of
// a GGUF header: "config.json" for the sizes, the chat template for what the model can do.

export interface MlxConfigInfo {
  kvCacheGBPer8k?: number;
  contextMax?: number;
  architecture?: string;
  vision: boolean;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function positive(value: unknown): number | undefined {
  return typeof value === "number" && value > 0 ? value : undefined;
}

function parsed(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

/** The numbers of an MLX model's "config.json"; a multimodal model keeps them under "text_config". */
export function mlxConfigInfo(configText: string): MlxConfigInfo {
  const config = parsed(configText);
  if (!isRecord(config)) return { vision: false };
  const text = isRecord(config.text_config) ? config.text_config : config;
  const info: MlxConfigInfo = { vision: isRecord(config.vision_config) };

  const layers = positive(text.num_hidden_layers);
  const heads = positive(text.num_attention_heads);
  const kvHeads = positive(text.num_key_value_heads) ?? heads;
  const hidden = positive(text.hidden_size);
  const headSize =
    positive(text.head_dim) ?? (hidden !== undefined && heads !== undefined ? hidden / heads : undefined);
  if (layers !== undefined && kvHeads !== undefined && headSize !== undefined) {
    // Keys and values, two bytes each (an f16 cache), for 8,192 tokens.
    const gigabytes = (2 * layers * kvHeads * headSize * 2 * 8192) / 1_000_000_000;
    info.kvCacheGBPer8k = Math.round(gigabytes * 100) / 100;
  }
  const contextMax = positive(text.max_position_embeddings);
  if (contextMax !== undefined) info.contextMax = contextMax;
  if (typeof text.model_type === "string") info.architecture = text.model_type;
  return info;
}

export type TemplateCapability = "tools" | "thinking";

/** What a chat template shows the model can do: call tools, and think before it answers. */
export function templateCapabilities(template: string): TemplateCapability[] {
  const capabilities: TemplateCapability[] = [];
  if (/\btools\b/.test(template)) capabilities.push("tools");
  if (/think|reasoning/i.test(template)) capabilities.push("thinking");
  return capabilities;
}

/**
 * The chat template in "tokenizer_config.json": its text, or the templates of a list of named
 * templates joined by line breaks; nothing when the file is not JSON or holds no template.
 */
export function tokenizerTemplate(tokenizerConfigText: string): string | undefined {
  const config = parsed(tokenizerConfigText);
  if (!isRecord(config)) return undefined;
  const template = config.chat_template;
  if (typeof template === "string") return template;
  if (Array.isArray(template)) {
    return template
      .map((entry: unknown) => (isRecord(entry) && typeof entry.template === "string" ? entry.template : ""))
      .join("\n");
  }
  return undefined;
}
