import { describe, expect, it } from "vitest";
import {
  announcesSearch,
  callSignature,
  claimsFile,
  cleanContinuation,
  codeLanguageCheck,
  dropOverlap,
  dropWrittenSections,
  figuresCheck,
  isCutOff,
  looksLikeWrittenCall,
  madeFilesSummary,
  partialContent,
  readArguments,
  readLenient,
  repairArguments,
  searchQuery,
  textToolCalls,
} from "./heuristics";

describe("reading JSON leniently", () => {
  it("accepts raw line breaks and tabs inside strings", () => {
    expect(readLenient('{"a": "line one\nline\ttwo"}')).toEqual({ a: "line one\nline\ttwo" });
  });

  it("throws the first error for other faults, and only objects count as arguments", () => {
    expect(() => readLenient("{a: 1}")).toThrow();
    expect(readArguments("[1, 2]")).toBeUndefined();
    expect(readArguments('{"q": 1}')).toEqual({ q: 1 });
  });
});

describe("tool calls written as text", () => {
  it("finds calls of offered tools, numbered from text_0", () => {
    const reply =
      'Sure. {"name": "web_search", "arguments": {"query": "x"}} and {"name": "nope", "arguments": {}} then {"name": "fetch_url", "parameters": {"url": "https://a.test"}}';
    expect(textToolCalls(reply, ["web_search", "fetch_url"])).toEqual([
      { id: "text_0", name: "web_search", arguments: '{"query":"x"}' },
      { id: "text_1", name: "fetch_url", arguments: '{"url":"https://a.test"}' },
    ]);
  });

  it.each([
    ["markup", "<tool_call>web_search", true],
    ["a call: line", 'call:web_search{"q":1}', true],
    ["a short JSON call", '{"name": "web_search", "arguments": {"q": 1}}', true],
    ["a long reply holding a call", `${"x".repeat(600)}{"name": "web_search", "arguments": {}}`, false],
    ["plain words", "The answer is 4.", false],
  ])("looks like a written call: %s", (_name, reply, looks) => {
    expect(looksLikeWrittenCall(reply, ["web_search"])).toBe(looks);
  });
});

describe("repairing and cut-off arguments", () => {
  it.each([
    ["valid JSON needs nothing", '{"a": 1}', undefined],
    ["a trailing comma", '{"a": 1,}', '{"a":1}'],
    ["text around the object", 'args: {"a": [1, 2,], "b": "x"} done', '{"a":[1,2],"b":"x"}'],
    ["an array is not arguments", "[1, 2,]", undefined],
    ["an object that never closes", '{"a": 1', undefined],
    ["blank", "  ", undefined],
  ])("%s", (_name, text, repaired) => {
    expect(repairArguments(text)).toBe(repaired);
  });

  it.each([
    ["complete arguments", '{"a": 1}', true, false],
    ["broken arguments at the length limit", '{"a": "b', true, true],
    ["broken short arguments otherwise", '{"a": "b', false, false],
    ["broken long arguments", `{"a": "${"b".repeat(2000)}`, false, true],
    ["blank", "", true, false],
  ])("is cut off: %s", (_name, args, limitHit, cut) => {
    expect(isCutOff({ id: "1", name: "x", arguments: args }, limitHit)).toBe(cut);
  });

  it("reads a cut-off document up to its last complete line, with its other fields", () => {
    expect(partialContent('{"title": "Plan", "content": "# Plan\\nFirst line\\nSecond li')).toEqual({
      fields: { title: "Plan" },
      text: "# Plan\nFirst line",
    });
    expect(partialContent('{"content": "Done \\u00e9\\"q\\"", "format": "pdf"}')).toEqual({
      fields: { format: "pdf" },
      text: 'Done é"q"',
    });
    expect(partialContent('{"title": "x"}')).toBeUndefined();
  });

  it("tells the same search apart from another", () => {
    expect(callSignature("web_search", '{"query": " Rust Release ", "n": 3}')).toBe(
      callSignature("web_search", '{"n":3,"query":"rust release"}'),
    );
    expect(callSignature("web_search", '{"query": "rust"}')).not.toBe(callSignature("web_search", '{"query": "go"}'));
    expect(callSignature("fetch_url", " not json ")).toBe("fetch_url not json");
  });
});

describe("continuing a document", () => {
  it("cleans a continuation reply", () => {
    const reply = "Here is the rest:\n```markdown\n# Title again\n**Slide 3: Costs**\n- cheap\n</parameter>\n```";
    expect(cleanContinuation(reply)).toBe("## Costs\n- cheap");
    expect(cleanContinuation("<parameter=content>## A\ntext</parameter> trailing")).toBe("## A\ntext");
    expect(cleanContinuation('{"content": "## B\\nmore"}')).toBe("## B\nmore");
  });

  it("drops lines that repeat the end of the text, and sections already written", () => {
    expect(dropOverlap("a\nb\n\nc", "b\nc\nd\ne")).toBe("d\ne");
    expect(dropOverlap("a\nb", "x\ny")).toBe("x\ny");
    expect(dropWrittenSections("## Slide 1: Intro\nx\n## Costs", "## intro\nagain\n## Part 3 - Risks\nnew")).toBe(
      "## Part 3 - Risks\nnew",
    );
  });
});

