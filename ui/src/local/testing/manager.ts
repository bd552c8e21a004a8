// A model manager over the fake commands, started as the page starts it, for the model views'
// tests.

import type { CatalogModel } from "../fit/catalog";
import type { ScannedModel } from "../commands";
import { ModelManager } from "../manager";
import { FakeCommands } from "./fakeCommands";

/** A 7-billion-parameter model of 6 GB, with the fields given. */
export function testModel(id: string, fields: Partial<CatalogModel> = {}): CatalogModel {
  return {
    id,
    name: `Model ${id}`,
    repo: `maker/${id}`,
    files: [`${id}.gguf`],
    sizeBytes: 6e9,
    sizeGB: 6,
    roles: ["chat"],
    totalParamsB: 7,
    activeParamsB: 7,
    kvCacheGBPer8k: 0.5,
    quality: 3,
    purpose: "general",
    commercialUse: true,
    ...fields,
  };
}

/** The model's folder as the scan finds it once its download is complete. */
export function downloaded(model: CatalogModel): ScannedModel {
  return {
    id: model.id,
    source: "app",
    files: [{ name: model.files[0]!, sizeBytes: model.sizeBytes, partial: false }],
    info: model,
  };
}

export async function startedManager(
  models: CatalogModel[],
  setup?: (fake: FakeCommands) => void,
  make: (fake: FakeCommands) => ModelManager = (fake) =>
    new ModelManager({ commands: fake, hub: { transport: () => Promise.reject(new Error("offline")) } }),
): Promise<{ fake: FakeCommands; manager: ModelManager }> {
  const fake = new FakeCommands();
  fake.scanned = models.map(downloaded);
  setup?.(fake);
  const manager = make(fake);
  await manager.init();
  return { fake, manager };
}
