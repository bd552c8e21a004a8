// Turn assembly: what goes with one message before it reaches the agent loop — the attachments
// and how much of them, thinking, the answer's length, the context providers, the tool sets of the
// other features and the order of the system instructions.

import { answerTokens, type AnswerLengthSetting } from "./answerLength";
import { attachmentBlock, carriedWhole, fileBudget, type PassageTools } from "./budget";
import { claimsFile, announcesSearch, codeLanguageCheck, figuresCheck, searchQuery } from "./heuristics";
import { assembleInstructions } from "./instructions";
import { AUTOMATIC_THINKING_SPEED } from "./modelSettings";
import type {
  ChatServices,
  ChatPicture,
  DocumentTools,
  EarlierPassage,
  EditTools,
  FeatureTools,
  KnowledgeAnswer,
  MemoryAnswer,
  ProjectTools,
  SearchFunction,
  WebServices,
} from "./services";
import type { Permissions, SendOptions } from "./loopTypes";
import type { ChatSession } from "./session";
import {
  ASK_REFUSAL_LENGTH,
  NOTE_OPENING_LINK,
  PRODUCT_NAME,
  WAIT_BROWSER,
  WAIT_PROJECT,
  WEB_UNAVAILABLE,
  browserNote,
  fetchedResultsMessage,
  localOnlySentence,
  nothingFoundMessage,
} from "./texts";
import { ExclusiveHold, OpenerTool, combineToolSets, holdToolSet, type ToolSet } from "./tools";
import { taskState } from "./taskState";
import type { Attachment, ChatEntry, ModelAdapter } from "./types";

export const DEFAULT_CONTEXT_TOKENS = 8192;

const MENTIONS_FILES =
  /\b(files?|pdfs?|docx?|documents?|attach\w*|layouts?|pages?|fonts?|formats?|sheets?|slides?|(you|u) (made|changed|wrote|gave|sent))\b/i;
const WEB_COMMAND = /^\/web\s+([\s\S]+)$/i;
const SMALL_GEMMA = /gemma[-_. ]?4[-_. ]?e2b/i;
const CITATION_GROUP = /\[(\d+(?:\s*[-–]\s*\d+)?(?:\s*,\s*\d+(?:\s*[-–]\s*\d+)?)*)\]/g;
// How much of a page one browser reading holds when no web budget is known: the page reader's own
// default.
const BROWSER_READING_CHARS = 3000;

export interface TurnInput {
  chatId: string;
  session: ChatSession;
  model: ModelAdapter;
  text: string;
  web: boolean;
  think: boolean;
  attachments: Attachment[];
  replaces?: { question: ChatEntry; answer: ChatEntry } | undefined;
  projectId?: string | undefined;
  /** The user asked for a file earlier in this chat. */
  askedForFile: boolean;
  /** Where the tools report facts worth keeping (label, text). */
  onFound?: ((label: string, text: string) => void) | undefined;
  services: ChatServices;
  permissions?: Permissions | undefined;
  answerLength: AnswerLengthSetting;
  thinkingSetting: "auto" | "off";
  projectHold?: ExclusiveHold | undefined;
  /** Keeps the in-app browser to one answering chat at a time. */
  browserHold?: ExclusiveHold | undefined;
  passages: PassageTools;
  signal: AbortSignal;
}

function nameWords(name: string): string[] {
  const base = name.replace(/\.[^.]*$/, "");
  return base
    .toLowerCase()
    .split(/[^\p{L}\p{N}]+/u)
    .filter((word) => word.length >= 3 && word !== "the");
}

/**
 * Whether the message points at a file: by a general word, or by a word of the file's name. The
 * message is read once for all the files it is asked about.
 */
function fileMentions(message: string): (file: Attachment) => boolean {
  if (MENTIONS_FILES.test(message)) return () => true;
  const words = new Set(message.toLowerCase().split(/[^\p{L}\p{N}]+/u));
  return (file) => nameWords(file.name).some((word) => words.has(word));
}

