// An MCP server over stdio for the backend's tests, built on the official SDK: a tool list, a
// slow tool (which says "sleeping" on its error output first), and a tool that writes to its
// error output and exits.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const server = new Server({ name: "talvoria-test-stdio-server", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [
    { name: "echo", description: "Says the text back.", inputSchema: { type: "object" } },
    { name: "slow", description: "Answers after `ms` milliseconds.", inputSchema: { type: "object" } },
    { name: "crash", description: "Complains and exits.", inputSchema: { type: "object" } },
  ],
}));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const args = request.params.arguments ?? {};
  switch (request.params.name) {
    case "echo":
      return { content: [{ type: "text", text: String(args.text ?? "") }] };
    case "slow":
      process.stderr.write("sleeping\n");
      await new Promise((resolve) => setTimeout(resolve, Number(args.ms ?? 1000)));
      return { content: [{ type: "text", text: "finally" }] };
    case "crash":
      process.stderr.write(
        "loading\nstill loading\nsomething broke:\n  at line 1\n  at line 2\n  at line 3\n  at line 4\n",
        () => process.exit(2),
      );
      return new Promise(() => {});
    default:
      throw new Error(`no tool ${request.params.name}`);
  }
});
await server.connect(new StdioServerTransport());
