// The page's side of the call channel to the backend: commands (invoke), per-call channels and
// events. The shell serves commands at ipc://localhost/<name> and delivers events and channel
// messages by evaluating calls into the receiver that this module installs on the window.

/** An argument object, or raw bytes for the commands that take a file's bytes. */
export type InvokeArgs = Record<string, unknown> | ArrayBuffer | ArrayBufferView | Blob;

export interface InvokeOptions {
  /** Extra request headers, e.g. "x-name" for a stored document's file name. */
  headers?: Record<string, string>;
}

export type EventHandler<T = unknown> = (payload: T) => void;
export type UnlistenFn = () => void;

/** Rejection text of every call made outside the desktop app (a plain browser, unit tests). */
export const OUTSIDE_APP_ERROR = "This works only inside the Talvoria app.";

const IPC_BASE = "ipc://localhost/";
const CHANNELS_HEADER = "x-talvoria-channels";

declare global {
  // The shell sets these before any page script runs; `var` is what declares a global property.
  var __TALVORIA_AUTOMATION__: boolean | undefined;
  var __TALVORIA_SHELL__: boolean | undefined;
}

/**
 * Whether the page runs inside the desktop app's window. The embedded page is served from the
 * app: scheme; a page loaded from elsewhere (the development server) is inside the app only when
 * the shell marked it.
 */
export function inShell(): boolean {
  if (globalThis.__TALVORIA_SHELL__ === true) return true;
  return typeof location !== "undefined" && location.protocol === "app:";
}

// ---- channels -----------------------------------------------------------------------------------

interface Waiter {
  count: number;
  resolve: () => void;
}

// Delivery state of one channel. Messages carry an index (0, 1, 2, ...) per channel; evaluated
// scripts can in principle run out of order, so early ones wait here until the gap is filled.
interface ChannelRecord {
  channel: Channel<never>;
  next: number;
  early: Map<number, unknown>;
  waiters: Waiter[];
}

const channels = new Map<number, ChannelRecord>();
let lastChannelId = 0;

/**
 * A stream of values from one backend command to the page. Pass it as an argument value; the
 * handler receives the values in the order the backend sent them. A channel stays registered for
 * the page's lifetime, because some commands (a terminal) keep sending after they answered.
 * Values that arrive while no handler is set are dropped.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: ((message: T) => void) | undefined;

  constructor(onmessage?: (message: T) => void) {
    lastChannelId += 1;
    this.id = lastChannelId;
    this.onmessage = onmessage;
    channels.set(this.id, {
      channel: this as unknown as Channel<never>,
      next: 0,
      early: new Map(),
      waiters: [],
    });
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

// Hands the messages numbered first, first + 1, ... of channel `id` to its handler. Messages in
// line go straight through; only ones that came early wait for the gap before them.
function deliverChannelMessages(id: number, first: number, values: readonly unknown[]): void {
  const record = channels.get(id);
  if (!record || !Number.isInteger(first)) return;
  let index = first;
  for (const value of values) {
    if (index === record.next) {
      record.next += 1;
      handChannelMessage(record, id, value);
      while (record.early.size > 0 && record.early.has(record.next)) {
        const message = record.early.get(record.next);
        record.early.delete(record.next);
        record.next += 1;
        handChannelMessage(record, id, message);
      }
    } else if (index > record.next) {
      record.early.set(index, value);
    }
    index += 1;
  }
  if (record.waiters.length === 0) return;
  const waiting = record.waiters;
  record.waiters = waiting.filter((waiter) => waiter.count > record.next);
  for (const waiter of waiting) {
    if (waiter.count <= record.next) waiter.resolve();
  }
}

function handChannelMessage(record: ChannelRecord, id: number, message: unknown): void {
  // Read for each message: a handler may set another one.
  const handler = record.channel.onmessage as ((message: unknown) => void) | undefined;
  if (!handler) return;
  try {
    handler(message);
  } catch (error) {
    console.error(`A handler of channel ${id} failed:`, error);
  }
}

// Resolves once `count` messages of channel `id` have reached its handler.
function channelDelivered(id: number, count: number): Promise<void> {
  const record = channels.get(id);
  if (!record || record.next >= count) return Promise.resolve();
  return new Promise((resolve) => record.waiters.push({ count, resolve }));
}

// Reads "id:count,id:count" as the shell writes it; malformed parts are skipped.
function parseChannelCounts(header: string | null): Array<[number, number]> {
  if (!header) return [];
  const counts: Array<[number, number]> = [];
  for (const part of header.split(",")) {
    const match = /^\s*(\d+)\s*:\s*(\d+)\s*$/.exec(part);
    if (match) counts.push([Number(match[1]), Number(match[2])]);
  }
  return counts;
}

// ---- events -------------------------------------------------------------------------------------

const listeners = new Map<string, Set<EventHandler<never>>>();

function deliverEvent(name: string, payload: unknown): void {
  const handlers = listeners.get(name);
  if (!handlers) return;
  // A copy, so that a handler that stops listening does not disturb this delivery.
  for (const handler of [...handlers]) {
    try {
      (handler as EventHandler)(payload);
    } catch (error) {
      console.error(`A listener of event "${name}" failed:`, error);
    }
  }
}

/**
 * Calls `handler` with the payload of every event `name` the backend announces, from now on.
 * Returns the function that stops listening. Outside the desktop app nothing arrives.
 */