function textLength(file: Attachment): number {
  return file.kind === "text" && typeof file.text === "string" ? file.text.length : 0;
}

/** The passages that the last three answers cited from documents, without their addresses. */
export function earlierCitedPassages(entries: readonly ChatEntry[]): EarlierPassage[] {
  const answers = entries
    .filter((entry) => entry.role === "assistant")
    .slice(-3)
    .reverse();
  const passages: EarlierPassage[] = [];
  for (const answer of answers) {
    const cited = new Set<number>();
    for (const match of answer.content.matchAll(CITATION_GROUP)) {
      for (const part of (match[1] ?? "").split(",")) {
        const [from, to] = part.split(/[-–]/).map((value) => Number(value.trim()));
        if (from === undefined || Number.isNaN(from)) continue;
        const last = to === undefined || Number.isNaN(to) ? from : to;
        if (last - from >= 50) continue;
        for (let number = from; number <= last; number += 1) cited.add(number);
      }
    }
    for (const source of answer.sources ?? []) {
      if (source.url || !source.passage || !cited.has(source.n)) continue;
      if (passages.some((passage) => passage.passage === source.passage)) continue;
      passages.push({ title: source.title, passage: source.passage, documentId: source.documentId, page: source.page });
      if (passages.length === 6) return passages;
    }
  }
  return passages;
}

function chatPictures(newFiles: Attachment[], entries: readonly ChatEntry[]): ChatPicture[] {
  const earlier = entries
    .filter((entry) => entry.role === "user")
    .reverse()
    .flatMap((entry) => entry.attachments ?? []);
  const pictures: ChatPicture[] = [];
  const seenImages = new Set<string>();
  const taken = new Set<string>();
  for (const file of [...newFiles, ...earlier]) {
    if (file.kind !== "image" || !file.image || seenImages.has(file.image)) continue;
    seenImages.add(file.image);
    // A repeated name takes the first free number, so that "a.png", "a (2).png" and another
    // "a.png" never end up sharing a name the model picks overlays by.
    let name = file.name;
    for (let number = 2; taken.has(name); number += 1) {
      name = file.name.replace(/(\.[^.]*)?$/, (extension) => ` (${number})${extension}`);
    }
    taken.add(name);
    pictures.push({ name, image: file.image });
  }
  return pictures;
}

function readingNote(newFiles: Attachment[], model: ModelAdapter): string | undefined {
  const images = newFiles.filter((file) => file.kind === "image").length;
  if (images === 0) return undefined;
  const what = images === 1 ? "the image" : "the images";
  const slow = model.readTokPerSec !== undefined && model.readTokPerSec < 60;
  return slow ? `Reading ${what}… on this computer this can take a minute or two` : `Reading ${what}…`;
}

async function quietly<T>(work: (() => Promise<T | undefined>) | undefined): Promise<T | undefined> {
  if (!work) return undefined;
  try {
    return await work();
  } catch {
    // A provider that fails counts as absent: the chat answers without it.
    return undefined;
  }
}

type FeatureSet = FeatureTools | undefined;

/**
 * One turn as its steps build it. The steps run in a fixed order, and each reads what the earlier
 * ones set: the givens first, then one group of members per step.
 */
interface TurnDraft {
  readonly input: TurnInput;
  readonly text: string;
  readonly model: ModelAdapter;
  readonly session: ChatSession;
  readonly services: ChatServices;
  readonly entries: readonly ChatEntry[];
  readonly userEntries: readonly ChatEntry[];
  readonly local: boolean;
  readonly cloud: boolean;
  readonly contextTokens: number;
  /** How many characters of one attachment the model reads whole. */
  readonly budget: number;
  readonly passageTools: { tools: PassageTools };

