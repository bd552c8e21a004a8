// An OAuth authorization server of ours on 127.0.0.1 for the browser sign-in of a remote MCP server,
// speaking the wire format such servers speak: its metadata, the protected-resource metadata of the
// MCP server it guards, dynamic registration, the authorization address (which sends the browser
// back with a code) and the token endpoint (which checks the PKCE verifier).

import { createHash, randomBytes } from "node:crypto";
import { createServer, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { readBody } from "./provider";

export interface OAuthStandIn {
  origin: string;
  /** The address of the protected-resource metadata, for the MCP server's challenge. */
  resourceMetadata: string;
  /** The MCP server it signs in to; set once that server's address is known. */
  resource: string;
  /** Every request's method and path, in order. */
  seen: string[];
  stop(): Promise<void>;
}

interface Grant {
  clientId: string;
  challenge: string;
  redirect: string;
  resource: string;
}

function json(response: ServerResponse, status: number, body: unknown): void {
  response.writeHead(status, { "Content-Type": "application/json" });
  response.end(JSON.stringify(body));
}

/** Starts the server; the access token it grants is `accessToken`. */
export async function startOAuthStandIn(accessToken: string): Promise<OAuthStandIn> {
  const grants = new Map<string, Grant>();
  const clients = new Set<string>();
  const seen: string[] = [];
  let origin = "";
  const state = { resource: "" };

  const server = createServer((request, response) => {
    void (async () => {
      const url = new URL(request.url ?? "/", origin);
      const body = await readBody(request);
      seen.push(`${request.method} ${url.pathname}`);
      if (request.method === "GET" && url.pathname === "/.well-known/oauth-authorization-server") {
        json(response, 200, {
          issuer: origin,
          authorization_endpoint: `${origin}/authorize`,
          token_endpoint: `${origin}/token`,
          registration_endpoint: `${origin}/register`,
          response_types_supported: ["code"],
          code_challenge_methods_supported: ["S256"],
        });
      } else if (request.method === "GET" && url.pathname === "/resource") {
        json(response, 200, { resource: state.resource, authorization_servers: [origin] });
      } else if (request.method === "POST" && url.pathname === "/register") {
        const clientId = `client-${randomBytes(6).toString("hex")}`;
        clients.add(clientId);
        json(response, 201, { client_id: clientId, ...(JSON.parse(body) as object) });
      } else if (request.method === "GET" && url.pathname === "/authorize") {
        const query = url.searchParams;
        const redirect = query.get("redirect_uri") ?? "";
        if (
          query.get("response_type") !== "code" ||
          !clients.has(query.get("client_id") ?? "") ||
          query.get("code_challenge_method") !== "S256" ||
          !query.get("code_challenge") ||
          !redirect
        ) {
          response.writeHead(400).end("bad authorization request");
          return;
        }
        const code = `code-${randomBytes(8).toString("hex")}`;
        grants.set(code, {
          clientId: query.get("client_id")!,
          challenge: query.get("code_challenge")!,
          redirect,
          resource: query.get("resource") ?? "",
        });
        const back = new URL(redirect);
        back.searchParams.set("code", code);
        back.searchParams.set("state", query.get("state") ?? "");
        back.searchParams.set("iss", origin);
        response.writeHead(302, { Location: back.toString() }).end();
      } else if (request.method === "POST" && url.pathname === "/token") {
        const form = new URLSearchParams(body);
        const grant = grants.get(form.get("code") ?? "");
        grants.delete(form.get("code") ?? "");
        const verifier = form.get("code_verifier") ?? "";
        const challenge = createHash("sha256").update(verifier).digest("base64url");
        if (
          form.get("grant_type") !== "authorization_code" ||
          grant === undefined ||
          grant.clientId !== form.get("client_id") ||
          grant.challenge !== challenge ||
          grant.redirect !== form.get("redirect_uri") ||
          grant.resource !== state.resource
        ) {
          json(response, 400, { error: "invalid_grant", error_description: "the grant does not match" });
          return;
        }
        json(response, 200, { access_token: accessToken, token_type: "Bearer", expires_in: 3600 });
      } else {
        response.writeHead(404).end();
      }
    })().catch((error: unknown) => {
      if (!response.headersSent) response.writeHead(500);
      response.end(String(error));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return {
    origin,
    resourceMetadata: `${origin}/resource`,
    get resource() {
      return state.resource;
    },
    set resource(value: string) {
      state.resource = value;
    },
    seen,
    stop: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