export function listen<T = unknown>(name: string, handler: EventHandler<T>): UnlistenFn {
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  // Wrapping makes each registration distinct, so the same function registered twice is
  // unregistered once per unlisten.
  const registration: EventHandler<never> = (payload) => handler(payload as T);
  handlers.add(registration);
  return () => {
    const current = listeners.get(name);
    if (!current) return;
    current.delete(registration);
    if (current.size === 0) listeners.delete(name);
  };
}

// ---- commands -----------------------------------------------------------------------------------

interface RequestBody {
  body: string | ArrayBuffer;
  contentType: string;
}

// The body of a call. Only a Blob's bytes are read asynchronously: every other body is made at
// once, so that a call made during a long task (the page's first drawing makes most of its calls)
// leaves for the backend right away instead of after that task.
function requestBody(args: InvokeArgs | undefined): RequestBody | Promise<RequestBody> {
  const octets = "application/octet-stream";
  // WebKitGTK crashes on a Blob request body, so bytes always travel as an ArrayBuffer.
  if (typeof Blob !== "undefined" && args instanceof Blob) {
    return args.arrayBuffer().then((body) => ({ body, contentType: octets }));
  }
  if (args instanceof ArrayBuffer) return { body: args, contentType: octets };
  if (ArrayBuffer.isView(args)) {
    const view = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return { body: view.slice().buffer, contentType: octets };
  }
  // JSON travels as text/plain: a cross-origin POST of text needs no CORS preflight, so each command
  // costs one trip to the shell rather than two (the shell reads every body that is not bytes as
  // JSON, and answers only the app's own page).
  return { body: JSON.stringify(args ?? {}), contentType: "text/plain;charset=UTF-8" };
}

async function readAnswer(name: string, response: Response): Promise<unknown> {
  const contentType = (response.headers.get("content-type") ?? "").toLowerCase();
  if (contentType.startsWith("application/octet-stream")) return response.arrayBuffer();
  const text = await response.text();
  if (!contentType.startsWith("application/json")) return text;
  if (text === "") return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    throw `The app answered ${name} with malformed JSON.`;
  }
}

/**
 * Calls the backend command `name` and resolves with its answer: the JSON value, or an
 * ArrayBuffer for the commands that answer raw bytes. Pass an argument object (channels among its
 * values), or bytes (ArrayBuffer, a typed array or a Blob) for the commands that take a file's
 * bytes. The promise resolves only after every message the command sent through a channel of
 * this call has reached the channel's handler. It rejects with a string: the command's own error
 * text, or a sentence when the app cannot be reached.
 */
