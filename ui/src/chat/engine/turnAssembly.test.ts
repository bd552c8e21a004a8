import { afterEach, describe, expect, it } from "vitest";
import { BROWSER_TOOL_SPECS, BROWSING_GUIDANCE, BrowserPanel, BrowserTools, passageTools } from "../../web";
import { fakeShell, type FakeShell } from "../models/testing/shell";
import { ATTACHED_FILES_LINE, attachmentBlock, fileBudget } from "./budget";
import { ChatSession } from "./session";
import type { Permissions } from "./loopTypes";
import type { ChatServices } from "./services";
import { ScriptedModel, call } from "./testing/scriptedModel";
import { ExclusiveHold } from "./tools";
import { assembleTurn, earlierCitedPassages } from "./turnAssembly";
import type { Attachment, ChangeSet, ChatEntry, Source } from "./types";

// On an 8,192-token context at the default reading speed the file budget is 2,700 characters:
// the new files get all of it, mentioned ones half, other long ones a quarter.
const CONTEXT = 8192;

function textFile(name: string, text: string): Attachment {
  return { name, kind: "text", text };
}

// A paragraph of 600 characters, so that each is a passage of its own and one fits a quarter of
// the budget. The filler shares no word with the questions below.
function paragraph(lead: string): string {
  return `${lead} ${"Zzz qqq xxx. ".repeat(60)}`.slice(0, 600);
}

const LONG_FILE = textFile(
  "tomato-harvest.txt",
  [
    paragraph("Rows one to four."),
    paragraph("The tomato harvest came to 40 kilograms."),
    paragraph("Rows five to eight."),
    paragraph("Frost and cold weather arrive in late October."),
    ...Array.from({ length: 6 }, (_, index) => paragraph(`Appendix ${index + 1}.`)),
  ].join("\n\n"),
);

let nextId = 1;

// An earlier question as its turn stored it: with the block of its files as that turn sent them.
function question(text: string, attachments?: Attachment[]): ChatEntry {
  const block = attachments
    ? attachmentBlock(attachments, text, fileBudget(CONTEXT, undefined), { tools: passageTools })
    : "";
  return {
    id: nextId++,
    role: "user",
    display: text,
    content: `${text}${block}`,
    ...(attachments ? { attachments } : {}),
  };
}

function answer(text: string, fields: Partial<ChatEntry> = {}): ChatEntry {
  return { id: nextId++, role: "assistant", display: text, content: text, status: "done", ...fields };
}

function madeDocument(name: string, source: string): Partial<ChatEntry> {
  return { createdFiles: [{ id: `file-${name}`, name, format: "docx", source }] };
}

/** Assembles one turn after `earlier` and gives the headers of the files in the message sent. */
async function sentFiles(earlier: ChatEntry[], text: string, attachments: Attachment[] = []): Promise<string[]> {
  const session = new ChatSession();
  session.restore(earlier);
  const model = new ScriptedModel([{ text: "Done." }], { contextTokens: CONTEXT });
  await assembleTurn({
    chatId: "chat",
    session,
    model,
    text,
    web: false,
    think: false,
    attachments,
    askedForFile: false,
    services: {},
    answerLength: "auto",
    thinkingSetting: "off",
    passages: passageTools,
    signal: new AbortController().signal,
  });
  const sent = model.requests[0]!.messages.at(-1)!.content;
  const block = sent.includes(ATTACHED_FILES_LINE) ? sent.slice(sent.indexOf(ATTACHED_FILES_LINE)) : "";
  return [...block.matchAll(/^\[file: ([^\]]+)\](.*)$/gm)].map((match) => `${match[1]}${match[2]}`);
}

