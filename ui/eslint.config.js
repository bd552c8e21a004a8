import { readdirSync } from "node:fs";
import js from "@eslint/js";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";
import { lengthConfig } from "./eslint/length.js";

// Shared code (the page library, helpers, components) must not reach into the application or its
// features, so that imports run one way: app -> features -> shared.
const shared = ["bridge", "lib", "components"];
// Every other folder of src/ is a feature, so that a feature is zoned the day its folder appears.
// Each is reached from outside only through its public entry, its index.ts, so that a feature can
// rearrange its own files without breaking another one. The stand-ins in a feature's testing/
// folders are public too, for the tests of the features that use it, and so is a feature's
// pages.ts: the settings pages that the page loads on demand, in a chunk of their own.
const features = readdirSync(new URL("./src", import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory() && entry.name !== "app" && !shared.includes(entry.name))
  .map((entry) => entry.name)
  .sort();

const featureZones = features.map((feature) => ({
  target: [...features.filter((other) => other !== feature), "app"].map((other) => `./src/${other}/**`),
  from: `./src/${feature}/**`,
  except: [`./src/${feature}/index.{ts,tsx}`, `./src/${feature}/pages.{ts,tsx}`, `./src/${feature}/**/testing/**`],
  message: `Reach the ${feature} feature through its index.ts.`,
}));

// The page's entry point starts the features only through their index.ts; whatever it loads on
// demand, the feature's index.ts offers as a loader.
const entryZones = features.map((feature) => ({
  target: "./src/main.tsx",
  from: `./src/${feature}/**`,
  except: [`./src/${feature}/index.{ts,tsx}`],
  message: `Start the ${feature} feature through its index.ts.`,
}));

const sharedZones = shared.map((folder) => ({
  target: `./src/${folder}/**`,
  from: [...features, "app"].map((other) => `./src/${other}/**`),
  message: "Shared code must not import the application or a feature.",
}));

// The application is the composition root: it imports the features, and none of them imports it,
// so that what a feature needs of the application reaches it through what the root hands it.
const appZone = {
  target: features.map((feature) => `./src/${feature}/**`),
  from: "./src/app/**",
  message: "A feature does not import the application: take what it needs from what app/ hands it.",
};

const zones = [...featureZones, ...entryZones, ...sharedZones, appZone];

// Every other feature builds on the chat, so the chat imports none of them: what it needs of one
// (its files, its limits, its views) reaches it through its ports, the ChatHost and the services
// that the application hands it. Its tests may wire it to the real neighbours, through their public
// entries, as the application does.
const chatZone = {
  target: "./src/chat/**",
  from: features.filter((feature) => feature !== "chat").map((feature) => `./src/${feature}/**`),
  message: "The chat imports no other feature: take what it needs through ChatHost or its services.",
};

const importRule = (extraZones) => ["error", { zones: [...zones, ...extraZones] }];

export default tseslint.config(
  { ignores: ["dist"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: globals.browser },
    plugins: { "react-hooks": reactHooks, "import-x": importX },
    settings: {
      // The import rules read the files an import leads to, so they parse TypeScript as the linter does.
      "import-x/extensions": [".ts", ".tsx", ".js"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js"] })],
    },
    rules: {
      ...reactHooks.configs.recommended.rules,
      // The call channel rejects with the error text itself, a string, as the backend sends it.
      "no-throw-literal": "off",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      "import-x/no-restricted-paths": importRule([]),
      // A chunk loaded on demand through import() runs after every static import has settled, so
      // a path back through it cannot leave a module half initialised.
      "import-x/no-cycle": ["error", { allowUnsafeDynamicCyclicDependency: true }],
      // package.json tells the bundler that only style sheets have side effects, so the build would
      // drop a module imported for its side effects alone: only a style sheet is imported bare.
      "no-restricted-syntax": [
        "error",
        {
          selector: "ImportDeclaration[specifiers.length=0][source.value!=/\\.css$/]",
          message: "Only a style sheet is imported for its side effects (see sideEffects in package.json).",
        },
      ],
    },
  },
  // The page agent: the script that the backend injects into the pages of its own web views. It
  // lives beside its C++ caller, so `npm run lint` lints it from the repository's root with this
  // configuration. It runs as a plain script inside whatever page is open, with only the globals of
  // a browser page; its one top-level name is the function that the backend wraps and calls.
  {
    files: ["src/web/agent.js"],
    extends: [js.configs.recommended],
    languageOptions: { ecmaVersion: "latest", sourceType: "script", globals: globals.browser },
  },
  // The page agent is production code too, held to the same lengths.
  lengthConfig({ useList: true, files: ["src/web/agent.js"], ignores: [] }),
  {
    files: ["src/chat/**/*.{ts,tsx}"],
    ignores: ["src/chat/**/*.test.{ts,tsx}"],
    rules: { "import-x/no-restricted-paths": importRule([chatZone]) },
  },
  // Functions over 80 lines and files over 800 in production code, held to the list of the ones
  // that were already that long (eslint/length.js).
  lengthConfig({ useList: true }),
);
