// GitHub's REST profile and repository list and its web sign-in page, stood in for by a plain
// node:http server on 127.0.0.1, for the backend's tests and the end-to-end suite.
//
//   node web_stand_in.mjs [--port N] [--token T] [--login L] [--name N | --no-name] [--repos N]
//                         [--page-size N] [--code C] [--error E] [--error-description D]
//
// --port N               listens on port N (default: a free port the system picks)
// --token T              the only access token the REST paths take (default "gho_stand_in_token")
// --login L              the profile's login (default "octo-tester")
// --name N               the profile's name (default "Octo Tester"); --no-name leaves it out
// --repos N              how many repositories the account has (default 3), named
//                        "{login}/repo-1" and on, most recently pushed first
// --page-size N          serves pages of N repositories whatever "per_page" asks for, as GitHub
//                        may (default: the size asked for)
// --code C               the code the sign-in page hands out (default "stand-in-code")
// --error E              the sign-in page answers with this error instead of a code
// --error-description D  and with this description beside it
//
// It prints "listening PORT" on standard output once it listens. What it serves:
//
//   GET  /user                      the profile {"login", "name"}; 401 {"message": "Bad
//                                   credentials"} without "Authorization: Bearer T", and 400 when
//                                   "Accept: application/vnd.github+json" or
//                                   "X-GitHub-Api-Version: 2022-11-28" is missing
//   GET  /user/repos                one page of [{"full_name"}], with the same checks; it takes
//                                   "per_page" (1 to 100, default 30) and "page" (default 1)
//   GET  /login/oauth/authorize     a 302 redirect to "redirect_uri" (an http://127.0.0.1 or
//                                   http://localhost address, else 400) with "code" and "state",
//                                   or "error", "error_description" and "state"
//   GET  /stats                     what it has seen: {"requests": [{"method", "path", "query",
//                                   "authorization", "accept", "apiVersion", "userAgent"}],
//                                   "authorizations": [the sign-in page's query pairs as an
//                                   object]}
//   POST /settings                  replaces the settings with a JSON object of the options above
//                                   ({"token", "login", "name" (null: none), "repos", "pageSize"
//                                   (null: none), "code", "error", "errorDescription", "gitRoot"
//                                   (null: none)}; a key left out takes its default) and forgets
//                                   what it has seen
//   /{owner}/{name}.git/…           git's smart HTTP for the bare repositories in the folder
//                                   "gitRoot" of the settings, served by `git http-backend` as
//                                   CGI: anyone may fetch, and a push needs "Authorization: Basic"
//                                   with "x-access-token:T" (any letter case of the scheme), else
//                                   403 as GitHub answers a push it refuses. Each request is seen
//                                   with its headers ("headers" in the request's record)
import { spawn } from "node:child_process";
import http from "node:http";

function defaults() {
  return {
    token: "gho_stand_in_token",
    login: "octo-tester",
    name: "Octo Tester",
    repos: 3,
    pageSize: null,
    code: "stand-in-code",
    error: null,
    errorDescription: null,
    gitRoot: null,
  };
}

function fromArguments(argv) {
  const chosen = defaults();
  let port = 0;
  for (let index = 0; index < argv.length; index += 1) {
    const option = argv[index];
    const value = () => {
      index += 1;
      if (index >= argv.length) throw new Error(`${option} needs a value`);
      return argv[index];
    };
    switch (option) {
      case "--port":
        port = Number(value());
        break;
      case "--token":
        chosen.token = value();
        break;
      case "--login":
        chosen.login = value();
        break;
      case "--name":
        chosen.name = value();
        break;
      case "--no-name":
        chosen.name = null;
        break;
      case "--repos":
        chosen.repos = Number(value());
        break;
      case "--page-size":
        chosen.pageSize = Number(value());
        break;
      case "--code":
        chosen.code = value();
        break;
      case "--error":
        chosen.error = value();
        break;
      case "--error-description":
        chosen.errorDescription = value();
        break;
      default:
        throw new Error(`unknown option ${option}`);
    }
  }
  return { port, chosen };
}

const { port, chosen } = fromArguments(process.argv.slice(2));
let settings = chosen;
let stats = { requests: [], authorizations: [] };