describe("the attachment block of a turn", () => {
  it("gives the new files the whole budget", async () => {
    const notes = textFile("notes.txt", paragraph("Meeting notes.").repeat(4));
    expect(await sentFiles([], "Summarise these notes", [notes])).toEqual(["notes.txt"]);
  });

  const madeEarlier = [question("Write me a report"), answer("Here it is.", madeDocument("Report.docx", "# Report"))];
  const threeMore = [1, 2, 3].flatMap((turn) => [question(`Question ${turn}`), answer(`Answer ${turn}`)]);

  it.each<[string, ChatEntry[], string, string[]]>([
    [
      "a document made within the last three messages, mentioned",
      madeEarlier,
      "Make the document shorter",
      ["Report (the document you made, as Markdown)"],
    ],
    ["the same document, not mentioned", madeEarlier, "Who painted the Mona Lisa?", []],
    [
      "a document made before the last three messages, mentioned",
      [...madeEarlier, ...threeMore],
      "Make the document shorter",
      [],
    ],
  ])("offers the Markdown of %s", async (_name, earlier, text, files) => {
    expect(await sentFiles(earlier, text)).toEqual(files);
  });

  const longEarlier = [question("Here is my garden log", [LONG_FILE]), answer("Thanks, I read it.")];

  it.each<[string, string, string[]]>([
    [
      "a long earlier file named by the message comes back",
      "How many kilograms did the tomato crop give?",
      ["tomato-harvest.txt (long: these are the parts about the question; ask about other parts by name)"],
    ],
    [
      "a long earlier file comes back with passages about the message",
      "Will the weather turn cold soon?",
      ["tomato-harvest.txt (long: these are the parts about the question; ask about other parts by name)"],
    ],
    ["a long earlier file without passages about the message stays out", "Who painted the Mona Lisa?", []],
  ])("%s", async (_name, text, files) => {
    expect(await sentFiles(longEarlier, text)).toEqual(files);
  });

  it("does not send a short earlier file again, which the history already carries", async () => {
    const short = textFile("tomato-notes.txt", "The tomato plants need water every day.");
    const earlier = [question("My notes", [short]), answer("Noted.")];
    expect(await sentFiles(earlier, "What did my tomato notes say?")).toEqual([]);
  });

  it("keeps a mentioned long file to half the budget and another to a quarter", async () => {
    const session = new ChatSession();
    session.restore(longEarlier);
    const model = new ScriptedModel([{ text: "Done." }], { contextTokens: CONTEXT });
    const turn = (text: string) =>
      assembleTurn({
        chatId: "chat",
        session,
        model,
        text,
        web: false,
        think: false,
        attachments: [],
        askedForFile: false,
        services: {},
        answerLength: "auto",
        thinkingSetting: "off",
        passages: passageTools,
        signal: new AbortController().signal,
      });
    await turn("Tell me about the tomato harvest and the cold weather");
    const mentioned = model.requests[0]!.messages.at(-1)!.content;
    // Both paragraphs are about the question; two 600-character passages fit half of 2,700.
    expect(mentioned).toContain("The tomato harvest came to 40 kilograms.");
    expect(mentioned).toContain("Frost and cold weather arrive in late October.");

    model.script({ text: "Done." });
    await turn("Will cold weather come before the kilograms are in?");
    const other = model.requests[1]!.messages.at(-1)!.content;
    // Not named: both paragraphs are about the question, but a quarter of the budget holds one, the
    // one that matches the most words.
    expect(other).toContain("Frost and cold weather arrive in late October.");
    expect(other).not.toContain("The tomato harvest came to 40 kilograms.");
  });
});

describe("earlier cited passages", () => {
  const passage = (n: number, text: string, url?: string): Source => ({
    n,
    title: `Document ${n}`,
    passage: text,
    documentId: `doc-${n}`,
    page: n,
    ...(url ? { url } : {}),
  });

  it("passes on the passages the last three answers cite, newest first, without repeats", () => {
    const entries = [
      question("q1"),
      answer("Oldest [1].", { sources: [passage(1, "too old")] }),
      question("q2"),
      answer("Cites [1] and [2–3].", { sources: [passage(1, "alpha"), passage(2, "beta"), passage(3, "gamma")] }),
      question("q3"),
      answer("Cites [1, 4].", {
        sources: [passage(1, "alpha"), passage(4, "delta", "https://web.example/"), passage(5, "epsilon")],
      }),
      question("q4"),
      answer("Cites [2-60] [7].", { sources: [passage(2, "wide range"), passage(7, "eta")] }),
    ];
    expect(earlierCitedPassages(entries).map((item) => item.passage)).toEqual(["eta", "alpha", "beta", "gamma"]);
    expect(earlierCitedPassages(entries)[0]).toEqual({
      title: "Document 7",
      passage: "eta",
      documentId: "doc-7",
      page: 7,
    });
  });

  it("passes on at most six", () => {
    const sources = Array.from({ length: 8 }, (_, index) => passage(index + 1, `passage ${index + 1}`));
    const entries = [question("q"), answer("All of them [1-8].", { sources })];
    expect(earlierCitedPassages(entries)).toHaveLength(6);
  });
});

