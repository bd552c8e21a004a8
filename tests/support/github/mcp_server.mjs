// A stand-in for GitHub's hosted MCP server, built on the official SDK: it lists GitHub's tool
// names and answers them from a small fixture in the shapes GitHub's server answers, so that the
// app's GitHub tools can be driven end to end.
//
//   node mcp_server.mjs [--port N] [--bearer TOKEN]
//
// --port N    listens on port N (default: a free port the system picks)
// --bearer T  answers 401 to every MCP request without the header "Authorization: Bearer T"
//
// It listens on 127.0.0.1 and prints "listening PORT" on standard output. The MCP
// endpoint is /mcp. Besides it:
//   GET  /stats  every tool call seen ({name, arguments, authorization}) and the merges made
//   POST /push   a new commit on the pull request's branch; answers {"sha": the new head}
//
// The fixture: the repository octocat/hello-world with a few files, issue #3, and pull request #7
// from fix-login into main whose checks pass.
import http from "node:http";
import { createHash, randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema, isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";
import { answerJson, readJson } from "../mcp/http_parts.mjs";

const argv = process.argv.slice(2);
const bearerIndex = argv.indexOf("--bearer");
const bearer = bearerIndex >= 0 ? argv[bearerIndex + 1] : null;
const portIndex = argv.indexOf("--port");
const port = portIndex >= 0 ? Number(argv[portIndex + 1]) : 0;

const OWNER = "octocat";
const REPO = "hello-world";

function sha(seed) {
  return createHash("sha1").update(seed).digest("hex");
}

const files = new Map([
  ["README.md", "# Hello World\n\nA first repository.\n"],
  ["src/app.py", 'print("hello")\n'],
  ["src/util/names.py", "def greet(name):\n    return f'Hello, {name}'\n"],
  ["docs/guide.md", "# Guide\n"],
  ["node_modules/left-pad/index.js", "module.exports = () => {};\n"],
]);

const pull = {
  number: 7,
  title: "Fix the login form",
  body: "The form forgot the password field.",
  state: "open",
  draft: false,
  merged: false,
  mergeable: true,
  user: { login: "hubot" },
  head: { ref: "fix-login", sha: sha("fix-login 1") },
  base: { ref: "main", sha: sha("main 1") },
  html_url: `https://github.com/${OWNER}/${REPO}/pull/7`,
  created_at: "2026-12-01T10:00:00Z",
  updated_at: "2026-12-10T10:00:00Z",
};
let pushes = 1;

const issue = {
  number: 3,
  title: "Greeting is too short",
  body: "Say more than hello.",
  state: "open",
  user: { login: "hubot" },
  labels: [{ name: "bug" }],
  comments: 1,
  html_url: `https://github.com/${OWNER}/${REPO}/issues/3`,
  updated_at: "2026-12-09T10:00:00Z",
};

const stats = { calls: [], merges: [] };

const READERS = [
  "search_repositories",
  "get_file_contents",
  "list_issues",
  "issue_read",
  "list_pull_requests",
  "pull_request_read",
  "list_commits",
  "search_code",
  "search_issues",
  "get_me",
  "list_branches",
];
const WRITERS = [
  "issue_write",
  "add_issue_comment",
  "create_pull_request",
  "create_branch",
  "push_files",
  "update_pull_request",
  "pull_request_review_write",
  "update_pull_request_branch",
  "merge_pull_request",
  "delete_file",
  "create_repository",
  "fork_repository",
];

const tools = [
  ...READERS.map((name) => ({
    name,
    description: `GitHub: ${name.replaceAll("_", " ")}.`,
    inputSchema: { type: "object" },
    annotations: { readOnlyHint: true },
  })),
  ...WRITERS.map((name) => ({
    name,
    description: `GitHub: ${name.replaceAll("_", " ")}.`,
    inputSchema: { type: "object" },
    annotations: { readOnlyHint: false },
  })),
];

const text = (value) => ({
  content: [{ type: "text", text: typeof value === "string" ? value : JSON.stringify(value) }],
});
const failure = (message) => ({ content: [{ type: "text", text: message }], isError: true });

function listing(folder) {
  const prefix = folder === "" ? "" : `${folder}/`;
  const entries = new Map();
  for (const [path, content] of files) {
    if (!path.startsWith(prefix)) continue;
    const rest = path.slice(prefix.length);
    const slash = rest.indexOf("/");
    const name = slash < 0 ? rest : rest.slice(0, slash);
    const entryPath = `${prefix}${name}`;
    if (slash < 0)
      entries.set(entryPath, { type: "file", name, path: entryPath, size: content.length, sha: sha(content) });
    else entries.set(entryPath, { type: "dir", name, path: entryPath, size: 0, sha: sha(entryPath) });
  }
  return [...entries.values()];
}

function fileContents(args) {
  if (args.owner !== OWNER || args.repo !== REPO) return failure("failed to get file contents: 404 Not Found");
  const path = String(args.path ?? "/").replace(/^\/+|\/+$/g, "");
  if (files.has(path)) {
    return {
      content: [
        { type: "text", text: `successfully downloaded text file (SHA: ${sha(files.get(path))})` },
        {
          type: "resource",
          resource: { uri: `repo://${OWNER}/${REPO}/contents/${path}`, mimeType: "text/plain", text: files.get(path) },
        },
      ],
    };
  }
  const entries = listing(path);
  if (entries.length === 0) return failure("failed to get file contents: 404 Not Found");
  return text(entries);
}

function pullRequestRead(args) {
  if (args.owner !== OWNER || args.repo !== REPO || Number(args.pullNumber) !== pull.number)
    return failure("failed to get pull request: 404 Not Found");
  switch (args.method) {
    case "get":
      return text(pull);
    case "get_diff":
      return text('diff --git a/src/app.py b/src/app.py\n-print("hello")\n+print("hello, world")\n');
    case "get_check_runs":
      return text({
        total_count: 1,
        check_runs: [{ name: "build", status: "completed", conclusion: "success", head_sha: pull.head.sha }],
      });
    case "get_status":
      return text({
        state: "success",
        sha: pull.head.sha,
        total_count: 1,
        statuses: [{ context: "ci/lint", state: "success", description: "Lint passed" }],
      });
    default:
      return failure(`unknown method ${String(args.method)}`);
  }
}

function mergePullRequest(args) {
  stats.merges.push(args);
  if (args.expectedHeadSha !== undefined && args.expectedHeadSha !== pull.head.sha) {
    return failure("failed to merge pull request: 409 Head branch was modified. Review and try the merge again.");
  }
  pull.state = "closed";
  pull.merged = true;
  return text({ merged: true, message: "Pull Request successfully merged", sha: sha(`merge ${pull.head.sha}`) });
}

function answer(name, args) {
  switch (name) {
    case "get_me":
      return text({ login: OWNER, name: "The Octocat", html_url: `https://github.com/${OWNER}` });
    case "search_repositories":
      return text({
        total_count: 1,
        items: [
          {
            full_name: `${OWNER}/${REPO}`,
            description: "A first repository.",
            language: "Python",
            stargazers_count: 3,
          },
        ],
      });
    case "get_file_contents":
      return fileContents(args);
    case "list_issues":
      return text({ issues: [issue], totalCount: 1 });
    case "issue_read":
      if (Number(args.issue_number) !== issue.number) return failure("failed to get issue: 404 Not Found");
      return args.method === "get_comments"
        ? text([{ body: "Agreed.", user: { login: OWNER }, created_at: "2026-12-09T11:00:00Z" }])
        : text(issue);
    case "list_pull_requests":
      return text([pull]);
    case "pull_request_read":
      return pullRequestRead(args);
    case "list_commits":
      return text([
        {
          sha: pull.base.sha,
          commit: { message: "First commit", author: { name: "The Octocat", date: "2026-11-30T10:00:00Z" } },
        },
      ]);
    case "list_branches":
      return text([
        { name: "main", protected: true, commit: { sha: pull.base.sha } },
        { name: "fix-login", protected: false, commit: { sha: pull.head.sha } },
      ]);
    case "merge_pull_request":
      return mergePullRequest(args);
    default:
      return text({ ok: true, tool: name });
  }
}

function makeServer() {
  const server = new Server({ name: "github-stand-in", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const args = request.params.arguments ?? {};
    stats.calls.push({
      name: request.params.name,
      arguments: args,
      authorization: extra.requestInfo?.headers?.authorization ?? null,
    });
    if (!tools.some((tool) => tool.name === request.params.name)) return failure(`unknown tool ${request.params.name}`);
    return answer(request.params.name, args);
  });
  return server;
}

const sessions = new Map();

const listener = http.createServer(async (request, response) => {
  try {
    if (request.url === "/stats" && request.method === "GET") {
      answerJson(response, stats);
      return;
    }
    if (request.url === "/push" && request.method === "POST") {
      pushes += 1;
      pull.head.sha = sha(`fix-login ${pushes}`);
      answerJson(response, { sha: pull.head.sha });
      return;
    }
    if (!request.url?.startsWith("/mcp")) {
      response.writeHead(404).end();
      return;
    }
    if (bearer !== null && request.headers.authorization !== `Bearer ${bearer}`) {
      response.writeHead(401, { "WWW-Authenticate": 'Bearer error="invalid_token"' }).end();
      return;
    }
    const body = request.method === "POST" ? await readJson(request) : undefined;
    const sessionId = request.headers["mcp-session-id"];
    let transport = sessionId === undefined ? undefined : sessions.get(sessionId);
    if (transport === undefined) {
      if (request.method !== "POST" || !isInitializeRequest(body)) {
        response.writeHead(sessionId === undefined ? 400 : 404).end();
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(request, response, body);
  } catch (error) {
    if (!response.headersSent) response.writeHead(500);
    response.end(String(error));
  }
});

listener.listen(port, "127.0.0.1", () => {
  process.stdout.write(`listening ${listener.address().port}\n`);
});
