import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete window.__PELMOR_IPC__;
  window.localStorage.clear();
});
