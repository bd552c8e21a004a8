// An MCP server over the streamable HTTP transport for the backend's tests, built on the official
// SDK so that the client is checked against the protocol as others implement it.
//
//   node http_server.mjs [--json] [--stateless] [--pages N|endless] [--forget] [--bearer TOKEN]
//                        [--challenge VALUE] [--notes]
//
// --json        answers with one JSON body instead of an event stream
// --stateless   gives no session ids
// --pages N     splits the tool list into N pages of one tool each ("endless": never ends)
// --forget      forgets every session as soon as its handshake is complete, so each request
//               after it meets 404
// --bearer T    answers 401 to every request without the header "Authorization: Bearer T"
// --challenge V the WWW-Authenticate header of that 401 answer, Bearer error="invalid_token"
//               without it
// --notes       also lists add_note, a tool that changes something and takes a title and a body
//
// It listens on 127.0.0.1 on a free port and prints "listening PORT" on standard output. Besides
// the MCP endpoint at /mcp it answers GET /stats with what it has seen (every tool call's name and
// arguments under "calls", in the order they arrived, and under "dropped" the methods of the
// requests whose client went away before the answer was complete), and POST /forget drops
// every session and POST /bearer (the new token as the body) changes the token --bearer takes.
import http from "node:http";
import { randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema, isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";
import { answerJson, readJson, readText } from "./http_parts.mjs";

const argv = process.argv.slice(2);
const json = argv.includes("--json");
const stateless = argv.includes("--stateless");
const forget = argv.includes("--forget");
const pagesIndex = argv.indexOf("--pages");
const pages = pagesIndex >= 0 ? argv[pagesIndex + 1] : null;
const bearerIndex = argv.indexOf("--bearer");
let bearer = bearerIndex >= 0 ? argv[bearerIndex + 1] : null;
const challengeIndex = argv.indexOf("--challenge");
const challenge = challengeIndex >= 0 ? argv[challengeIndex + 1] : 'Bearer error="invalid_token"';
const notes = argv.includes("--notes");

const tools = [
  {
    name: "echo",
    title: "Echo",
    description: "Says the text back.",
    inputSchema: { type: "object", properties: { text: { type: "string" } } },
    annotations: { readOnlyHint: true, destructiveHint: false },
  },
  {
    name: "wipe",
    description: "Pretends to delete everything.",
    inputSchema: { type: "object" },
    annotations: { destructiveHint: true, readOnlyHint: "maybe" },
  },
  { name: "plain", inputSchema: { type: "object" } },
  { name: "chatty", description: "Reports progress before answering.", inputSchema: { type: "object" } },
  { name: "slow", description: "Answers after `ms` milliseconds.", inputSchema: { type: "object" } },
];
if (notes) {
  tools.push({
    name: "add_note",
    title: "Add note",
    description: "Saves a note.",
    inputSchema: {
      type: "object",
      properties: { title: { type: "string" }, body: { type: "string" } },
      required: ["title"],
    },
  });
}

const stats = { initializes: 0, requests: [], calls: [], dropped: [] };
const sessions = new Map();

function makeServer() {
  const server = new Server(
    { name: "talvoria-test-server", version: "1.0.0" },
    { capabilities: { tools: {}, logging: {} } },
  );
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    if (pages === null) return { tools };
    const page = Number(request.params?.cursor ?? "0");
    const result = { tools: [{ ...tools[0], name: `tool_${page}` }] };
    if (pages === "endless" || page + 1 < Number(pages)) result.nextCursor = String(page + 1);
    return result;
  });
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const args = request.params.arguments ?? {};
    stats.calls.push({ name: request.params.name, arguments: args });
    switch (request.params.name) {
      case "echo":
        return {
          content: [
            { type: "text", text: String(args.text ?? "") },
            { type: "image", data: "AAAA", mimeType: "image/png" },
          ],
          structuredContent: { echoed: args.text ?? "" },
        };
      case "wipe":
        return { content: [{ type: "text", text: "Nothing to wipe." }], isError: true };
      case "chatty":
        await extra.sendNotification({
          method: "notifications/message",
          params: { level: "info", data: "working on it" },
        });
        return { content: [{ type: "text", text: "done talking" }] };
      case "add_note":
        return { content: [{ type: "text", text: `Saved “${args.title}”.` }] };
      case "slow":
        await new Promise((resolve) => setTimeout(resolve, Number(args.ms ?? 1000)));
        return { content: [{ type: "text", text: "finally" }] };
      default:
        return { content: [{ type: "text", text: "plain answer" }] };
    }
  });
  return server;
}

function notFound(response) {
  response.writeHead(404, { "Content-Type": "application/json" });
  response.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
}

const listener = http.createServer(async (request, response) => {
  try {
    if (request.url === "/stats" && request.method === "GET") {
      answerJson(response, stats);
      return;
    }
    if (request.url === "/forget" && request.method === "POST") {
      sessions.clear();
      response.writeHead(204).end();
      return;
    }
    if (request.url === "/bearer" && request.method === "POST") {
      bearer = await readText(request);
      response.writeHead(204).end();
      return;
    }
    if (request.url !== "/mcp" || request.method !== "POST") {
      response.writeHead(405).end();
      return;
    }
    const body = await readJson(request);
    const sessionId = request.headers["mcp-session-id"];
    stats.requests.push({
      method: body?.method ?? null,
      sessionId: sessionId ?? null,
      protocolVersion: request.headers["mcp-protocol-version"] ?? null,
      authorization: request.headers["authorization"] ?? null,
      userAgent: request.headers["user-agent"] ?? null,
    });
    response.on("close", () => {
      if (!response.writableEnded) stats.dropped.push(body?.method ?? null);
    });
    if (bearer !== null && request.headers["authorization"] !== `Bearer ${bearer}`) {
      response.writeHead(401, { "WWW-Authenticate": challenge }).end();
      return;
    }
    if (isInitializeRequest(body)) stats.initializes += 1;

    if (stateless) {
      const transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: undefined,
        enableJsonResponse: json,
      });
      await makeServer().connect(transport);
      response.on("close", () => transport.close());
      await transport.handleRequest(request, response, body);
      return;
    }

    let transport;
    if (sessionId !== undefined) {
      transport = sessions.get(sessionId);
      if (transport === undefined) {
        notFound(response);
        return;
      }
    } else if (isInitializeRequest(body)) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: json,
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      await makeServer().connect(transport);
    } else {
      response.writeHead(400).end();
      return;
    }
    await transport.handleRequest(request, response, body);
    if (forget && body?.method === "notifications/initialized") sessions.delete(sessionId);
  } catch (error) {
    if (!response.headersSent) response.writeHead(500);
    response.end(String(error));
  }
});

listener.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening ${listener.address().port}\n`);
});