  /** The attachments: whether the message points at a file, the earlier files and those not carried whole. */
  mentionsFile: (file: Attachment) => boolean;
  earlierFiles: Attachment[];
  notCarried: Attachment[];
  /** The attachments' text that goes after the message. */
  block: string;
  externalContent: boolean;
  /** The message as the chat shows it and as the model reads it. */
  display: string;
  content: string;

  /** Thinking, and whether the message asks for a file. */
  asksForFile: boolean;
  thinking: boolean;

  /** The options of the send, which the later steps complete. */
  options: SendOptions;

  /** The providers' answers. */
  memoryAnswer: MemoryAnswer | undefined;
  knowledge: KnowledgeAnswer | undefined;
  project: ProjectTools | undefined;

  /** The pieces of the system instructions, and whether the knowledge base holds documents. */
  pieces: { memory?: string; knowledge?: string; connectors?: string; project?: string };
  documentsInBase: boolean;

  /** The connectors' tools and the project's, held by one answering chat at a time. */
  connectorTools: ToolSet | undefined;
  projectTools: ToolSet | undefined;

  /** The other features' tool sets: as offered, and the document set behind its opener. */
  pictureTools: FeatureSet;
  videoTools: FeatureSet;
  documentTools: DocumentTools | undefined;
  editTools: EditTools | undefined;
  documentSet: ToolSet | undefined;
  documentPrompt: string | undefined;
  pdfs: Attachment[];

  /** Their prompts. */
  toolPrompts: string[];

  /** The web and the browser. */
  web: WebServices | undefined;
  search: SearchFunction | undefined;
  budgets: { maxChars: number; listChars: number } | undefined;
  browserOpen: boolean;
  browserSet: ToolSet | undefined;
  browserPrompt: string | undefined;
}

function startDraft(input: TurnInput): TurnDraft {
  const { model, session, services, text } = input;
  const contextTokens = model.contextTokens ?? DEFAULT_CONTEXT_TOKENS;
  const entries = session.entries;
  return {
    input,
    text,
    model,
    session,
    services,
    entries,
    userEntries: entries.filter((entry) => entry.role === "user"),
    local: model.kind === "local",
    cloud: model.kind === "cloud",
    contextTokens,
    budget: fileBudget(contextTokens, model.readTokPerSec),
    passageTools: { tools: input.passages },
    mentionsFile: () => false,
    earlierFiles: [],
    notCarried: [],
    block: "",
    externalContent: false,
    display: text,
    content: text,
    asksForFile: false,
    thinking: false,
    options: { systemPrompt: "", maxTokens: 0, contextTokens, thinking: false },
    memoryAnswer: undefined,
    knowledge: undefined,
    project: undefined,
    pieces: {},
    documentsInBase: false,
    connectorTools: undefined,
    projectTools: undefined,
    pictureTools: undefined,
    videoTools: undefined,
    documentTools: undefined,
    editTools: undefined,
    documentSet: undefined,
    documentPrompt: undefined,
    pdfs: [],
    toolPrompts: [],
    web: undefined,
    search: undefined,
    budgets: undefined,
    browserOpen: false,
    browserSet: undefined,
    browserPrompt: undefined,
  };
}

/**
 * The files of earlier messages that their message could not carry whole: a file left out, or of
 * which only some passages went. The stored message says which went whole, so this holds for a
 * chat reopened later too.
 */
function filesNotCarried(userEntries: readonly ChatEntry[]): Attachment[] {
  return userEntries.flatMap((entry) =>
    (entry.attachments ?? []).filter(
      (file) => textLength(file) > 0 && !file.error && !carriedWhole(entry.content, file.name),
    ),
  );
}

/**
 * The attachments: the new ones within the budget; the documents the recent answers made and the
 * earlier files not carried whole that the message points at, within half of it; and the other
 * earlier files not carried whole within a quarter, only their parts about the message.
 */
