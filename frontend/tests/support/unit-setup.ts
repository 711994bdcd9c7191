import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { takeUnansweredCommands } from "./fakeBridge";

afterEach(() => {
  cleanup();
  delete window.__PELMOR_IPC__;
  window.localStorage.clear();
  const missing = takeUnansweredCommands();
  if (missing.length > 0) throw new Error(`The page called commands the test gave no answer for: ${missing.join(", ")}`);
});