describe("what a reply says", () => {
  it.each([
    ["I have attached the Excel file.", true],
    ["I've just created your PDF.", true],
    ["Here is your presentation.", true],
    ["I saved it as report.docx for you.", true],
    ["Download [it](report.pdf).", true],
    ["Here is the summary.", false],
    ["The PDF's layout is fine.", false],
    ["Download [it](https://x.test/report.pdf).", false],
  ])("claims a file: %s", (reply, claims) => {
    expect(claimsFile(reply)).toBe(claims);
  });

  it.each([
    ["I need to search the documents first.", true],
    ["I'll check the handbook.pdf for that.", true],
    ["I will look at the weather.", false],
  ])("announces a search: %s", (reply, announces) => {
    expect(announcesSearch(reply)).toBe(announces);
  });

  it.each([
    ["Can you tell me the latest news about the election?", "latest news election"],
    ["Who is the prime minister of India?", "current prime minister of India"],
    ["Please give me details about Rust's borrow checker.", "Rust borrow checker"],
    ["please", "please"],
  ])("rewrites %s as a query", (message, query) => {
    expect(searchQuery(message)).toBe(query);
  });
});

describe("code in the language asked for", () => {
  it.each([
    ["Write it in C", "```python\nprint(1)\n```", "C", "Python"],
    ["A TypeScript function please", "```js\nx()\n```\n```py\ny()\n```", "TypeScript", "JavaScript, Python"],
  ])("sends back %s answered in another language", (question, reply, asked, found) => {
    expect(codeLanguageCheck(question, reply)).toEqual({
      note: `the user asked for ${asked}, but your code is in ${found}. Write the answer again with the code in ${asked}, the way that language and its platform require.`,
      step: "Wrote the code again in the language asked for",
      doing: "Rewriting the code in the language asked for…",
    });
  });

  it.each([
    ["Write it in C", "```c\nint x;\n```"],
    ["Explain recursion", "```python\nf()\n```"],
    ["Write it in Go", "no code at all"],
    ["Java please", "```java\nclass A {}\n```\n```kotlin\nx\n```"],
    ["Write JavaScript", "```javascript\nx\n```"],
  ])("accepts %s", (question, reply) => {
    expect(codeLanguageCheck(question, reply)).toBeUndefined();
  });
});

describe("an answer without text", () => {
  it("sums up what was made, what failed and what is left to fill in", () => {
    expect(
      madeFilesSummary({
        id: 1,
        role: "assistant",
        display: "",
        content: "",
        created: [{ id: "p1" }, { id: "p2" }],
        createdFiles: [
          {
            id: "d1",
            name: "cv.docx",
            problems: ["A table was too wide."],
            source: "Name: [Your name]\nRef [1] [2-3] [please specify: Start date]",
          },
        ],
        steps: ["Made a picture", "Failed: Make a video (no engine)"],
      }),
    ).toBe(
      "Made 2 pictures and cv.docx. 1 step didn't work: Make a video (no engine). A table was too wide. To fill in: [Your name], [Start date].",
    );
  });

  it("says nothing was made when only failures happened, and nothing at all otherwise", () => {
    const base = { id: 1, role: "assistant" as const, display: "", content: "" };
    expect(madeFilesSummary({ ...base, steps: ["Didn't work: Search", "Didn't work: Read"] })).toBe(
      "I couldn't make what you asked for. 2 steps didn't work: Search; Read.",
    );
    expect(madeFilesSummary({ ...base, steps: ["Searched"] })).toBeUndefined();
  });
});

describe("figures against the documents", () => {
  const documents =
    "Revenue was 1,200,000 in 2023 and the team had 200 people [1].\nGrowth was 15 percent.\n12.50 was the unit price.";

  it.each([
    ["15% of 200 is 30.", "a share worked out from two figures"],
    ["Revenue reached 1,200,000 in 2023.", "figures the documents give, with separators"],
    ["The unit price is 12.5 [2].", "trailing decimal zeros and citations"],
    ["Revenue of 1,200,000 grew by 15% to 1,380,000.", "an increase by a percentage"],
    ["The 200 people split into 2 groups of 100.", "a division by a single digit in the reply"],
    ["1. First point\n2. Second point", "list numbers at line starts"],
    ["Use version 3.2.1 of the tool.", "version numbers are not figures"],
  ])("accepts %s (%s)", (reply) => {
    expect(figuresCheck(reply, documents)).toBeUndefined();
  });

  it("names up to five figures that the documents neither give nor imply", () => {
    const check = figuresCheck("Costs were 4,321 and 77, then 88, 99, 123, 456 and 789.", documents);
    expect(check?.note).toContain(
      "not in the user's documents or this chat: “4,321”, “77”, “88”, “99”, “123”. Check each",
    );
    expect(check?.step).toBe("Checked the figures against the documents");
    expect(check?.doing).toBe("Checking the figures against the documents…");
  });

  it("compares a figure only as closely as it is written", () => {
    // 1,200,000 / 7 ≈ 171428.571: written with two decimals it derives, with one wrong digit it does not.
    expect(figuresCheck("1,200,000 over 7 months is 171,428.57 a month.", documents)).toBeUndefined();
    expect(figuresCheck("1,200,000 over 7 months is 171,428.52 a month.", documents)?.note).toContain("“171,428.52”");
    expect(figuresCheck("Growth was 15 percent, unexplained 30.", documents)?.note).toContain("“30”");
  });
});
