import type { PelmorIpc } from "@/lib/bridge";

export type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> | undefined }[];
  set(cmd: string, handler: Handler | { value: unknown } | { error: string }): void;
  callsOf(cmd: string): { cmd: string; args: Record<string, unknown> | undefined }[];
  fire(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  uninstall(): void;
}

/** The shell's bridge shape, answering from a per-test scenario. Unknown commands reject as the shell does. */
export function installFakeBridge(scenario: Record<string, Handler | { value: unknown } | { error: string }> = {}): FakeBridge {
  const handlers = new Map(Object.entries(scenario));
  const listeners = new Map<string, Set<(raw: unknown) => void>>();
  const calls: FakeBridge["calls"] = [];
  const ipc: PelmorIpc = {
    label: "main",
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const entry = handlers.get(cmd);
      if (!entry) return Promise.reject(`Command ${cmd} not found`);
      if (typeof entry === "function") {
        try {
          return Promise.resolve(entry(args));
        } catch (error) {
          return Promise.reject(error);
        }
      }
      if ("error" in entry) return Promise.reject(entry.error);
      return Promise.resolve(entry.value);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return Promise.resolve(() => {
        listeners.get(event)?.delete(handler);
      });
    },
    emit(event, payload) {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
      return Promise.resolve();
    },
  };
  window.__PELMOR_IPC__ = ipc;
  return {
    calls,
    set: (cmd, handler) => handlers.set(cmd, handler),
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    fire: (event, payload) => {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    uninstall: () => {
      delete window.__PELMOR_IPC__;
    },
  };
}