function send(response, status, body, headers = {}) {
  const text = body === undefined ? "" : JSON.stringify(body);
  response.writeHead(status, {
    ...(body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" }),
    "Content-Length": Buffer.byteLength(text),
    ...headers,
  });
  response.end(text);
}

// The checks GitHub's REST API makes of the two paths served here, made strictly, so that a
// missing header shows.
function refusal(request) {
  if (request.headers.authorization !== `Bearer ${settings.token}`) {
    return [401, { message: "Bad credentials", documentation_url: "https://docs.github.com/rest" }];
  }
  if (request.headers.accept !== "application/vnd.github+json") {
    return [400, { message: "Accept must be application/vnd.github+json" }];
  }
  if (request.headers["x-github-api-version"] !== "2022-11-28") {
    return [400, { message: "X-GitHub-Api-Version must be 2022-11-28" }];
  }
  return null;
}

function repositories(query) {
  const perPage = Number(query.get("per_page") ?? "30");
  const page = Number(query.get("page") ?? "1");
  if (!Number.isInteger(perPage) || perPage < 1 || perPage > 100 || !Number.isInteger(page) || page < 1) {
    return null;
  }
  const size = settings.pageSize ?? perPage;
  const names = [];
  for (let at = (page - 1) * size; at < Math.min(page * size, settings.repos); at += 1) {
    names.push({ full_name: `${settings.login}/repo-${at + 1}`, private: at % 2 === 1 });
  }
  return names;
}

function authorize(query, response) {
  stats.authorizations.push(Object.fromEntries(query));
  const redirect = query.get("redirect_uri") ?? "";
  let target;
  try {
    target = new URL(redirect);
  } catch {
    send(response, 400, { message: "redirect_uri is not an address" });
    return;
  }
  if (target.protocol !== "http:" || !["127.0.0.1", "localhost"].includes(target.hostname)) {
    send(response, 400, { message: "redirect_uri must be on this computer" });
    return;
  }
  if (settings.error !== null) {
    target.searchParams.set("error", settings.error);
    if (settings.errorDescription !== null) {
      target.searchParams.set("error_description", settings.errorDescription);
    }
  } else {
    target.searchParams.set("code", settings.code);
  }
  target.searchParams.set("state", query.get("state") ?? "");
  send(response, 302, undefined, { Location: target.href });
}

function isGitPath(path) {
  return /^\/[^/]+\/[^/]+\.git\/(info\/refs|git-upload-pack|git-receive-pack)$/.test(path);
}

function pushSignedIn(request) {
  const expected = Buffer.from(`x-access-token:${settings.token}`).toString("base64");
  const [scheme, credentials] = (request.headers.authorization ?? "").split(" ");
  return scheme?.toLowerCase() === "basic" && credentials === expected;
}

// One request through `git http-backend`: the request becomes CGI variables and standard input,
// and the program's CGI header lines become the answer's status and headers.
function serveGit(request, response, path, query) {
  const pushing = path.endsWith("/git-receive-pack") || query.get("service") === "git-receive-pack";
  if (settings.gitRoot === null || (pushing && !pushSignedIn(request))) {
    response.writeHead(403, { "Content-Type": "text/plain" });
    response.end("Permission to the repository denied.\n");
    return;
  }
  const backend = spawn("git", ["http-backend"], {
    env: {
      ...process.env,
      GIT_PROJECT_ROOT: settings.gitRoot,
      GIT_HTTP_EXPORT_ALL: "1",
      PATH_INFO: path,
      QUERY_STRING: query.toString(),
      REQUEST_METHOD: request.method,
      CONTENT_TYPE: request.headers["content-type"] ?? "",
      HTTP_CONTENT_ENCODING: request.headers["content-encoding"] ?? "",
      GIT_PROTOCOL: request.headers["git-protocol"] ?? "",
      REMOTE_ADDR: "127.0.0.1",
      // A signed-in user may push; git refuses a push from an anonymous one.
      REMOTE_USER: pushing ? "x-access-token" : "",
    },
  });
  request.pipe(backend.stdin);
  const pieces = [];
  backend.stdout.on("data", (piece) => pieces.push(piece));
  backend.stderr.on("data", (piece) => process.stderr.write(piece));
  backend.on("close", () => {
    const output = Buffer.concat(pieces);
    const end = output.indexOf("\r\n\r\n");
    const headerEnd = end === -1 ? output.indexOf("\n\n") : end;
    const head = output.subarray(0, headerEnd).toString("latin1");
    const rest = output.subarray(headerEnd + (end === -1 ? 2 : 4));
    let status = 200;
    const headers = {};
    for (const line of head.split(/\r?\n/)) {
      const colon = line.indexOf(":");
      if (colon === -1) continue;
      const name = line.slice(0, colon).trim();
      const value = line.slice(colon + 1).trim();
      if (name.toLowerCase() === "status") status = Number(value.split(" ")[0]);
      else headers[name] = value;
    }
    headers["Content-Length"] = rest.length;
    response.writeHead(status, headers);
    response.end(rest);
  });
}

async function body(request) {
  const pieces = [];
  for await (const piece of request) pieces.push(piece);
  return Buffer.concat(pieces).toString("utf8");
}

const server = http.createServer(async (request, response) => {
  const address = new URL(request.url, "http://127.0.0.1");
  const { pathname: path, searchParams: query } = address;
  try {
    if (request.method === "GET" && path === "/stats") {
      send(response, 200, stats);
      return;
    }
    if (request.method === "POST" && path === "/settings") {
      settings = { ...defaults(), ...JSON.parse(await body(request)) };
      stats = { requests: [], authorizations: [] };
      send(response, 204);
      return;
    }
    stats.requests.push({
      method: request.method,
      path,
      query: Object.fromEntries(query),
      authorization: request.headers.authorization ?? null,
      accept: request.headers.accept ?? null,
      apiVersion: request.headers["x-github-api-version"] ?? null,
      userAgent: request.headers["user-agent"] ?? null,
      headers: request.headers,
    });
    if (isGitPath(path)) {
      serveGit(request, response, path, query);
      return;
    }
    if (request.method === "GET" && path === "/login/oauth/authorize") {
      authorize(query, response);
      return;
    }
    if (request.method === "GET" && (path === "/user" || path === "/user/repos")) {
      const refused = refusal(request);
      if (refused) {
        send(response, ...refused);
        return;
      }
      if (path === "/user") {
        send(response, 200, { login: settings.login, id: 1, name: settings.name });
        return;
      }
      const page = repositories(query);
      if (page === null) {
        send(response, 422, { message: "Validation Failed" });
        return;
      }
      send(response, 200, page);
      return;
    }
    send(response, 404, { message: "Not Found" });
  } catch (error) {
    send(response, 500, { message: String(error) });
  }
});

server.listen(port, "127.0.0.1", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
