import { describe, expect, it } from "vitest";
import { joinCommandLine, splitCommandLine } from "./commandLine";

describe("command lines", () => {
  it.each<[string, string, string[], string]>([
    ["plain words", "npx", ["-y", "@acme/files", "/home/me"], "npx -y @acme/files /home/me"],
    ["a word with a space", "docker", ["run", "-v", "/a b:/data"], 'docker run -v "/a b:/data"'],
    ["an empty word and quotes", "node", ["", 'say "hi"', "it's"], 'node "" "say \\"hi\\"" "it\'s"'],
    ["a backslash in a plain word", "C:\\tools\\srv.exe", ["--dir", "C:\\data"], "C:\\tools\\srv.exe --dir C:\\data"],
    ["a tab and a new line", "sh", ["-c", "a\tb\nc"], 'sh -c "a\\tb\\nc"'],
  ])("%s are written and read back", (_name, command, args, line) => {
    expect(joinCommandLine(command, args)).toBe(line);
    expect(splitCommandLine(line)).toEqual({ command, args });
  });

  it.each<[string, string, { command: string; args: string[] }]>([
    ["an empty line", "   ", { command: "", args: [] }],
    ["single quotes taken literally", "uvx 'a \\n b' x", { command: "uvx", args: ["a \\n b", "x"] }],
    ["an unclosed quote runs to the end", 'npx "a b', { command: "npx", args: ["a b"] }],
    ["runs of white space", "  npx\t -y   pkg ", { command: "npx", args: ["-y", "pkg"] }],
  ])("%s", (_name, line, expected) => {
    expect(splitCommandLine(line)).toEqual(expected);
  });
});
