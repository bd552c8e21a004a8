// Turn assembly: what goes with one message before it reaches the agent loop — the attachments
// and how much of them, thinking, the answer's length, the context providers, the tool sets of the
// other features and the order of the system instructions.

import { answerTokens, type AnswerLengthSetting } from "./answerLength";
import { attachmentBlock, fileBudget, type PassageTools } from "./budget";
import { claimsFile, announcesSearch, codeLanguageCheck, figuresCheck, searchQuery } from "./heuristics";
import { assembleInstructions } from "./instructions";
import { AUTOMATIC_THINKING_SPEED } from "./modelSettings";
import type {
  ChatServices,
  ChatPicture,
  EarlierPassage,
  KnowledgeAnswer,
  MemoryAnswer,
  ProjectTools,
} from "./services";
import type { Permissions, SendOptions } from "./agentLoop";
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
  const names = new Map<string, number>();
  for (const file of [...newFiles, ...earlier]) {
    if (file.kind !== "image" || !file.image || seenImages.has(file.image)) continue;
    seenImages.add(file.image);
    const count = (names.get(file.name) ?? 0) + 1;
    names.set(file.name, count);
    const name = count === 1 ? file.name : file.name.replace(/(\.[^.]*)?$/, (extension) => ` (${count})${extension}`);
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

/** Assembles the turn of one message and hands it to the chat's session. */
export async function assembleTurn(input: TurnInput): Promise<void> {
  const { session, model, services, text } = input;
  const local = model.kind === "local";
  const cloud = model.kind === "cloud";
  const contextTokens = model.contextTokens ?? DEFAULT_CONTEXT_TOKENS;
  const budget = fileBudget(contextTokens, model.readTokPerSec);
  const entries = session.entries;

  // 1. Attachments.
  const mentionsFile = fileMentions(text);
  const userEntries = entries.filter((entry) => entry.role === "user");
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
  const longEarlier = earlierFiles.filter((file) => textLength(file) > budget);
  const mentionedLong = longEarlier.filter(mentionsFile);
  const otherLong = longEarlier.filter((file) => !mentionedLong.includes(file));
  const tools = { tools: input.passages };
  const block =
    attachmentBlock(input.attachments, text, budget, tools) +
    attachmentBlock([...madeSources.filter(mentionsFile), ...mentionedLong], text, Math.floor(budget / 2), tools) +
    attachmentBlock(otherLong, text, Math.floor(budget / 4), { ...tools, relevantOnly: true });
  const externalContent = input.attachments.length > 0 || block !== "" || earlierFiles.length > 0;

  // 2. Thinking.
  const asksForFile = services.asksForFile?.(text) ?? false;
  const thinking =
    input.think ||
    (input.thinkingSetting === "auto" &&
      local &&
      model.thinks === true &&
      (model.writeTokPerSec ?? 0) >= AUTOMATIC_THINKING_SPEED &&
      !asksForFile);

  // 4. The options every turn starts with.
  const filesLeftOut = (files: Attachment[]): string => {
    const rest = files.filter((file) => !longEarlier.includes(file));
    const mentioned = rest.filter(mentionsFile);
    const others = rest.filter((file) => !mentioned.includes(file));
    return (
      attachmentBlock(mentioned, text, Math.floor(budget / 2), { ...tools, relevantOnly: true }) +
      attachmentBlock(others, text, Math.floor(budget / 4), { ...tools, relevantOnly: true })
    );
  };
  const options: SendOptions = {
    systemPrompt: "",
    maxTokens: 0,
    contextTokens,
    thinking,
    canAsk: true,
    askRefusal: services.setsLength?.(text) ? ASK_REFUSAL_LENGTH : undefined,
    filesLeftOut,
    answerCheck: (reply) => codeLanguageCheck(text, reply),
    permissions: input.permissions,
    modelName: model.label,
    hosted: model.connectionKind === "hosted",
    replaces: input.replaces,
    hasExternalContent: externalContent,
  };

  // 5. Providers, in parallel.
  const hasExternal = session.hasExternalContent || externalContent;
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
            const summary = projects.summary?.(entries, model.label) ?? {};
            const pending = entries
              .filter((entry) => entry.changeSet?.status === "pending")
              .flatMap((entry) => entry.changeSet?.files.filter((file) => file.keep).map((file) => file.path) ?? []);
            return projects.forChat(projectId, {
              contextTokens,
              local,
              pending,
              plan: summary.plan,
              history: summary.history,
            });
          }
        : undefined,
    ),
  ]);

  // 6. The chat may have started another answer, or the user stopped, meanwhile.
  if (session.busy) return;
  const display = text;
  const content = `${text}${block}`;
  if (input.signal.aborted) {
    if (!input.replaces) session.addStopped(display, content, input.attachments);
    return;
  }

  // 7. Memory and knowledge.
  const pieces: { memory?: string; knowledge?: string; connectors?: string; project?: string } = {};
  if (memoryAnswer?.prompt) pieces.memory = memoryAnswer.prompt;
  if (memoryAnswer?.used) options.memoriesUsed = memoryAnswer.used;
  if (knowledge && !knowledge.tools && knowledge.blocked.length > 0) {
    session.addLocalAnswer(display, content, localOnlySentence(knowledge.blocked), PRODUCT_NAME, [], input.replaces);
    return;
  }
  if (knowledge?.prompt) pieces.knowledge = knowledge.prompt;
  const documentsInBase = (knowledge?.datasets ?? []).some((dataset) => dataset.documents > 0);
  if (documentsInBase) {
    options.hasExternalContent = true;
    // Answers from the user's documents also get their figures checked, once the code is right.
    options.answerCheck = (reply, context) => codeLanguageCheck(text, reply) ?? figuresCheck(reply, context);
  }

  // 8. Connectors and the project.
  const previousQuestion = userEntries[userEntries.length - 1]?.display ?? "";
  const connectorList = services.connectors;
  const connectors = await quietly(
    connectorList ? () => connectorList.tools(`${previousQuestion}\n${text}`, local, contextTokens) : undefined,
  );
  if (connectors?.hint) pieces.connectors = connectors.hint;
  let projectTools: ToolSet | undefined;
  if (project) {
    projectTools = input.projectHold ? holdToolSet(project, input.projectHold, input.chatId, WAIT_PROJECT) : project;
    pieces.project = project.hint();
    options.temperature = 0.2;
  }
  options.prefix = { key: input.chatId, shared: !knowledge?.tools && !project };

  // 9. Pictures of the chat.
  const pictures = chatPictures(input.attachments, entries);
  options.readingNote = readingNote(input.attachments, model);

  // 10. The other features' tool sets.
  const localId = local ? model.id : undefined;
  const pictureTools = services.pictures?.(text, pictures, localId);
  const lastPicture = [...entries].reverse().flatMap((entry) => [...(entry.created ?? [])].reverse())[0];
  const videoTools = services.videos?.(
    text,
    lastPicture ? { id: lastPicture.id, prompt: String(lastPicture.prompt ?? "") } : undefined,
    localId,
  );
  const allFiles = [...input.attachments, ...earlierFiles];
  const pdfs = allFiles.filter((file) => /\.pdf$/i.test(file.name));
  const lastPdf = [...input.attachments, ...earlierFiles.filter(mentionsFile)]
    .filter((file) => /\.pdf$/i.test(file.name))
    .pop();
  const documentTools = services.documents?.(text, { onePage: lastPdf?.pages === 1 });
  const editTools = services.edits?.(allFiles, text);
  const madeFileBefore = entries.some((entry) => (entry.createdFiles?.length ?? 0) > 0);
  let documentSet: ToolSet | undefined = documentTools;
  let documentPrompt: string | undefined = documentTools?.prompt;
  if (documentTools) {
    const editableWordOrPdf = (editTools?.files ?? []).some((file) => /^(docx?|pdf)$/i.test(file.format));
    if (editableWordOrPdf) {
      documentSet = new OpenerTool(
        {
          opener: "use_new_document",
          about: "make a new document, or give the attached file a new design, instead of editing it in place",
          step: "Opened the new-document tools",
          hint: documentTools.prompt,
          writesNext: true,
        },
        documentTools,
      );
      documentPrompt = undefined;
    } else if (pdfs.length === 0 && !madeFileBefore && !input.askedForFile && !asksForFile) {
      documentSet = new OpenerTool(
        {
          opener: "use_documents",
          about: "make a file to download: a PDF, Word, Excel, CSV or PowerPoint document",
          step: "Opened the document tools",
          hint: documentTools.prompt,
          writesNext: true,
        },
        documentTools,
      );
      documentPrompt = documentTools.openerPrompt;
    }
  }

  // 11. Their prompts.
  const toolPrompts: string[] = [];
  if (pictureTools) {
    const prompt = pictureTools.available === false ? pictureTools.unavailablePrompt : pictureTools.prompt;
    if (prompt) toolPrompts.push(prompt);
  }
  if (videoTools) {
    const prompt = videoTools.available === false ? videoTools.unavailablePrompt : videoTools.prompt;
    if (prompt) toolPrompts.push(prompt);
  }
  if (documentPrompt) toolPrompts.push(documentPrompt);
  if (editTools?.prompt) toolPrompts.push(editTools.prompt);
  // The PDF prompt needs no edit set: text PDFs are not kept files, so there may be none to offer.
  const textPdfs = pdfs.filter((file) => file.kind === "text" && !file.error && !file.fileId);
  const pdfPrompt = editTools?.pdfPrompt ?? (textPdfs.length > 0 ? documentTools?.pdfPrompt?.(textPdfs) : undefined);
  if (documentTools && pdfPrompt) toolPrompts.push(pdfPrompt);

  // 12. Insisting on a tool.
  const featureSets = pictureTools || videoTools || documentTools || editTools;
  if (featureSets || documentsInBase) {
    options.insistOnTool = (reply) =>
      (featureSets !== undefined && claimsFile(reply) && !reply.trimEnd().endsWith("?")) ||
      (documentsInBase && announcesSearch(reply));
  }

  // 3. The answer's length, now that the tool sets are known.
  const floor = project || documentTools || editTools ? 8192 : undefined;
  options.maxTokens = answerTokens({
    setting: input.answerLength,
    contextTokens,
    writeTokPerSec: model.writeTokPerSec,
    thinking,
    floor,
    cloud,
  });

  // 13. What ran.
  const info = model.runInfo?.(thinking, options.temperature);
  options.run = {
    think: input.think ? "on" : thinking ? "auto" : "off",
    contextTokens,
    maxTokens: options.maxTokens,
    ...(info ? { sampling: info.sampling, model: info.model } : {}),
  };

  // 14. The web and the browser. The browser's tools are held by one answering chat at a time, and
  // hide behind their opener while the panel is closed.
  const web = services.web;
  const search = web?.search();
  const budgets = web?.pageBudgets(contextTokens, model.readTokPerSec);
  const browser = services.browser;
  const browserOpen = browser?.isOpen === true;
  let browserSet: ToolSet | undefined;
  let browserPrompt: string | undefined;
  if (browser && services.browserTools) {
    const tools = services.browserTools({ maxChars: budgets?.maxChars ?? BROWSER_READING_CHARS, question: text });
    const held = input.browserHold ? holdToolSet(tools, input.browserHold, input.chatId, WAIT_BROWSER) : tools;
    if (browserOpen) {
      browserSet = held;
      browserPrompt = tools.prompt;
    } else {
      browserSet = new OpenerTool(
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

  const usable = (set: ToolSet | undefined): ToolSet | undefined =>
    set && (set as { available?: boolean }).available !== false ? set : undefined;
  const ownTools = [memoryAnswer?.tools, knowledge?.tools, connectors?.tools, projectTools];
  const madeTools = [usable(pictureTools), usable(videoTools), documentSet, editTools];
  const featureTools = [...madeTools, browserSet, ...ownTools];
  const earlierLinks = (): string[] =>
    entries.flatMap((entry) => entry.sources ?? []).flatMap((source) => (source.url ? [source.url] : []));

  // 15. A web turn: a web command, or Web turned on while the browser panel is closed.
  const command = WEB_COMMAND.exec(text);
  if (command || (input.web && !browserOpen)) {
    const query = command?.[1]?.trim() ?? text;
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
      earlierLinks: earlierLinks(),
      ...web.pageBudgets(contextTokens, model.readTokPerSec),
      preapproved: input.web,
    });
    options.tools = combineToolSets([webTools, ...featureTools]);
    options.systemPrompt = assembleInstructions({ ...pieces, webTurn: true, toolPrompts });
    if (command || (input.web && local && [model.id, model.label].some((name) => SMALL_GEMMA.test(name)))) {
      options.requireTool = {
        fallback: () => ({
          id: "app_search",
          name: "web_search",
          arguments: JSON.stringify({ query: searchQuery(query) }),
        }),
      };
    }
    await session.send(model, { display, content, attachments: input.attachments }, options);
    return;
  }

  // 16. Any other turn. With the panel open and Web on, the web tools come with the browser's.
  const webTools =
    web && budgets && browserOpen && input.web
      ? web.toolSet({ search, question: text, earlierLinks: earlierLinks(), ...budgets, preapproved: true })
      : undefined;
  options.tools = combineToolSets([webTools, browserSet, ...madeTools, ...ownTools]);
  options.systemPrompt = assembleInstructions({
    ...pieces,
    webTools: webTools !== undefined,
    searchAvailable: search !== undefined,
    browserInPlay: browserSet !== undefined,
    browserPrompt,
    toolPrompts,
  });
  if (
    documentsInBase &&
    input.attachments.length === 0 &&
    !(knowledge?.documentsWhole && !knowledge.datasets.some((set) => set.tables > 0))
  ) {
    options.requireTool = {
      only: ["search_documents", "read_document", "query_data"],
      fallback: () => ({
        id: "app_search",
        name: "search_documents",
        arguments: JSON.stringify({ query: searchQuery(text) }),
      }),
    };
  }
  // The model is told which page the open panel shows, so that it can read it.
  const page = browserSet && browserOpen ? browser?.current() : undefined;
  const withPage = page ? `${content}\n\n${browserNote(page.title, page.url)}` : content;
  await session.send(model, { display, content: withPage, attachments: input.attachments }, options);
}
