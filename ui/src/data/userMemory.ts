// The page's view of the user's lasting memories and of the two memory switches.

import { errorText } from "../lib/errors";
import { Service } from "../lib/service";
import { sortMemories, type Memory, type MemoryChange, type MemoryCommands, type MemoryOrigin } from "./memoryCommands";

export class UserMemory extends Service {
  /** Pinned first, then the most recently updated, then the highest id. */
  memories: Memory[] = [];
  loaded = false;
  /** Memory is used in chats (the backend's default: on). */
  enabled = true;
  /** Memory is also used with cloud models (default: off). */
  withCloud = false;
  /** The last failure of a switch or of the first load, as a sentence. */
  error: string | null = null;

  constructor(private readonly commands: MemoryCommands) {
    super();
  }

  /** Reads the switches and the memories; failures become `error`. */
  async init(): Promise<void> {
    try {
      const [enabled, withCloud] = await Promise.all([this.commands.enabled(), this.commands.withCloud()]);
      this.enabled = enabled;
      this.withCloud = withCloud;
      this.changed();
    } catch (failure) {
      this.setError(errorText(failure, "Couldn't read the memory settings"));
    }
    try {
      await this.load();
    } catch (failure) {
      this.setError(errorText(failure, "Couldn't read your memories"));
    }
  }

  /** Reads the memories afresh; rejects with the failure. */
  async load(): Promise<void> {
    const memories = await this.commands.list();
    this.memories = sortMemories(memories);
    this.loaded = true;
    this.changed();
  }

  async setEnabled(on: boolean): Promise<void> {
    try {
      await this.commands.setEnabled(on);
      this.enabled = on;
      this.error = null;
    } catch (failure) {
      this.error = errorText(failure, "Couldn't change the memory setting");
    }
    this.changed();
  }

  async setWithCloud(on: boolean): Promise<void> {
    try {
      await this.commands.setWithCloud(on);
      this.withCloud = on;
      this.error = null;
    } catch (failure) {
      this.error = errorText(failure, "Couldn't change the memory setting");
    }
    this.changed();
  }

  /** Adds a memory; rejects with the backend's sentence. */
  async add(text: string, origin: MemoryOrigin, conversationId: string | null = null): Promise<Memory> {
    const memory = await this.commands.add(text, origin, conversationId);
    this.put(memory);
    return memory;
  }

  /** Changes a memory's text or pin; rejects with the backend's sentence. */
  async update(id: number, change: MemoryChange): Promise<Memory> {
    const memory = await this.commands.update(id, change);
    this.put(memory);
    return memory;
  }

  async remove(id: number): Promise<void> {
    await this.commands.remove(id);
    this.memories = this.memories.filter((memory) => memory.id !== id);
    this.changed();
  }

  /** Deletes every memory; answers how many there were. */
  async clear(): Promise<number> {
    const count = await this.commands.clear();
    this.memories = [];
    this.changed();
    return count;
  }

  /** The ids of the memories that best match the terms, best first. */
  search(terms: string[], limit: number): Promise<number[]> {
    return this.commands.search(terms, limit);
  }

  markUsed(ids: number[]): Promise<void> {
    return this.commands.markUsed(ids);
  }

  private put(memory: Memory): void {
    this.memories = sortMemories([...this.memories.filter((row) => row.id !== memory.id), memory]);
    this.changed();
  }

  private setError(sentence: string): void {
    this.error = sentence;
    this.changed();
  }
}
