// Small pieces the MCP stand-in servers over HTTP share.

// The whole request body as text.
export async function readText(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  return Buffer.concat(chunks).toString("utf8");
}

// The request body parsed as JSON, or undefined when it is empty.
export async function readJson(request) {
  const text = await readText(request);
  return text ? JSON.parse(text) : undefined;
}

// Answers 200 with `value` as a JSON body.
export function answerJson(response, value) {
  response.writeHead(200, { "Content-Type": "application/json" });
  response.end(JSON.stringify(value));
}
