import type { PelmorIpc } from "@/lib/bridge";
import type { AnswerOf, ArgsOf, InvokeName } from "@/lib/commands";

/**
 * An answer with only the fields a test needs, and null where a page must cope without: the fields
 * it gives have the command's names and kinds.
 */
export type Loose<T> = T extends string
  ? string
  : T extends readonly (infer U)[]
    ? readonly Loose<U>[]
    : T extends object
      ? { [P in keyof T]?: Loose<T[P]> | null }
      : T;
export type LooseAnswer<K extends InvokeName> = Loose<AnswerOf<K>> | null;

/**
 * How a test answers one command: a handler of its arguments (`NoArgs` when the call had none), a
 * value, or the back end's error text.
 */
export type Handler<K extends InvokeName = InvokeName, NoArgs = undefined> = (args: ArgsOf<K> | NoArgs) => LooseAnswer<K> | Promise<unknown>;
export type Answer<K extends InvokeName = InvokeName, NoArgs = undefined> = Handler<K, NoArgs> | { value: LooseAnswer<K> } | { error: string };
export type Scenario<NoArgs = undefined> = { [K in InvokeName]?: Answer<K, NoArgs> };

export interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

export interface FakeBridge {
  calls: Call[];
  set<K extends InvokeName>(cmd: K, handler: Answer<K>): void;
  callsOf(cmd: string): Call[];
  fire(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  uninstall(): void;
}

// The commands the page called that the test gave no answer for, since the last look.
let unanswered: string[] = [];

/** The unanswered commands since the last call, each once; a test that has any is missing a fixture. */
export function takeUnansweredCommands(): string[] {
  const names = [...new Set(unanswered)];
  unanswered = [];
  return names;
}

/**
 * The shell's bridge shape, answering from a per-test scenario. A command the scenario does not
 * answer throws with its name, and the test fails when it ends (see unit-setup.ts).
 */
export function installFakeBridge(scenario: Scenario = {}): FakeBridge {
  const handlers = new Map<string, Answer>(Object.entries(scenario) as [string, Answer][]);
  const listeners = new Map<string, Set<(raw: unknown) => void>>();
  const calls: Call[] = [];
  const ipc: PelmorIpc = {
    label: "main",
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const entry = handlers.get(cmd);
      if (!entry) {
        unanswered.push(cmd);
        throw new Error(`The fake bridge has no answer for "${cmd}"`);
      }
      if (typeof entry === "function") {
        try {
          return Promise.resolve((entry as (a: unknown) => unknown)(args));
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
    set: (cmd, handler) => handlers.set(cmd, handler as Answer),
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