describe("the browser in a turn", () => {
  const PAGE = { url: "https://shop.example.com/", title: "Acme Shop", ready: "complete" };
  let backend: FakeShell | undefined;

  afterEach(() => {
    backend?.stop();
    backend = undefined;
  });

  // The real panel and tools over the stand-in command scheme; the panel is shown where the side
  // panel would place it as soon as it opens.
  function browserServices(open: boolean): { panel: BrowserPanel; services: ChatServices } {
    backend = fakeShell({
      browser_show: () => null,
      browser_check: () => null,
      browser_navigate: () => PAGE,
      browser_read: () => ({ ...PAGE, text: '[1] searchbox "Search"', above: false, below: false, changing: false }),
    });
    const panel = new BrowserPanel();
    panel.subscribe(() => {
      if (panel.panelOpen && !panel.created) void panel.place({ x: 0, y: 0, width: 600, height: 700 });
    });
    panel.add("example.com");
    if (open) panel.setOpen(true);
    const services: ChatServices = {
      browser: panel,
      browserTools: (input) => new BrowserTools({ driver: panel, sites: panel, ...input }),
    };
    return { panel, services };
  }

  // The standing approvals as the chat list has them: told to forget sites in `browser`.
  const approvals = (browser: ChatServices["browser"]): Permissions => ({
    allows: () => false,
    allowAlways: () => undefined,
    browser,
  });

  async function turn(
    model: ScriptedModel,
    services: ChatServices,
    options: { web?: boolean; hold?: ExclusiveHold | null; permissions?: Permissions | null } = {},
  ) {
    const session = new ChatSession();
    await assembleTurn({
      chatId: "chat",
      session,
      model,
      text: "Find a 1 TB SSD on Acme",
      web: options.web ?? false,
      think: false,
      attachments: [],
      askedForFile: false,
      services,
      answerLength: "auto",
      thinkingSetting: "off",
      permissions: options.permissions === null ? undefined : (options.permissions ?? approvals(services.browser)),
      browserHold: options.hold === null ? undefined : (options.hold ?? new ExclusiveHold()),
      passages: passageTools,
      signal: new AbortController().signal,
    });
    return session;
  }

  const calling = (name: string, args: unknown = {}) => ({
    calls: [{ id: `call-${name}`, name, arguments: JSON.stringify(args) }],
  });

  it("offers the browser behind use_browser while the panel is closed, and holds it for the chat", async () => {
    const { panel, services } = browserServices(false);
    const hold = new ExclusiveHold();
    const model = new ScriptedModel([
      calling("use_browser"),
      calling("browser_open", { url: "shop.example.com" }),
      { text: "It is open." },
    ]);
    const session = await turn(model, services, { hold });

    expect(model.requests[0]!.tools?.map((tool) => tool.name)).toEqual(["use_browser", "ask_user"]);
    expect(model.requests[0]!.tools?.[0]?.description).toBe(
      "Get the tools to use websites in the browser beside the chat (it opens): open pages, read them, click, type and fill in forms.",
    );
    expect(model.requests[0]!.messages[0]!.content).not.toContain(BROWSING_GUIDANCE);
    const opened = model.requests[1]!.messages.at(-1)!.content;
    expect(opened).toBe(
      `The tools are ready: browser_open, browser_read, browser_click, browser_type, browser_scroll, browser_media, browser_back.\n${BROWSING_GUIDANCE}`,
    );
    expect(model.requests[2]!.messages.at(-1)!.content).toMatch(/^Opened Acme Shop\.\n/);
    const answer = session.entries.at(-1)!;
    expect(answer.steps).toEqual(["Opened the browser tools", "Open shop.example.com in the browser"]);
    expect(answer.sources).toEqual([{ n: 1, title: "Acme Shop", url: "https://shop.example.com/" }]);
    expect(panel.panelOpen).toBe(true);
    expect(hold.holder).toBe("chat");
  });

  it("offers no browser tools without the user's permissions over this browser or the shared hold", async () => {
    const { services } = browserServices(true);
    const cases: { permissions?: Permissions | null; hold?: ExclusiveHold | null }[] = [
      { permissions: null },
      { permissions: approvals(undefined) },
      { permissions: approvals(new BrowserPanel()) },
      { hold: null },
    ];
    for (const options of cases) {
      const model = new ScriptedModel([{ text: "No browser here." }]);
      await turn(model, services, options);
      expect(model.requests[0]!.tools?.map((tool) => tool.name) ?? []).not.toContain("browser_open");
      expect(model.requests[0]!.tools?.map((tool) => tool.name) ?? []).not.toContain("use_browser");
      expect(model.requests[0]!.messages[0]!.content).not.toContain(BROWSING_GUIDANCE);
    }
  });

  it("offers the browser tools with the guidance and names the page while the panel is open", async () => {
    const { panel, services } = browserServices(true);
    await panel.open(PAGE.url);
    // With Web on and the panel open the turn is no web turn: no search function is needed.
    const model = new ScriptedModel([{ text: "It shows a search box." }]);
    await turn(model, services, { web: true });
    const request = model.requests[0]!;
    expect(request.tools?.map((tool) => tool.name)).toEqual([
      ...BROWSER_TOOL_SPECS.map((spec) => spec.name),
      "ask_user",
    ]);
    expect(request.messages[0]!.content).toContain(`\n\n${BROWSING_GUIDANCE}`);
    expect(request.messages.at(-1)!.content).toBe(
      "Find a 1 TB SSD on Acme\n\n(The browser beside the chat is showing “Acme Shop” (https://shop.example.com/); use browser_read to see it.)",
    );
  });
});

