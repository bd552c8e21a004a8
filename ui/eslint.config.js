import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// Shared code (the page library, helpers, components) must not reach into the application or its
// features, so that imports run one way: app -> features -> shared.
const sharedFolders = ["src/bridge/**", "src/lib/**", "src/components/**"];

export default tseslint.config(
  { ignores: ["dist"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: globals.browser },
    plugins: { "react-hooks": reactHooks },
    rules: {
      ...reactHooks.configs.recommended.rules,
      // The call channel rejects with the error text itself, a string, as the backend sends it.
      "no-throw-literal": "off",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    files: sharedFolders,
    rules: {
      "no-restricted-imports": [
        "error",
        { patterns: [{ group: ["**/app/**", "**/app"], message: "Shared code must not import the application." }] },
      ],
    },
  },
);
