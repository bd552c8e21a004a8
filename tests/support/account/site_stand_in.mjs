// The account website stood in for by a plain node:http server on 127.0.0.1, for the end-to-end
// suite: the desktop sign-in and the device tokens it hands out.
//
//   node site_stand_in.mjs [--port N]
//
// It prints "listening PORT" on standard output once it listens. What it serves:
//
//   POST   /api/account/desktop-auth-request   a sign-in {state, codeChallenge, redirectUri,
//                                              installId, deviceName, os, appVersion}: kept by its
//                                              state; 201 (or the "registerStatus" setting); 400
//                                              when a field is missing or not text
//   GET    /auth/desktop?state=S                the sign-in page, signed in at once as the
//                                              settings' profile: 302 to the sign-in's
//                                              redirectUri with a fresh one-time code and the
//                                              state; 404 for a state it was not given
//   POST   /api/account/device-token            {code, verifier}: 201 {deviceToken, profile} when
//                                              the code is one it issued and has not exchanged,
//                                              and the verifier's S256 digest is the sign-in's
//                                              challenge; 400 for an unknown or used code; 403
//                                              {message} for a wrong verifier
//   DELETE /api/account/device-token            revokes the bearer token: 204, or 401 for a token
//                                              it does not know
//   GET    /auth/desktop/complete?result=R      the page the browser ends on: 200 HTML
//   GET    /api/account/profile                 {profile} for a valid bearer token; 401 otherwise
//   GET    /api/hosted/status                   the hosted usage {available, session, week,
//                                              imageModels} for a valid token; 401 otherwise
//   POST   /api/hosted/v1/images                {model, prompt, width, height}: {b64} with the
//                                              "picture" setting (a Base64 PNG) for a valid token
//                                              and a model of imageModels, "pictureDelayMs" after
//                                              the request came; 400 for another model. A prompt
//                                              that holds the "heldPrompt" setting is answered
//                                              only at the next /pictures/release
//   GET    /api/config/me?platform&appVersion   the device's configuration for a valid token: the
//                                              platform asked for and CONFIG's notices
//   POST   /api/feedback                        a problem report: kept as sent, 201 {} for a valid
//                                              token
//   GET    /api/relay/next                      the phone relay's poll, for a valid token: answers
//                                              {requests, cancelled} with the requests pushed
//                                              since the last poll; without any, the poll is held
//                                              until one is pushed, or answered empty after 20 s
//   POST   /api/relay/reply                     a reply {done, id, lines} for a valid token: kept;
//                                              200 {"cancelled": false}
//   POST   /relay/push                          a request {id, body} as the phone leaves it
//   GET    /docs, /pricing, /account, ...       the website's pages: 200 HTML
//   GET    /stats                               what it has seen: {"requests": [{method, path,
//                                              query, authorization}], "signIns": [the sign-in
//                                              bodies], "pictures": [the picture requests],
//                                              "feedback": [the reports], "relayReplies": [the
//                                              relay's replies], "tokens": [the device tokens
//                                              still valid]}
//   POST   /settings                            replaces the settings with a JSON object
//                                              ({"registerStatus", "profile", "picture",
//                                              "heldPrompt", "pictureDelayMs"}; a key left out
//                                              takes its default) and forgets what it has seen
//   POST   /pictures/release                    answers the held picture requests: 200
//                                              {"released": their number}
//   POST   /stop                                ends the stand-in, so that the website can't be reached
//
// Another path of the account service gets 404 {"message": "Not Found"}. `routes` below is the
// one table of paths: a path the app learns to use is added there, with what it answers.
import { createHash, randomBytes } from "node:crypto";
import http from "node:http";

function defaults() {
  return {
    registerStatus: 201,
    profile: {
      user: { id: "u-41", name: "Ada Lovelace", email: "ada@example.com" },
      plan: { id: "plan-pro", name: "Pro", status: "active" },
    },
    // A 1 × 1 white PNG.
    picture: "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4//8/AAX+Av4N70a4AAAAAElFTkSuQmCC",
    heldPrompt: null,
    // How long a hosted picture takes to be made.
    pictureDelayMs: 0,
  };
}

// What the website tells a signed-in device: maintenance, a version that is no longer supported,
// and two announcements with links of both kinds.
const CONFIG = {
  maintenance: { on: true, message: "  Sign-in may be slow until 18:00 UTC.  " },
  app: {
    updateRequired: true,
    minVersion: "0.4.0",
    latestVersion: " 0.4.2 ",
    announcements: [
      {
        id: "welcome",
        title: "Welcome back",
        message: "Your plan now includes pictures.",
        link: { label: "See your plan", href: "/account/billing/" },
      },
      {
        id: "survey",
        title: "Two minutes?",
        message: "Tell us how the app works for you.",
        tone: "warning",
        link: { label: "Answer", href: "https://example.com/survey" },
      },
    ],
  },
};

