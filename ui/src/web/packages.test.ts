import { describe, expect, it } from "vitest";
import { lookupPackage, orderPackages, packageText, versionNote, type PackageResult } from "./packages";
import { recordedWeb, type Recorded } from "./testing/recordedWeb";

const REGISTRIES = {
  npm: "http://npm.test",
  pypi: "http://pypi.test",
  crates: "http://crates.test",
  github: "http://gh.test",
};

function json(value: unknown, status = 200): Recorded {
  return { status, contentType: "application/json", text: JSON.stringify(value) };
}

const NPM_LEFT_PAD = json({
  name: "left-pad",
  version: "1.3.0",
  description: "String left pad",
  homepage: "https://github.com/left-pad",
});
const PYPI_REQUESTS = json({
  info: {
    version: "2.32.3",
    summary: "HTTP for Humans.",
    home_page: "",
    project_urls: { Homepage: "https://requests.example" },
  },
  urls: [{ upload_time_iso_8601: "2024-05-29T15:37:47.123Z" }, { upload_time_iso_8601: "2024-05-30T00:00:00Z" }],
});
const CRATE_SERDE = json({
  crate: {
    max_stable_version: "1.0.215",
    newest_version: "1.1.0-rc.1",
    updated_at: "2024-11-11T02:00:00Z",
    description: "A serialization framework",
  },
});

describe("looking a package up", () => {
  it.each<[string, string[]]>([
    [
      "left-pad",
      [
        "http://npm.test/left-pad/latest",
        "http://pypi.test/pypi/left-pad/json",
        "http://crates.test/api/v1/crates/left-pad",
      ],
    ],
    ["@types/node", ["http://npm.test/@types%2Fnode/latest"]],
    ["rust-lang/rust", ["http://gh.test/repos/rust-lang/rust/releases?per_page=5"]],
    ["_private", []],
  ])("asks the registries whose names fit %j", async (name, asked) => {
    const web = recordedWeb({});
    await lookupPackage(name, { registries: REGISTRIES, fetch: web.transport });
    expect(web.requests.map((request) => request.url).sort()).toEqual([...asked].sort());
    for (const request of web.requests) expect(request.options.headers).toEqual({ Accept: "application/json" });
  });

  it("reads each registry's record", async () => {
    const web = recordedWeb({
      "http://npm.test/left-pad/latest": NPM_LEFT_PAD,
      "http://pypi.test/pypi/left-pad/json": PYPI_REQUESTS,
      "http://crates.test/api/v1/crates/left-pad": CRATE_SERDE,
      "http://gh.test/repos/owner/tool/releases?per_page=5": json([
        { tag_name: "v3.0.0", draft: true },
        {
          tag_name: "v2.1.0-beta",
          prerelease: true,
          published_at: "2025-01-02T03:04:05Z",
          body: `Fixes.\n\n${"x".repeat(2000)}`,
          html_url: "https://github.com/owner/tool/releases/tag/v2.1.0-beta",
        },
      ]),
    });
    const found = await lookupPackage("left-pad", { registries: REGISTRIES, fetch: web.transport });
    expect(found).toEqual(
      [
        {
          ecosystem: "npm",
          name: "left-pad",
          latestVersion: "1.3.0",
          description: "String left pad",
          homepage: "https://github.com/left-pad",
          url: "https://www.npmjs.com/package/left-pad",
        },
        {
          ecosystem: "pypi",
          name: "left-pad",
          latestVersion: "2.32.3",
          released: "2024-05-29T15:37:47.123Z",
          description: "HTTP for Humans.",
          homepage: "https://requests.example",
          url: "https://pypi.org/project/left-pad/",
        },
        {
          ecosystem: "crates",
          name: "left-pad",
          latestVersion: "1.0.215",
          released: "2024-11-11T02:00:00Z",
          description: "A serialization framework",
          url: "https://crates.io/crates/left-pad",
        },
      ].map((result) => expect.objectContaining(result)),
    );
    const [release] = await lookupPackage("owner/tool", { registries: REGISTRIES, fetch: web.transport });
    expect(release).toMatchObject({
      ecosystem: "github",
      latestVersion: "v2.1.0-beta (pre-release)",
      released: "2025-01-02T03:04:05Z",
    });
    expect(release?.notes).toHaveLength(1500);
  });

  it.each<[string, Record<string, Recorded>, string | number]>([
    [
      "every registry answering 500 fails with the first failure",
      { npm: json({}, 500), pypi: json({}, 500), crates: json({}, 500) },
      "HTTP 500 from npm.test",
    ],
    [
      "a miss beside a failure still fails",
      {
        npm: json({}, 404),
        pypi: new Error("Couldn't open pypi.test: the server refused the connection (is it running?)."),
        crates: json({}, 404),
      },
      "Couldn't open pypi.test: the server refused the connection (is it running?).",
    ],
    ["a find beside failures is answered", { npm: NPM_LEFT_PAD, pypi: json({}, 503), crates: new Error("offline") }, 1],
    ["misses everywhere find nothing", {}, 0],
  ])("%s", async (_case, answers, outcome) => {
    const pages: Record<string, Recorded> = {};
    if (answers.npm) pages["http://npm.test/left-pad/latest"] = answers.npm;
    if (answers.pypi) pages["http://pypi.test/pypi/left-pad/json"] = answers.pypi;
    if (answers.crates) pages["http://crates.test/api/v1/crates/left-pad"] = answers.crates;
    const lookup = lookupPackage("left-pad", { registries: REGISTRIES, fetch: recordedWeb(pages).transport });
    if (typeof outcome === "string") await expect(lookup).rejects.toThrow(outcome);
    else expect(await lookup).toHaveLength(outcome);
  });
});

