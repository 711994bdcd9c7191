import { bridgeEmit, bridgeInvoke, bridgeListen, hasBridge, type BridgeEvent, type Unlisten } from "./bridge";
import type { CommandAnswers, CommandArgs, CommandName } from "./generated/commands";
import type { PluginAnswers, PluginArgs, PluginName } from "./pluginCommands";

export type { BridgeEvent, CommandName, PluginName, Unlisten };

/** A back-end command or one of the shell's own plugin calls. */
export type InvokeName = CommandName | PluginName;
export type ArgsOf<K extends InvokeName> = (CommandArgs & PluginArgs)[K];
export type AnswerOf<K extends InvokeName> = (CommandAnswers & PluginAnswers)[K];

// A command without keys takes no argument object (the bridge gets none, as the shell expects); one
// whose keys may all be left out takes an optional one.
type ArgsParam<K extends InvokeName> = keyof ArgsOf<K> extends never ? [] : {} extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

/** True when the page runs inside the application shell. Decide after mount, never while pre-rendering. */
export function isInShell(): boolean {
  return hasBridge();
}

/**
 * Calls a back-end command by its name in the command table, with its typed arguments; a wrong name
 * or key does not compile. Rejects with the handler's error text. Arguments are never logged here.
 */
export function invoke<K extends InvokeName>(name: K, ...args: ArgsParam<K>): Promise<AnswerOf<K>> {
  return bridgeInvoke<AnswerOf<K>>(name, args[0] as Record<string, unknown> | undefined);
}

export function listen<T = unknown>(event: string, handler: (evt: BridgeEvent<T>) => void): Promise<Unlisten> {
  return bridgeListen<T>(event, handler);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return bridgeEmit(event, payload);
}

export function openUrl(url: string): Promise<null> {
  return invoke("plugin:opener|open_url", { url });
}

export function openPath(path: string): Promise<null> {
  return invoke("plugin:opener|open_path", { path });
}

/** Error text of a rejection: the plain text the bridge gives, or an error's message. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/**
 * Subscribes for the life of a component: the returned cleanup undoes the subscription,
 * also when its promise settles only after the cleanup ran.
 */
export function subscribe<T>(event: string, handler: (evt: BridgeEvent<T>) => void, onError?: (e: unknown) => void): () => void {
  let disposed = false;
  let unlisten: Unlisten | null = null;
  listen<T>(event, (evt) => {
    if (!disposed) handler(evt);
  })
    .then((fn) => {
      if (disposed) fn();
      else unlisten = fn;
    })
    .catch((error) => onError?.(error));
  return () => {
    disposed = true;
    if (unlisten) {
      const fn = unlisten;
      unlisten = null;
      fn();
    }
  };
}
