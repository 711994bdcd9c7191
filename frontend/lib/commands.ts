import { bridgeEmit, bridgeInvoke, bridgeListen, hasBridge, type BridgeEvent, type Unlisten } from "./bridge";
import { neutralBidi } from "./outsideText";
import type { CommandAnswers, CommandArgs, CommandName, EventName, EventPayloads, PageEventName } from "./generated/commands";
import type { PluginAnswers, PluginArgs, PluginName } from "./pluginCommands";

export type { BridgeEvent, CommandName, EventName, PageEventName, PluginName, Unlisten };

/** A back-end command or one of the shell's own plugin calls. */
export type InvokeName = CommandName | PluginName;
export type ArgsOf<K extends InvokeName> = (CommandArgs & PluginArgs)[K];
export type AnswerOf<K extends InvokeName> = (CommandAnswers & PluginAnswers)[K];

// A command without keys takes no argument object (the bridge gets none, as the shell expects); one
// whose keys may all be left out takes an optional one.
export type PayloadOf<E extends EventName> = EventPayloads[E];
/** The events whose payload is a T (the run logs carry text, say). */
export type EventsCarrying<T> = { [E in EventName]: EventPayloads[E] extends T ? E : never }[EventName];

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

/** Listens to an event of the table; the handler gets its typed payload. A wrong name does not compile. */
export function listen<E extends EventName>(event: E, handler: (evt: BridgeEvent<PayloadOf<E>>) => void): Promise<Unlisten> {
  return bridgeListen<PayloadOf<E>>(event, handler);
}

/** Sends one of the events pages emit for each other, with its payload. */
export function emit<E extends PageEventName>(event: E, payload: PayloadOf<E>): Promise<void> {
  return bridgeEmit(event, payload);
}

export function openUrl(url: string): Promise<null> {
  return invoke("plugin:opener|open_url", { url });
}

export function openPath(path: string): Promise<null> {
  return invoke("plugin:opener|open_path", { path });
}

/** Error text of a rejection: the plain text the bridge gives, or an error's message, without bidi controls (it may quote a server). */
export function errorText(error: unknown): string {
  return neutralBidi(rawErrorText(error));
}

function rawErrorText(error: unknown): string {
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
export function subscribe<E extends EventName>(event: E, handler: (evt: BridgeEvent<PayloadOf<E>>) => void, onError?: (e: unknown) => void): () => void {
  let disposed = false;
  let unlisten: Unlisten | null = null;
  listen(event, (evt) => {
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
