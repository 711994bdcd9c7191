// Run by the front end's tests (npm run lint): the React hooks rules, so hooks are called in the same
// order on every render and effects name everything they read; and pages and components reach the
// back end only through the query hooks and stores of lib/, so its caches see every call; and no
// function of the pages, components or lib/ over 100 lines, the size scripts/check-function-length.py
// holds for the back end (tests are left out: a scenario's steps read best in one place).
import tsParser from "@typescript-eslint/parser";
import reactHooks from "eslint-plugin-react-hooks";

export default [
  { ignores: [".next/**", "out/**", "node_modules/**", "lib/generated/**", "test-results/**", "next-env.d.ts"] },
  {
    files: ["**/*.{js,mjs,ts,tsx}"],
    languageOptions: { parser: tsParser, parserOptions: { ecmaFeatures: { jsx: true } } },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    files: ["app/**/*.{ts,tsx}", "components/**/*.{ts,tsx}", "lib/**/*.{ts,tsx}"],
    rules: { "max-lines-per-function": ["error", { max: 100 }] },
  },
  {
    files: ["app/**/*.{ts,tsx}", "components/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          paths: [
            { name: "@/lib/commands", importNames: ["invoke"], message: "Call the back end through a query hook or store in lib/." },
            { name: "@/lib/bridge", message: "Call the back end through a query hook or store in lib/." },
          ],
        },
      ],
    },
  },
];