function readAttachments(draft: TurnDraft): void {
  const { input, text, entries, userEntries, budget, passageTools } = draft;
  const mentionsFile = fileMentions(text);
  const recentEntries = userEntries.slice(-3);
  const firstRecent = recentEntries[0] ? entries.indexOf(recentEntries[0]) : entries.length;
  const madeSources: Attachment[] = entries
    .slice(firstRecent)
    .filter((entry) => entry.role === "assistant")
    .flatMap((entry) => entry.createdFiles ?? [])
    .filter((file) => typeof file.source === "string" && file.source !== "")
    .map((file) => ({
      name: `${(file.name ?? "document").replace(/\.[^.]*$/, "")} (the document you made, as Markdown)`,
      kind: "text",
      text: file.source as string,
    }));
  const earlierFiles = userEntries.flatMap((entry) => entry.attachments ?? []);
  const notCarried = filesNotCarried(userEntries);
  const mentionedEarlier = notCarried.filter(mentionsFile);
  const otherEarlier = notCarried.filter((file) => !mentionedEarlier.includes(file));
  const block =
    attachmentBlock(input.attachments, text, budget, passageTools) +
    attachmentBlock(
      [...madeSources.filter(mentionsFile), ...mentionedEarlier],
      text,
      Math.floor(budget / 2),
      passageTools,
    ) +
    attachmentBlock(otherEarlier, text, Math.floor(budget / 4), { ...passageTools, relevantOnly: true });
  draft.mentionsFile = mentionsFile;
  draft.earlierFiles = earlierFiles;
  draft.notCarried = notCarried;
  draft.block = block;
  draft.externalContent = input.attachments.length > 0 || block !== "" || earlierFiles.length > 0;
  draft.content = `${text}${block}`;
}

/** Thinking: when asked for, or automatically on a local model fast enough to think first. */
function decideThinking(draft: TurnDraft): void {
  const { input, model, services, text } = draft;
  draft.asksForFile = services.asksForFile?.(text) ?? false;
  draft.thinking =
    input.think ||
    (input.thinkingSetting === "auto" &&
      draft.local &&
      model.thinks === true &&
      (model.writeTokPerSec ?? 0) >= AUTOMATIC_THINKING_SPEED &&
      !draft.asksForFile);
}

/** The options every turn starts with. */
function startOptions(draft: TurnDraft): void {
  const { input, model, services, text, budget, notCarried, mentionsFile, passageTools } = draft;
  const filesLeftOut = (files: Attachment[]): string => {
    const rest = files.filter((file) => !notCarried.includes(file));
    const mentioned = rest.filter(mentionsFile);
    const others = rest.filter((file) => !mentioned.includes(file));
    return (
      attachmentBlock(mentioned, text, Math.floor(budget / 2), { ...passageTools, relevantOnly: true }) +
      attachmentBlock(others, text, Math.floor(budget / 4), { ...passageTools, relevantOnly: true })
    );
  };
  draft.options = {
    systemPrompt: "",
    maxTokens: 0,
    contextTokens: draft.contextTokens,
    thinking: draft.thinking,
    canAsk: true,
    askRefusal: services.setsLength?.(text) ? ASK_REFUSAL_LENGTH : undefined,
    filesLeftOut,
    answerCheck: (reply) => codeLanguageCheck(text, reply),
    permissions: input.permissions,
    modelName: model.label,
    hosted: model.connectionKind === "hosted",
    replaces: input.replaces,
    hasExternalContent: draft.externalContent,
  };
}

