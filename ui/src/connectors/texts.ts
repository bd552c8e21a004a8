// The Connectors settings page's texts.

export const PAGE = {
  title: "Connectors",
  lead: "Let the AI work with the apps you use. It looks things up when your message is about an app, with the model you chose. Anything that changes something, like a new issue or a comment, is shown to you first to edit and confirm.",
  fromLink: (name: string) => `Add ${name} from a link`,
  fromLinkText: "An “Add to Talvoria” link opened this. Check what it would run or connect to before adding it.",
  addTitle: "Add a connector",
  addText:
    "Any app with an MCP server: by its address, as a program on this computer (npx, uvx, Docker), or pasted from another app’s mcp.json. You see its tools before adding it; tools that change something always show you a card first. To use another account on the same server, add it again under another name.",
  byAddress: "Add by address",
  onThisComputer: "On this computer",
  importJson: "Import mcp.json",
  privacyTitle: "Privacy",
  privacy:
    "Your sign-in is kept in this computer’s keychain, never on our servers. What the AI reads goes straight from the app to this computer; with a cloud model, the part it reads is sent to that model with your question. Reading can be set to “Always allow” in Settings → Permissions; changes always ask.",
  cancel: "Cancel",
  setAside: (key: string) =>
    `Your saved connectors couldn’t be read, so a new list was started. The unreadable list is kept in the app’s settings as “${key}”; connectors that were in it need to be added again.`,
  dismiss: "Dismiss",
};

export const PRESET = {
  connected: "Connected",
  githubName: "GitHub",
  githubAbout: "Repositories, issues, pull requests and code, including private ones you can see.",
  tryText: " Try ",
  exampleAsk: "“@github what’s open in acme/website?”",
  or: " or ",
  exampleComment: "“Comment on issue 12 that it’s fixed.”",
  enterprise: (host: string) => ` · ${host} (Enterprise, in Docker)`,
  byToken: " · access token",
  disconnect: "Disconnect",
  keep: "Keep",
  confirmDisconnect: (preset: string, account: string) =>
    `Disconnect ${preset} account @${account}? The AI can't use it until you connect it again.`,
  allowChanges:
    "Let the AI make changes (issues, comments, branches, commits, pull requests and reviews), each shown to you first",
  allowRisky: "Allow merging and deleting too: merging pull requests and deleting files can't be undone here",
  finishSignIn: (name: string) => `Finish signing in to ${name} in your browser…`,
  connect: (name: string) => `Connect ${name}`,
  connectAnother: "Connect another account",
  useToken: "Use an access token or GitHub Enterprise",
  tokenLabel: "Personal access token",
  tokenHelp:
    "From GitHub → Settings → Developer settings → Personal access tokens, with access to the repositories you want the AI to see. Kept in this computer’s keychain.",
  hostLabel: "GitHub Enterprise host (leave empty for github.com)",
  hostPlaceholder: "github.example.com or example.ghe.com",
  hostHelp:
    "For Enterprise, GitHub’s MCP server runs in Docker on this computer: Docker Desktop must be installed and running.",
  connectToken: "Connect with this token",
  checking: "Checking…",
};

export const CUSTOM = {
  rename: "Rename",
  newName: "New name",
  save: "Save",
  onThisComputer: "On this computer: ",
  toolCount: (count: number) => ` · ${count} ${count === 1 ? "tool" : "tools"}`,
  allowChanges: "Let the AI use its tools that change things, each shown to you first",
  toolsAllOn: (count: number) => `Tools: all ${count} on`,
  toolsSomeOn: (on: number, count: number) => `Tools: ${on} of ${count} on`,
  reads: "reads",
  changes: "can change things (shown to you first)",
  edit: "Edit",
  reconnect: "Reconnect",
  remove: "Remove",
  keep: "Keep",
  confirmRemove: (name: string) => `Remove ${name}? The AI can't use it until you add it again.`,
};

export const SETUP = {
  tools: (count: number) => `${count} ${count === 1 ? "tool" : "tools"}`,
  more: (count: number) => `and ${count} more`,
  noTools: "The server lists no tools.",
  name: "Name",
  nameHint: (handle: string) => `Write @${handle} in a message to use it at once.`,
  add: "Add connector",
  check: "Check",

  linkNote: "An “Add to Talvoria” link asks to add this server. ",
  localNote:
    "Check starts this program on your computer, as you: it can read your files and use the network. Only add servers from makers you trust",
  readFirst: ", and read the command first",
  command: "Command",
  commandPlaceholder: "npx -y @modelcontextprotocol/server-filesystem ~/Documents",
  commandHelp:
    "The program and its arguments, as in an mcp.json: usually npx, uvx or docker run -i. Nothing runs until you choose Check.",
  environment: "Environment (API keys and settings; kept in this computer’s keychain)",
  variableName: "Name",
  variablePlaceholder: "NAME",
  valueOf: (name: string) => `Value of ${name || "the variable"}`,
  removeVariable: (name: string) => `Remove ${name || "the variable"}`,
  savedValue: "saved (leave empty to keep)",
  value: "value",
  addVariable: "+ Add a variable",
  fillIn: (names: string[]) =>
    `Fill in ${names.join(", ")} (the server’s instructions say where to get ${names.length > 1 ? "them" : "it"}).`,
  starting: "Starting… (a first start can download the server)",
  from: " from ",
  save: "Save",

  address: "Server address",
  addressPlaceholder: "https://mcp.example.com/mcp",
  reconnectHelp: "Reconnecting signs in to the same server again. For another address, add a new connector.",
  addressHelp:
    "An MCP server’s address (https, or http://localhost for one on this computer). Add only servers you trust: the AI reads what they send.",
  checking: "Checking…",
  finishSignIn: "Finish signing in in your browser…",
  needsSignIn: "This server asks you to sign in.",
  signInBrowser: "Sign in in the browser",
  otherWays: "Use a client ID or an access token instead",
  needsClientId: "This server asks you to sign in with a client ID from its maker, or an access token.",
  needsToken: "This server needs an access token.",
  clientId: "Client ID",
  clientIdHelp: "Given by the server’s maker for apps like this one.",
  clientSecret: "Client secret (if they gave one)",
  accessToken: "Access token",
  accessTokenHelp: "From the server’s settings or its maker. Kept in this computer’s keychain.",
  checkToken: "Check with this token",
  on: " on ",
  reconnect: "Reconnect",

  importLabel: "mcp.json",
  importPlaceholder:
    '{\n  "mcpServers": {\n    "memory": { "command": "npx", "args": ["-y", "@modelcontextprotocol/server-memory"] }\n  }\n}',
  importHelp:
    "Paste the settings from Cursor, Claude Desktop, LM Studio or VS Code, or a server’s instructions. Each server is checked before it is added.",
  runs: (line: string) => `runs ${line}`,
  needs: (names: string[]) => ` · needs ${names.join(", ")}`,
  setUp: "Set up",
};
