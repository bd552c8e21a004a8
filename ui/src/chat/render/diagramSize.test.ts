import { describe, expect, it } from "vitest";
import { DIAGRAM_LINK_LIMIT, diagramSize, diagramTooBig } from "./diagramSize";

describe("the size of a diagram's source", () => {
  it.each<[string, string, number]>([
    ["a chain", "graph TD\nA --> B --> C\nC -.-> D\nD ==> E", 4],
    ["links joined by ampersands, every pair", "flowchart LR\na & b & c --> d & e --> f", 3 * 2 + 2 * 1],
    ["statements split by semicolons", "graph LR; A-->B; B---C; C~~~D", 3],
    ["labels holding arrows and semicolons", 'graph TD\nA["x --> y; z"] -->|"a --> b"| B\nB -- "c" --> C', 3],
    ["a comment", "graph TD\n%% A --> B --> C --> D\nA --> B", 1],
    ["a sequence", "sequenceDiagram\nAlice->>Bob: Hi\nBob-->>Alice: Hello\nAlice-xBob: Bye\nBob-)Alice: Later", 4],
    ["classes and entities", "classDiagram\nA <|-- B\nC *-- D\nE ..> F\nerDiagram\nX ||--o{ Y : places", 4],
    ["dates and hyphenated names", "gantt\ndateFormat YYYY-MM-DD\nsection Set-up\nTask one :a1, 2024-01-01, 3d", 0],
  ])("counts the links of %s", (_case, source, links) => {
    expect(diagramSize(source).links).toBe(links);
  });

  it("counts every line of a diagram without links as a node", () => {
    const mindmap = ["mindmap", "  root", ...Array.from({ length: 400 }, (_, index) => `    idea ${index}`)].join("\n");
    expect(diagramSize(mindmap)).toEqual({ links: 0, nodes: 402 });
    expect(diagramTooBig(mindmap)).toBe(
      "This diagram is too big to draw here (402 nodes); its source is shown instead.",
    );
  });

  it("refuses a few hundred bytes that join every node of two groups", () => {
    const group = (name: string) => Array.from({ length: 40 }, (_, index) => `${name}${index}`).join(" & ");
    const source = `graph LR\n${group("a")} --> ${group("b")}`;
    expect(source.length).toBeLessThan(1_000);
    expect(diagramTooBig(source)).toBe(
      "This diagram is too big to draw here (1600 links); its source is shown instead.",
    );
  });

  it("draws a diagram at the bound and refuses one past it", () => {
    const flow = (links: number) =>
      ["graph TD", ...Array.from({ length: links }, (_, index) => `n${index % 40} --> n${(index * 7) % 40}`)].join(
        "\n",
      );
    expect(diagramTooBig(flow(DIAGRAM_LINK_LIMIT))).toBeUndefined();
    expect(diagramTooBig(flow(DIAGRAM_LINK_LIMIT + 1))).toContain(`(${DIAGRAM_LINK_LIMIT + 1} links)`);
  });
});