describe("a project chat's answer", () => {
  it("hands the project its task state and watch list, adds its hint, and drops a change set taken back", async () => {
    const session = new ChatSession();
    const applied: ChangeSet = {
      projectId: "p",
      status: "applied",
      files: [{ kind: "create", path: "a.ts", after: "a\n" }],
      written: { "a.ts": "hash-a" },
    };
    const pending: ChangeSet = {
      projectId: "p",
      status: "pending",
      files: [
        { kind: "edit", path: "b.ts", before: "", after: "b\n" },
        { kind: "edit", path: "c.ts", before: "", after: "c\n", keep: false },
      ],
    };
    session.restore([
      question("Start"),
      answer("Started.", { plan: [{ step: "a.ts", done: true }], changeSet: applied, modelName: "Earlier model" }),
      question("Go on"),
      answer("Prepared.", { changeSet: pending }),
    ]);
    const inputs: unknown[] = [];
    const staged: ChangeSet = { ...pending, files: [{ kind: "create", path: "d.ts", after: "d\n" }] };
    let calls = 0;
    const project = {
      specs: [{ name: "project_stage", description: "", parameters: { type: "object" } }],
      hint: () => "THE PROJECT HINT",
      describe: () => ({ go: "Stage" }),
      // Stages a file, then takes it back.
      run: async () =>
        (calls += 1) === 1 ? { content: "staged", changeSet: staged } : { content: "unstaged", changeSet: undefined },
    };
    const services: ChatServices = {
      projects: {
        forChat: async (_id, input) => {
          inputs.push(input);
          return project;
        },
        apply: async () => ({ conflicts: [] }),
        fingerprints: async () => ({}),
        runGit: async () => ({ text: "" }),
        undo: async () => ({ done: true, conflicts: [], notes: [] }),
      },
    };
    const model = new ScriptedModel([
      { calls: [call("project_stage", {})] },
      { calls: [call("project_stage", {}, "second")] },
      { text: "Nothing to change after all." },
    ]);
    await assembleTurn({
      chatId: "chat",
      session,
      model,
      text: "Change d.ts",
      web: false,
      think: false,
      attachments: [],
      askedForFile: false,
      services,
      answerLength: "auto",
      thinkingSetting: "off",
      passages: passageTools,
      projectId: "p",
      signal: new AbortController().signal,
    });

    expect(inputs).toEqual([
      {
        contextTokens: 32768,
        local: false,
        pending: ["b.ts"],
        state: {
          plan: [{ step: "a.ts", done: true }],
          record: ["Applied: a.ts (new, +1 −0)"],
          previousModel: "Earlier model",
        },
        watch: { "a.ts": "hash-a" },
      },
    ]);
    expect(model.requests[0]!.messages[0]!.content).toContain("THE PROJECT HINT");
    expect(session.entries.at(-1)!.changeSet).toBeUndefined();
  });
});
