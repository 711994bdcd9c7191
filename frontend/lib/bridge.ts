// The only module that touches the shell's bridge object. The shell (and the tests) define
// window.__PELMOR_IPC__ before any page script runs; its presence means "inside the shell".

export type Unlisten = () => void;

export interface PelmorIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (raw: unknown) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  label?: string;
  __deliver?: (event: string, payload: unknown) => void;
}

declare global {
  interface Window {
    __PELMOR_IPC__?: PelmorIpc;
  }
}

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export const NOT_IN_SHELL = "Pelmor Studio shell is not available";

function ipc(): PelmorIpc | undefined {
  if (typeof window === "undefined") return undefined;
  const value = window.__PELMOR_IPC__;
  return value && typeof value.invoke === "function" ? value : undefined;
}

export function hasBridge(): boolean {
  return ipc() !== undefined;
}

export function windowLabel(): string {
  return ipc()?.label ?? "main";
}

export function bridgeInvoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = ipc();
  if (!bridge) return Promise.reject(NOT_IN_SHELL);
  try {
    const pending = args === undefined ? bridge.invoke(cmd) : bridge.invoke(cmd, args);
    return Promise.resolve(pending) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// The shell hands the handler the payload; an already wrapped {event, payload} is accepted too.
function toEvent<T>(event: string, raw: unknown): BridgeEvent<T> {
  if (raw && typeof raw === "object" && !Array.isArray(raw)) {
    const record = raw as Record<string, unknown>;
    const keys = Object.keys(record);
    if (record.event === event && "payload" in record && keys.every((k) => k === "event" || k === "payload" || k === "id")) {
      return { event, payload: record.payload as T };
    }
  }
  return { event, payload: raw as T };
}

export function bridgeListen<T>(event: string, handler: (evt: BridgeEvent<T>) => void): Promise<Unlisten> {
  const bridge = ipc();
  if (!bridge) return Promise.reject(NOT_IN_SHELL);
  try {
    return Promise.resolve(bridge.listen(event, (raw) => handler(toEvent<T>(event, raw))));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function bridgeEmit(event: string, payload?: unknown): Promise<void> {
  const bridge = ipc();
  if (!bridge) return Promise.reject(NOT_IN_SHELL);
  try {
    return Promise.resolve(bridge.emit(event, payload)).then(() => undefined);
  } catch (error) {
    return Promise.reject(error);
  }
}