/** The memory, the knowledge base and the project, asked in parallel; a failing one is left out. */
async function askProviders(draft: TurnDraft): Promise<void> {
  const { input, model, services, text, entries, contextTokens, local, cloud } = draft;
  // The session's flag, as it is when a tool is called: the answer's own tool rounds may have read
  // outside content by then.
  const hasExternal = (): boolean => draft.session.hasExternalContent || draft.externalContent;
  const memory = services.memory;
  const useMemory = memory !== undefined && memory.enabled && (!cloud || memory.withCloud);
  const projects = services.projects;
  const projectId = input.projectId;
  const knowledgeBase = services.knowledge;
  const [memoryAnswer, knowledge, project] = await Promise.all([
    quietly<MemoryAnswer>(
      useMemory ? () => memory.forRequest(text, contextTokens, input.chatId, hasExternal) : undefined,
    ),
    quietly<KnowledgeAnswer>(
      knowledgeBase
        ? () =>
            knowledgeBase.forRequest(input.chatId, {
              cloud,
              hasExternalContent: hasExternal,
              contextTokens,
              earlier: earlierCitedPassages(entries),
            })
        : undefined,
    ),
    quietly<ProjectTools>(
      projects && projectId
        ? () => {
            const pending = entries
              .filter((entry) => entry.changeSet?.status === "pending")
              .flatMap(
                (entry) => entry.changeSet?.files.filter((file) => file.keep !== false).map((file) => file.path) ?? [],
              );
            const { state, watch } = taskState(entries, model.label);
            return projects.forChat(projectId, { contextTokens, local, pending, state, watch });
          }
        : undefined,
    ),
  ]);
  draft.memoryAnswer = memoryAnswer;
  draft.knowledge = knowledge;
  draft.project = project;
}

/**
 * Whether the turn ends here: the chat may have started another answer, or the user stopped,
 * while the providers answered.
 */
function overtaken(draft: TurnDraft): boolean {
  const { input, session } = draft;
  if (session.busy) return true;
  if (!input.signal.aborted) return false;
  if (!input.replaces) session.addStopped(draft.display, draft.content, input.attachments);
  return true;
}

/**
 * The memory and the knowledge base. Whether the turn ends here: when the knowledge base may not
 * go to this model, the app answers itself.
 */
function addMemoryAndKnowledge(draft: TurnDraft): boolean {
  const { options, pieces, memoryAnswer, knowledge, text } = draft;
  if (memoryAnswer?.prompt) pieces.memory = memoryAnswer.prompt;
  if (memoryAnswer?.used) options.memoriesUsed = memoryAnswer.used;
  if (knowledge && !knowledge.tools && knowledge.blocked.length > 0) {
    const answer = localOnlySentence(knowledge.blocked);
    draft.session.addLocalAnswer(draft.display, draft.content, answer, PRODUCT_NAME, [], draft.input.replaces);
    return true;
  }
  if (knowledge?.prompt) pieces.knowledge = knowledge.prompt;
  draft.documentsInBase = (knowledge?.datasets ?? []).some((dataset) => dataset.documents > 0);
  if (draft.documentsInBase) {
    options.hasExternalContent = true;
    // Answers from the user's documents also get their figures checked, once the code is right.
    options.answerCheck = (reply, context) => codeLanguageCheck(text, reply) ?? figuresCheck(reply, context);
  }
  return false;
}

/** The connectors, asked with the previous question too, and the project. */
async function addConnectorsAndProject(draft: TurnDraft): Promise<void> {
  const { input, options, pieces, project, text, userEntries } = draft;
  const previousQuestion = userEntries[userEntries.length - 1]?.display ?? "";
  const connectorList = draft.services.connectors;
  const connectors = await quietly(
    connectorList
      ? () => connectorList.tools(`${previousQuestion}\n${text}`, draft.local, draft.contextTokens)
      : undefined,
  );
  if (connectors?.hint) pieces.connectors = connectors.hint;
  draft.connectorTools = connectors?.tools;
  if (project) {
    draft.projectTools = input.projectHold
      ? holdToolSet(project, input.projectHold, input.chatId, WAIT_PROJECT)
      : project;
    pieces.project = project.hint();
    options.temperature = 0.2;
  }
  options.prefix = { key: input.chatId, shared: !draft.knowledge?.tools && !project };
}

/**
 * The other features' tool sets: pictures (with the chat's pictures), videos, documents and file
 * edits. The document tools hide behind an opener when the chat holds a Word or PDF file to edit,
 * or when nothing hints that a file is wanted.
 */