const result = (ecosystem: PackageResult["ecosystem"], extra: Partial<PackageResult> = {}): PackageResult => ({
  ecosystem,
  name: ecosystem === "github" ? "owner/tool" : "tool",
  latestVersion: "1.2.3",
  url: `https://${ecosystem}.example/tool`,
  ...extra,
});

describe("ordering and writing package results", () => {
  it.each<[string[], string[], string[]]>([
    [[], ["github", "npm", "pypi", "crates"], []],
    [["pypi"], ["pypi"], ["github", "npm", "crates"]],
    [
      ["crates", "npm"],
      ["crates", "npm"],
      ["github", "pypi"],
    ],
    [["go"], ["github", "npm", "pypi", "crates"], []],
  ])("orders by the project's ecosystems %j", (ecosystems, shown, hidden) => {
    const ordered = orderPackages([result("npm"), result("pypi"), result("crates"), result("github")], ecosystems);
    expect(ordered.shown.map((item) => item.ecosystem)).toEqual(shown);
    expect(ordered.hidden).toEqual(hidden);
  });

  it("writes the text and the version lines", () => {
    const shown = [
      result("npm", { released: "2024-05-29T15:37:47Z", description: "Pads strings." }),
      result("pypi"),
      result("crates"),
      result("github", { notes: "Line one.\n\n  Line   two." }),
    ];
    expect(packageText("tool", shown, ["pypi"], [4, 5, 6, 7])).toBe(
      [
        "**tool** on npm: latest `1.2.3` — released 2024-05-29 [4]\nPads strings.",
        "**tool** on PyPI: latest `1.2.3` [5]",
        "**tool** on crates.io: latest `1.2.3` [6]",
        "**owner/tool** on GitHub: latest `1.2.3` [7]\nRelease notes (excerpt): Line one. Line two.",
        "(Unrelated packages with the same name also exist on PyPI.)",
      ].join("\n\n"),
    );
    expect(packageText("ghost", [], [], [])).toBe(
      "No package named **ghost** was found on npm, PyPI, or crates.io. For a GitHub project, use `/pkg owner/repo`.",
    );
    expect(versionNote(shown, new Date(2026, 11, 14, 23, 30))).toBe(
      [
        "// Latest published versions (checked 2026-12-14)",
        '"tool": "^1.2.3"',
        "tool==1.2.3",
        'tool = "1.2.3"',
        "# owner/tool latest release: 1.2.3",
      ].join("\n"),
    );
  });
});