export async function invoke<T = unknown>(name: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
  if (!inShell()) throw OUTSIDE_APP_ERROR;

  const made = requestBody(args);
  const { body, contentType } = made instanceof Promise ? await made : made;
  const headers = new Headers(options?.headers);
  headers.set("Content-Type", contentType);

  let response: Response;
  try {
    response = await fetch(IPC_BASE + encodeURIComponent(name), { method: "POST", headers, body });
  } catch (error) {
    const detail = error instanceof Error ? error.message : String(error);
    throw `The call to ${name} could not reach the app: ${detail}`;
  }

  const counts = parseChannelCounts(response.headers.get(CHANNELS_HEADER));
  let answer: unknown;
  let failure: string | undefined;
  if (response.ok) {
    try {
      answer = await readAnswer(name, response);
    } catch (error) {
      failure = String(error);
    }
  } else {
    const text = await response.text().catch(() => "");
    failure = text !== "" ? text : `The call to ${name} failed with status ${response.status}.`;
  }

  await Promise.all(counts.map(([id, count]) => channelDelivered(id, count)));
  if (failure !== undefined) throw failure;
  return answer as T;
}

// ---- deliveries ---------------------------------------------------------------------------------

/**
 * One entry of the shell's deliveries, in send order: the messages of channel `id` numbered
 * first, first + 1, ..., or an event with its payload.
 */
export type Delivery = [id: number, first: number, values: unknown[]] | [event: string, payload: unknown];

// Callers that need channel messages the moment they exist; see deliverPromptly.
let promptHolds = 0;

/**
 * Until the returned function is called, channel messages reach the page as soon as the shell has
 * them. Otherwise, after a delivery of channel messages, the shell lets the page draw a frame
 * before it delivers what came meanwhile, so that a fast stream is drawn once per frame rather
 * than once per piece. The local API holds this while it relays a stream to a client.
 */
export function deliverPromptly(): () => void {
  promptHolds += 1;
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    promptHolds -= 1;
  };
}

// Everything the shell had queued for the page, in one call; malformed entries are skipped. The
// answer tells the shell whether to wait for the page's next frame before the next delivery.
function deliverBatch(deliveries: readonly Delivery[]): boolean {
  if (!Array.isArray(deliveries)) return false;
  let messages = false;
  for (const delivery of deliveries) {
    if (!Array.isArray(delivery)) continue;
    const [head, second, values] = delivery as unknown[];
    if (typeof head === "string") deliverEvent(head, second);
    else if (typeof head === "number" && typeof second === "number" && Array.isArray(values)) {
      deliverChannelMessages(head, second, values);
      messages ||= values.length > 0;
    }
  }
  return messages && promptHolds === 0;
}

// ---- installation -------------------------------------------------------------------------------

/** What the shell's evaluated scripts call. */
export interface IpcReceiver {
  batch(deliveries: readonly Delivery[]): boolean;
  event(name: string, payload: unknown): void;
  channel(id: number, index: number, value: unknown): void;
}

declare global {
  var __talvoriaIpc: IpcReceiver | undefined;
  var __talvoria: { invoke: typeof invoke; listen: typeof listen; Channel: typeof Channel } | undefined;
}

function defineFixed(key: string, value: object): void {
  // Not writable and not configurable: no other script on the page can intercept the backend's
  // deliveries or replace the functions the tests drive.
  Object.defineProperty(globalThis, key, {
    value: Object.freeze(value),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}

if (Object.getOwnPropertyDescriptor(globalThis, "__talvoriaIpc") === undefined) {
  defineFixed("__talvoriaIpc", {
    batch: deliverBatch,
    event: deliverEvent,
    channel: (id: number, index: number, value: unknown) => deliverChannelMessages(id, index, [value]),
  });
  if (globalThis.__TALVORIA_AUTOMATION__ === true) {
    defineFixed("__talvoria", { invoke, listen, Channel });
  }
} else {
  console.error("The page library was loaded twice; the first copy keeps the backend's deliveries.");
}