function addFeatureTools(draft: TurnDraft): void {
  const { input, model, services, text, entries, earlierFiles, mentionsFile } = draft;
  const pictures = chatPictures(input.attachments, entries);
  draft.options.readingNote = readingNote(input.attachments, model);

  const localId = draft.local ? model.id : undefined;
  draft.pictureTools = services.pictures?.(text, pictures, localId);
  const lastPicture = [...entries].reverse().flatMap((entry) => [...(entry.created ?? [])].reverse())[0];
  draft.videoTools = services.videos?.(
    text,
    lastPicture ? { id: lastPicture.id, prompt: String(lastPicture.prompt ?? "") } : undefined,
    localId,
  );
  const allFiles = [...input.attachments, ...earlierFiles];
  draft.pdfs = allFiles.filter((file) => /\.pdf$/i.test(file.name));
  const lastPdf = [...input.attachments, ...earlierFiles.filter(mentionsFile)]
    .filter((file) => /\.pdf$/i.test(file.name))
    .pop();
  const documentTools = services.documents?.(text, { onePage: lastPdf?.pages === 1 });
  const editTools = services.edits?.(allFiles, text);
  draft.documentTools = documentTools;
  draft.editTools = editTools;
  draft.documentSet = documentTools;
  draft.documentPrompt = documentTools?.prompt;
  if (!documentTools) return;
  const madeFileBefore = entries.some((entry) => (entry.createdFiles?.length ?? 0) > 0);
  const editableWordOrPdf = (editTools?.files ?? []).some((file) => /^(docx?|pdf)$/i.test(file.format));
  if (editableWordOrPdf) {
    draft.documentSet = new OpenerTool(
      {
        opener: "use_new_document",
        about: "make a new document, or give the attached file a new design, instead of editing it in place",
        step: "Opened the new-document tools",
        hint: documentTools.prompt,
        writesNext: true,
      },
      documentTools,
    );
    draft.documentPrompt = undefined;
  } else if (draft.pdfs.length === 0 && !madeFileBefore && !input.askedForFile && !draft.asksForFile) {
    draft.documentSet = new OpenerTool(
      {
        opener: "use_documents",
        about: "make a file to download: a PDF, Word, Excel, CSV or PowerPoint document",
        step: "Opened the document tools",
        hint: documentTools.prompt,
        writesNext: true,
      },
      documentTools,
    );
    draft.documentPrompt = documentTools.openerPrompt;
  }
}

/** The feature tool sets' prompts. */
function addToolPrompts(draft: TurnDraft): void {
  const { pictureTools, videoTools, documentTools, editTools, toolPrompts } = draft;
  if (pictureTools) {
    const prompt = pictureTools.available === false ? pictureTools.unavailablePrompt : pictureTools.prompt;
    if (prompt) toolPrompts.push(prompt);
  }
  if (videoTools) {
    const prompt = videoTools.available === false ? videoTools.unavailablePrompt : videoTools.prompt;
    if (prompt) toolPrompts.push(prompt);
  }
  if (draft.documentPrompt) toolPrompts.push(draft.documentPrompt);
  if (editTools?.prompt) toolPrompts.push(editTools.prompt);
  // The PDF prompt needs no edit set: text PDFs are not kept files, so there may be none to offer.
  const textPdfs = draft.pdfs.filter((file) => file.kind === "text" && !file.error && !file.fileId);
  const pdfPrompt = editTools?.pdfPrompt ?? (textPdfs.length > 0 ? documentTools?.pdfPrompt?.(textPdfs) : undefined);
  if (documentTools && pdfPrompt) toolPrompts.push(pdfPrompt);
}

/** Insisting on a tool when an answer claims a file it did not make or announces a search. */
function insistOnTools(draft: TurnDraft): void {
  const { pictureTools, videoTools, documentTools, editTools, documentsInBase } = draft;
  const featureSets = pictureTools || videoTools || documentTools || editTools;
  if (featureSets || documentsInBase) {
    draft.options.insistOnTool = (reply) =>
      (featureSets !== undefined && claimsFile(reply) && !reply.trimEnd().endsWith("?")) ||
      (documentsInBase && announcesSearch(reply));
  }
}

