import { QueryClient, focusManager, type QueryKey } from "@tanstack/react-query";
import { createSyncStoragePersister } from "@tanstack/query-sync-storage-persister";
import type { Persister } from "@tanstack/react-query-persist-client";

export const PERSISTED_CACHE_STORAGE_KEY = "pelmor-studio-query-cache";
export const PERSIST_MAX_AGE_MS = 86_400_000;
export const PERSIST_THROTTLE_MS = 1_000;
export const ACCESS_POINT_PASSWORD_KEY = ["access-point", "password"] as const;

export const PERSISTED_QUERY_KEYS: readonly (readonly string[])[] = [
  ["wifi", "saved-ssids"],
  ["access-point", "enabled"],
  ["access-point", "ssid"],
  ["selected-robot"],
  ["setup", "desktop-extras"],
  ["auth", "session"],
];

/** Two keys are equal when they have the same length and equal elements in the same places. */
export function AreKeysEqual(a: unknown, b: unknown): boolean {
  try {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((value, index) => Object.is(value, b[index]) || JSON.stringify(value) === JSON.stringify(b[index]));
  } catch {
    return false;
  }
}

export function isPersistedKey(key: QueryKey): boolean {
  return PERSISTED_QUERY_KEYS.some((persisted) => AreKeysEqual(persisted, key));
}

function storage(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

/**
 * Drops a stored copy of the access-point password before anything is restored. A missing or
 * unreadable document is left alone (the restore deletes unreadable ones).
 */
export function purgeNeverPersistedKeys(store: Storage | undefined = storage()): void {
  if (!store) return;
  let text: string | null = null;
  try {
    text = store.getItem(PERSISTED_CACHE_STORAGE_KEY);
  } catch {
    return;
  }
  if (!text) return;
  try {
    const doc = JSON.parse(text);
    const queries = doc?.clientState?.queries;
    if (!Array.isArray(queries)) return;
    const kept = queries.filter((q: { queryKey?: unknown }) => !AreKeysEqual(q?.queryKey, ACCESS_POINT_PASSWORD_KEY));
    if (kept.length !== queries.length) {
      doc.clientState.queries = kept;
      store.setItem(PERSISTED_CACHE_STORAGE_KEY, JSON.stringify(doc));
    }
  } catch {
    // unreadable: the restore deletes it
  }
}

export function createAppQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 0,
        gcTime: 600_000,
        retry: 3,
        retryDelay: (attempt) => Math.min(1000 * 2 ** attempt, 30_000),
        refetchOnMount: true,
        refetchOnWindowFocus: true,
      },
    },
  });
}

/** A persisted document's contents apart from its time stamp, and the time stamp. */
function persistedState(key: string, text: string | null): { state: string; at: number } | null {
  if (text === null) return null;
  try {
    const doc = JSON.parse(text);
    if (typeof doc?.timestamp !== "number") return null;
    return { state: `${key}\u0000${String(doc.buster)}\u0000${JSON.stringify(doc.clientState)}`, at: doc.timestamp };
  } catch {
    return null;
  }
}

/**
 * The persister writes the whole document after every change to any query, also when none of the
 * persisted ones changed (a status poll's answer). A write whose contents the stored copy already
 * holds is skipped while that copy is younger than a quarter of its maximum age, so a restore never
 * finds it too old.
 */
export function skippingUnchangedWrites(store: Storage | undefined): Pick<Storage, "getItem" | "setItem" | "removeItem"> | null {
  if (!store) return null;
  return {
    getItem: (key) => store.getItem(key),
    removeItem: (key) => store.removeItem(key),
    setItem: (key, value) => {
      const next = persistedState(key, value);
      const stored = next && persistedState(key, store.getItem(key));
      if (next && stored && stored.state === next.state && next.at - stored.at < PERSIST_MAX_AGE_MS / 4) return;
      store.setItem(key, value);
    },
  };
}

export function createLocalStoragePersistor(): Persister {
  return createSyncStoragePersister({
    storage: skippingUnchangedWrites(storage()),
    key: PERSISTED_CACHE_STORAGE_KEY,
    throttleTime: PERSIST_THROTTLE_MS,
    // A write that fails is dropped.
    retry: () => undefined,
  });
}

export const persistDehydrateOptions = {
  shouldDehydrateQuery: (query: { queryKey: QueryKey; state: { status: string } }) =>
    query.state.status === "success" && isPersistedKey(query.queryKey),
  shouldDehydrateMutation: () => false,
};

let focusInstalled = false;
/** The library only watches visibilitychange; switching between windows also fires "focus". */
export function installWindowFocusListener(): void {
  if (focusInstalled || typeof window === "undefined") return;
  focusInstalled = true;
  focusManager.setEventListener((handleFocus) => {
    const onVisibility = () => handleFocus();
    // Toggle so that an already focused state still counts as regaining focus.
    const onFocus = () => {
      handleFocus(false);
      handleFocus(true);
    };
    window.addEventListener("visibilitychange", onVisibility, false);
    window.addEventListener("focus", onFocus, false);
    return () => {
      window.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", onFocus);
    };
  });
}

// One cache and one persister per page load.
export const queryClient: QueryClient = createAppQueryClient();
export const localStoragePersistor: Persister = createLocalStoragePersistor();