const HOSTED_IMAGE_MODELS = [{ id: "hosted-painter", name: "Hosted Painter" }];
// A held poll is answered empty after this, well within the app's limit for a poll.
const POLL_HOLD_MS = 20_000;
const WEBSITE_PAGES = ["/docs", "/account", "/pricing", "/contact", "/account/billing", "/account/devices"];

function fresh() {
  return {
    settings: defaults(),
    // By state: the sign-in's challenge and redirect address.
    signIns: new Map(),
    // Issued codes not yet exchanged: code → state.
    codes: new Map(),
    // Valid device tokens: token → the profile signed in.
    tokens: new Map(),
    seen: { requests: [], signIns: [], pictures: [], feedback: [], relayReplies: [] },
    // The phone's requests not yet polled, and the polls waiting for one.
    relayQueue: [],
    heldPolls: [],
    // The picture answers waiting for /pictures/release.
    heldPictures: [],
  };
}

let site = fresh();

function token() {
  return randomBytes(32).toString("base64url");
}

function send(response, status, body, headers = {}) {
  const text = body === undefined ? "" : typeof body === "string" ? body : JSON.stringify(body);
  const type = typeof body === "string" ? "text/html; charset=utf-8" : "application/json; charset=utf-8";
  response.writeHead(status, {
    ...(body === undefined ? {} : { "Content-Type": type }),
    "Content-Length": Buffer.byteLength(text),
    "Cache-Control": "no-store",
    ...headers,
  });
  response.end(text);
}

async function readBody(request) {
  const pieces = [];
  for await (const piece of request) pieces.push(piece);
  return Buffer.concat(pieces).toString("utf8");
}