/** The answer's length, now that the tool sets are known. */
function setAnswerLength(draft: TurnDraft): void {
  const { model } = draft;
  const floor = draft.project || draft.documentTools || draft.editTools ? 8192 : undefined;
  draft.options.maxTokens = answerTokens({
    setting: draft.input.answerLength,
    contextTokens: draft.contextTokens,
    writeTokPerSec: model.writeTokPerSec,
    thinking: draft.thinking,
    floor,
    cloud: draft.cloud,
  });
}

/** What ran, as the answer records it. */
function recordRun(draft: TurnDraft): void {
  const { options, thinking } = draft;
  const info = draft.model.runInfo?.(thinking, options.temperature);
  options.run = {
    think: draft.input.think ? "on" : thinking ? "auto" : "off",
    contextTokens: draft.contextTokens,
    maxTokens: options.maxTokens,
    ...(info ? { sampling: info.sampling, model: info.model } : {}),
  };
}

/**
 * The web and the browser. The browser's tools come only with the user's permissions over that
 * browser (its site approvals live there); they are held by one answering chat at a time, and hide
 * behind their opener while the panel is closed.
 */
function addWebAndBrowser(draft: TurnDraft): void {
  const { input, services, model } = draft;
  const web = services.web;
  draft.web = web;
  draft.search = web?.search();
  draft.budgets = web?.pageBudgets(draft.contextTokens, model.readTokPerSec);
  const browser = services.browser;
  if (!browser || !services.browserTools || !input.browserHold || input.permissions?.browser !== browser) return;
  // Without its tools the open panel changes nothing in the turn.
  draft.browserOpen = browser.isOpen;
  const tools = services.browserTools({
    maxChars: draft.budgets?.maxChars ?? BROWSER_READING_CHARS,
    question: draft.text,
  });
  const held = holdToolSet(tools, input.browserHold, input.chatId, WAIT_BROWSER);
  if (draft.browserOpen) {
    draft.browserSet = held;
    draft.browserPrompt = tools.prompt;
  } else {
    draft.browserSet = new OpenerTool(
      {
        opener: "use_browser",
        about:
          "use websites in the browser beside the chat (it opens): open pages, read them, click, type and fill in forms",
        step: "Opened the browser tools",
        hint: tools.prompt,
      },
      held,
    );
  }
}

function usable(set: FeatureSet): ToolSet | undefined {
  return set && set.available !== false ? set : undefined;
}

function ownTools(draft: TurnDraft): (ToolSet | undefined)[] {
  return [draft.memoryAnswer?.tools, draft.knowledge?.tools, draft.connectorTools, draft.projectTools];
}

function madeTools(draft: TurnDraft): (ToolSet | undefined)[] {
  return [usable(draft.pictureTools), usable(draft.videoTools), draft.documentSet, draft.editTools];
}

function earlierLinks(draft: TurnDraft): string[] {
  return draft.entries.flatMap((entry) => entry.sources ?? []).flatMap((source) => (source.url ? [source.url] : []));
}

/**
 * A web turn: a web command, or Web turned on while the browser panel is closed. Links in the
 * message are read first; else the model searches with the web tools.
 */
async function sendWebTurn(draft: TurnDraft, command: RegExpExecArray | null): Promise<void> {
  const { input, model, session, options, pieces, toolPrompts, web, search, display, content, block } = draft;
  const featureTools = [...madeTools(draft), draft.browserSet, ...ownTools(draft)];
  const query = command?.[1]?.trim() ?? draft.text;
  const links = web?.findLinks(query) ?? [];
  if (web && links.length > 0) {
    options.systemPrompt = assembleInstructions({ ...pieces, toolPrompts });
    options.tools = combineToolSets(featureTools);
    await session.sendPrepared(
      model,
      display,
      NOTE_OPENING_LINK,
      async (signal) => {
        const results = await web.fetchResults(query, signal);
        const message =
          results.text.trim() !== "" ? fetchedResultsMessage(results.text, query) : nothingFoundMessage(query);
        return {
          prompt: { display, content: `${message}${block}`, attachments: input.attachments },
          sources: results.sources,
        };
      },
      options,
    );
    return;
  }
  if (!web || !search) {
    session.addLocalAnswer(display, content, WEB_UNAVAILABLE, PRODUCT_NAME, [], input.replaces);
    return;
  }
  const webTools = web.toolSet({
    search,
    question: query,
    earlierLinks: earlierLinks(draft),
    ...web.pageBudgets(draft.contextTokens, model.readTokPerSec),
    preapproved: input.web,
    onFound: input.onFound,
  });
  options.tools = combineToolSets([webTools, ...featureTools]);
  options.systemPrompt = assembleInstructions({ ...pieces, webTurn: true, toolPrompts });
  if (command || (input.web && draft.local && [model.id, model.label].some((name) => SMALL_GEMMA.test(name)))) {
    options.requireTool = {
      fallback: () => ({
        id: "app_search",
        name: "web_search",
        arguments: JSON.stringify({ query: searchQuery(query) }),
      }),
    };
  }
  await session.send(model, { display, content, attachments: input.attachments }, options);
}

/** Any other turn. With the panel open and Web on, the web tools come with the browser's. */
async function sendTurn(draft: TurnDraft): Promise<void> {
  const { input, model, options, web, budgets, search, browserSet, browserOpen, knowledge, display, content } = draft;
  const webTools =
    web && budgets && browserOpen && input.web
      ? web.toolSet({
          search,
          question: draft.text,
          earlierLinks: earlierLinks(draft),
          ...budgets,
          preapproved: true,
          onFound: input.onFound,
        })
      : undefined;
  options.tools = combineToolSets([webTools, browserSet, ...madeTools(draft), ...ownTools(draft)]);
  options.systemPrompt = assembleInstructions({
    ...draft.pieces,
    webTools: webTools !== undefined,
    searchAvailable: search !== undefined,
    browserInPlay: browserSet !== undefined,
    browserPrompt: draft.browserPrompt,
    toolPrompts: draft.toolPrompts,
  });
  if (
    draft.documentsInBase &&
    input.attachments.length === 0 &&
    !(knowledge?.documentsWhole && !knowledge.datasets.some((set) => set.tables > 0))
  ) {
    options.requireTool = {
      only: ["search_documents", "read_document", "query_data"],
      fallback: () => ({
        id: "app_search",
        name: "search_documents",
        arguments: JSON.stringify({ query: searchQuery(draft.text) }),
      }),
    };
  }
  // The model is told which page the open panel shows, so that it can read it.
  const page = browserSet && browserOpen ? draft.services.browser?.current() : undefined;
  const withPage = page ? `${content}\n\n${browserNote(page.title, page.url)}` : content;
  await draft.session.send(model, { display, content: withPage, attachments: input.attachments }, options);
}

/** Assembles the turn of one message and hands it to the chat's session. */
export async function assembleTurn(input: TurnInput): Promise<void> {
  const draft = startDraft(input);
  readAttachments(draft);
  decideThinking(draft);
  startOptions(draft);
  await askProviders(draft);
  if (overtaken(draft)) return;
  if (addMemoryAndKnowledge(draft)) return;
  await addConnectorsAndProject(draft);
  addFeatureTools(draft);
  addToolPrompts(draft);
  insistOnTools(draft);
  setAnswerLength(draft);
  recordRun(draft);
  addWebAndBrowser(draft);
  const command = WEB_COMMAND.exec(input.text);
  if (command || (input.web && !draft.browserOpen)) await sendWebTurn(draft, command);
  else await sendTurn(draft);
}