function jsonBody(text) {
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function bearer(request) {
  const header = request.headers.authorization ?? "";
  return header.startsWith("Bearer ") ? header.slice("Bearer ".length) : null;
}

// The profile of the request's valid device token, or null after answering 401.
function signedIn(request, response) {
  const profile = site.tokens.get(bearer(request) ?? "");
  if (profile === undefined) {
    send(response, 401, { message: "Not signed in." });
    return null;
  }
  return profile;
}

const SIGN_IN_FIELDS = ["state", "codeChallenge", "redirectUri", "installId", "deviceName", "os", "appVersion"];

// Each route: [method, path, handler(request, response, query, body text)].
const routes = [
  [
    "POST",
    "/api/account/desktop-auth-request",
    (request, response, query, text) => {
      const body = jsonBody(text);
      if (!body || SIGN_IN_FIELDS.some((field) => typeof body[field] !== "string")) {
        send(response, 400, { message: "Invalid sign-in request." });
        return;
      }
      site.seen.signIns.push(body);
      site.signIns.set(body.state, { challenge: body.codeChallenge, redirect: body.redirectUri });
      send(response, site.settings.registerStatus, {});
    },
  ],
  [
    "GET",
    "/auth/desktop",
    (request, response, query) => {
      const state = query.get("state") ?? "";
      const signIn = site.signIns.get(state);
      if (!signIn) {
        send(response, 404, "<!doctype html><title>Sign-in not found</title>");
        return;
      }
      const code = token();
      site.codes.set(code, state);
      const back = new URL(signIn.redirect);
      back.search = new URLSearchParams({ code, state }).toString();
      send(response, 302, undefined, { Location: back.toString() });
    },
  ],
  [
    "POST",
    "/api/account/device-token",
    (request, response, query, text) => {
      const body = jsonBody(text) ?? {};
      const state = site.codes.get(body.code);
      if (state === undefined) {
        send(response, 400, { message: "Unknown or used code." });
        return;
      }
      site.codes.delete(body.code);
      const digest = createHash("sha256")
        .update(String(body.verifier ?? ""))
        .digest("base64url");
      if (digest !== site.signIns.get(state)?.challenge) {
        send(response, 403, { message: "This sign-in couldn't be verified. Start sign-in again." });
        return;
      }
      const deviceToken = token();
      site.tokens.set(deviceToken, site.settings.profile);
      send(response, 201, { deviceToken, profile: site.settings.profile });
    },
  ],
  [
    "DELETE",
    "/api/account/device-token",
    (request, response) => {
      const presented = bearer(request);
      if (presented === null || !site.tokens.delete(presented)) {
        send(response, 401, { message: "Not signed in." });
        return;
      }
      send(response, 204);
    },
  ],
  [
    "GET",
    "/auth/desktop/complete",
    (request, response, query) => {
      const connected = query.get("result") === "connected";
      send(
        response,
        200,
        `<!doctype html><title>${connected ? "Connected" : "Not connected"}</title><p>You can close this tab.</p>`,
      );
    },
  ],
  [
    "GET",
    "/api/account/profile",
    (request, response) => {
      const profile = signedIn(request, response);
      if (profile) send(response, 200, { profile });
    },
  ],
  [
    "GET",
    "/api/hosted/status",
    (request, response) => {
      if (!signedIn(request, response)) return;
      send(response, 200, {
        available: true,
        session: { hours: 5, usedPct: 10 },
        week: { usedPct: 2 },
        imageModels: HOSTED_IMAGE_MODELS,
      });
    },
  ],
  [
    "POST",
    "/api/hosted/v1/images",
    (request, response, query, text) => {
      if (!signedIn(request, response)) return;
      const body = jsonBody(text) ?? {};
      if (!HOSTED_IMAGE_MODELS.some((model) => model.id === body.model)) {
        send(response, 400, { message: `Unknown model ${String(body.model)}.` });
        return;
      }
      site.seen.pictures.push(body);
      const picture = site.settings.picture;
      const answer = () => send(response, 200, { b64: picture });
      const held = site.settings.heldPrompt;
      if (typeof held === "string" && String(body.prompt).includes(held)) site.heldPictures.push(answer);
      else setTimeout(answer, site.settings.pictureDelayMs);
    },
  ],
  [
    "GET",
    "/api/config/me",
    (request, response, query) => {
      if (!signedIn(request, response)) return;
      send(response, 200, { platform: query.get("platform"), ...CONFIG });
    },
  ],
  [
    "POST",
    "/api/feedback",
    (request, response, query, text) => {
      if (!signedIn(request, response)) return;
      site.seen.feedback.push(jsonBody(text));
      send(response, 201, {});
    },
  ],
  [
    "GET",
    "/api/relay/next",
    (request, response) => {
      if (!signedIn(request, response)) return;
      if (site.relayQueue.length > 0) {
        send(response, 200, { requests: site.relayQueue.splice(0), cancelled: [] });
        return;
      }
      const poll = { response, timer: undefined };
      poll.timer = setTimeout(() => {
        site.heldPolls = site.heldPolls.filter((held) => held !== poll);
        send(response, 200, { requests: [], cancelled: [] });
      }, POLL_HOLD_MS);
      site.heldPolls.push(poll);
    },
  ],
  [
    "POST",
    "/api/relay/reply",
    (request, response, query, text) => {
      if (!signedIn(request, response)) return;
      site.seen.relayReplies.push(jsonBody(text));
      send(response, 200, { cancelled: false });
    },
  ],
  ...WEBSITE_PAGES.map((path) => [
    "GET",
    path,
    (request, response) => send(response, 200, `<!doctype html><title>${path}</title>`),
  ]),
];

// Answers every held poll with the requests pushed so far.
function answerPolls() {
  const polls = site.heldPolls.splice(0);
  if (polls.length === 0) return;
  const requests = site.relayQueue.splice(0);
  polls.forEach((poll, index) => {
    clearTimeout(poll.timer);
    send(poll.response, 200, { requests: index === 0 ? requests : [], cancelled: [] });
  });
}

function fromArguments(argv) {
  let port = 0;
  for (let index = 0; index < argv.length; index += 1) {
    if (argv[index] === "--port" && index + 1 < argv.length) {
      index += 1;
      port = Number(argv[index]);
    } else {
      throw new Error(`unknown option ${argv[index]}`);
    }
  }
  return port;
}

const server = http.createServer(async (request, response) => {
  const address = new URL(request.url, "http://127.0.0.1");
  const { pathname: path, searchParams: query } = address;
  try {
    const text = await readBody(request);
    if (request.method === "GET" && path === "/stats") {
      send(response, 200, { ...site.seen, tokens: [...site.tokens.keys()] });
      return;
    }
    if (request.method === "POST" && path === "/stop") {
      response.on("finish", () => process.exit(0));
      send(response, 204);
      return;
    }
    if (request.method === "POST" && path === "/relay/push") {
      site.relayQueue.push(jsonBody(text));
      answerPolls();
      send(response, 204);
      return;
    }
    if (request.method === "POST" && path === "/pictures/release") {
      const held = site.heldPictures.splice(0);
      for (const answer of held) answer();
      send(response, 200, { released: held.length });
      return;
    }
    if (request.method === "POST" && path === "/settings") {
      const settings = jsonBody(text) ?? {};
      site = fresh();
      site.settings = { ...defaults(), ...settings };
      send(response, 204);
      return;
    }
    site.seen.requests.push({
      method: request.method,
      path,
      query: Object.fromEntries(query),
      authorization: request.headers.authorization ?? null,
    });
    const route = routes.find(([method, routePath]) => method === request.method && routePath === path);
    if (!route) {
      send(response, 404, { message: "Not Found" });
      return;
    }
    route[2](request, response, query, text);
  } catch (error) {
    send(response, 500, { message: String(error) });
  }
});

server.listen(fromArguments(process.argv.slice(2)), "127.0.0.1", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
