import { QueryClient } from "@tanstack/react-query";
import { persistQueryClientRestore, persistQueryClientSave, persistQueryClientSubscribe } from "@tanstack/react-query-persist-client";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  AreKeysEqual,
  PERSISTED_CACHE_STORAGE_KEY,
  PERSIST_MAX_AGE_MS,
  createAppQueryClient,
  createLocalStoragePersistor,
  persistDehydrateOptions,
  purgeNeverPersistedKeys,
  skippingUnchangedWrites,
} from "@/lib/queryClient";

function storedDoc(timestamp: number | undefined, queries: { key: unknown[]; data: unknown; updatedAt?: number }[]) {
  return JSON.stringify({
    ...(timestamp === undefined ? {} : { timestamp }),
    buster: "",
    clientState: {
      mutations: [],
      queries: queries.map((q) => ({
        queryKey: q.key,
        queryHash: JSON.stringify(q.key),
        state: { data: q.data, status: "success", dataUpdatedAt: q.updatedAt ?? Date.now(), error: null, fetchStatus: "idle" },
      })),
    },
  });
}

// The persister packages pin their own copy of the query core, whose client type differs from the
// app's by private members only; the object handed over is the same one.
type PersistedClient = Parameters<typeof persistQueryClientRestore>[0]["queryClient"];
const persisted = (client: QueryClient) => client as unknown as PersistedClient;

async function restoreInto(client: QueryClient) {
  await persistQueryClientRestore({ queryClient: persisted(client), persister: createLocalStoragePersistor(), maxAge: PERSIST_MAX_AGE_MS });
}

describe("key equality", () => {
  it.each([
    [["a", "b"], ["a", "b"], true],
    [["a", "b"], ["a"], false],
    [["a", 1], ["a", 1], true],
    [["a", 1], ["a", "1"], false],
    ["a", ["a"], false],
  ])("%j vs %j", (a, b, equal) => {
    expect(AreKeysEqual(a, b)).toBe(equal);
  });
});

describe("persisted cache", () => {
  afterEach(() => vi.useRealTimers());

  it("drops the stored access-point password before restoring", async () => {
    window.localStorage.setItem(
      PERSISTED_CACHE_STORAGE_KEY,
      storedDoc(Date.now(), [
        { key: ["access-point", "password"], data: "hunter2-secret" },
        { key: ["access-point", "ssid"], data: "Robot-AP" },
      ]),
    );
    purgeNeverPersistedKeys();
    expect(window.localStorage.getItem(PERSISTED_CACHE_STORAGE_KEY)).not.toContain("hunter2-secret");
    const client = createAppQueryClient();
    await restoreInto(client);
    expect(client.getQueryData(["access-point", "password"])).toBeUndefined();
    expect(client.getQueryData(["access-point", "ssid"])).toBe("Robot-AP");
  });

  it("leaves a missing or unreadable document alone and the restore deletes the unreadable one", async () => {
    purgeNeverPersistedKeys();
    expect(window.localStorage.getItem(PERSISTED_CACHE_STORAGE_KEY)).toBeNull();
    window.localStorage.setItem(PERSISTED_CACHE_STORAGE_KEY, "{not json");
    purgeNeverPersistedKeys();
    expect(window.localStorage.getItem(PERSISTED_CACHE_STORAGE_KEY)).toBe("{not json");
    const client = createAppQueryClient();
    await restoreInto(client).catch(() => undefined);
    expect(window.localStorage.getItem(PERSISTED_CACHE_STORAGE_KEY)).toBeNull();
  });

  it.each([
    ["older than 24 hours", Date.now() - PERSIST_MAX_AGE_MS - 60_000],
    ["without a write time", undefined],
  ])("deletes a document %s", async (_name, timestamp) => {
    window.localStorage.setItem(PERSISTED_CACHE_STORAGE_KEY, storedDoc(timestamp, [{ key: ["selected-robot"], data: { nickname: "a", robotType: "tandrell" } }]));
    const client = createAppQueryClient();
    await restoreInto(client);
    expect(client.getQueryData(["selected-robot"])).toBeUndefined();
    expect(window.localStorage.getItem(PERSISTED_CACHE_STORAGE_KEY)).toBeNull();
  });

  it("keeps newer live data over older stored data", async () => {
    window.localStorage.setItem(PERSISTED_CACHE_STORAGE_KEY, storedDoc(Date.now(), [{ key: ["wifi", "saved-ssids"], data: ["old"], updatedAt: 1000 }]));
    const client = createAppQueryClient();
    client.setQueryData(["wifi", "saved-ssids"], ["live"]);
    await restoreInto(client);
    expect(client.getQueryData(["wifi", "saved-ssids"])).toEqual(["live"]);
  });

  it("writes only the six keys, at most once per second, with the newest state", async () => {
    vi.useFakeTimers();
    const client = createAppQueryClient();
    const persister = createLocalStoragePersistor();
    const unsubscribe = persistQueryClientSubscribe({ queryClient: persisted(client), persister, dehydrateOptions: persistDehydrateOptions });
    client.setQueryData(["auth", "session"], { isAuthenticated: false });
    client.setQueryData(["access-point", "password"], "never-stored");
    client.setQueryData(["owned-robot"], [{ id: "1" }]);
    client.setQueryData(["setup", "desktop-extras"], { installed: true, missing: [] });
    expect(window.localStorage.getItem(PERSISTED_CACHE_STORAGE_KEY)).toBeNull();
    client.setQueryData(["auth", "session"], { isAuthenticated: true });
    vi.advanceTimersByTime(1_000);
    const text = window.localStorage.getItem(PERSISTED_CACHE_STORAGE_KEY)!;
    const doc = JSON.parse(text);
    expect(typeof doc.timestamp).toBe("number");
    const keys = doc.clientState.queries.map((q: { queryKey: unknown }) => q.queryKey);
    expect(keys).toEqual(expect.arrayContaining([["auth", "session"], ["setup", "desktop-extras"]]));
    expect(keys).toHaveLength(2);
    expect(text).not.toContain("never-stored");
    const session = doc.clientState.queries.find((q: { queryKey: string[] }) => q.queryKey[0] === "auth");
    expect(session.state.data).toEqual({ isAuthenticated: true });
    expect(typeof session.state.dataUpdatedAt).toBe("number");
    unsubscribe();
  });

  it("survives a round trip through local storage", async () => {
    const client = createAppQueryClient();
    client.setQueryData(["selected-robot"], { nickname: "tandrell-050", robotType: "tandrell" });
    await persistQueryClientSave({ queryClient: persisted(client), persister: createLocalStoragePersistor(), dehydrateOptions: persistDehydrateOptions });
    // The persister writes behind a throttle: wait for the write itself, not for a time.
    await vi.waitFor(() => expect(window.localStorage.getItem(PERSISTED_CACHE_STORAGE_KEY)).toContain("tandrell-050"), {
      timeout: 10_000,
      interval: 20,
    });
    const fresh = createAppQueryClient();
    await restoreInto(fresh);
    expect(fresh.getQueryData(["selected-robot"])).toEqual({ nickname: "tandrell-050", robotType: "tandrell" });
  });
});

describe("writes of an unchanged document", () => {
  // A status poll's answer changes no persisted query: the stored copy stays as it is while it is
  // young, and anything else is written.
  it.each([
    ["same contents, young copy", 1_000, [{ key: ["selected-robot"], data: "r1", updatedAt: 5 }], false],
    ["same contents, aging copy", PERSIST_MAX_AGE_MS / 4, [{ key: ["selected-robot"], data: "r1", updatedAt: 5 }], true],
    ["another value", 1_000, [{ key: ["selected-robot"], data: "r2", updatedAt: 5 }], true],
    ["another query", 1_000, [{ key: ["selected-robot"], data: "r1", updatedAt: 5 }, { key: ["auth", "session"], data: null, updatedAt: 5 }], true],
  ])("%s", (_name, later, queries, written) => {
    const store = new Map<string, string>();
    const setItem = vi.fn((k: string, v: string) => void store.set(k, v));
    const fake = { getItem: (k: string) => store.get(k) ?? null, setItem, removeItem: (k: string) => void store.delete(k) } as unknown as Storage;
    const wrapped = skippingUnchangedWrites(fake)!;
    const t0 = 1_700_000_000_000;
    wrapped.setItem(PERSISTED_CACHE_STORAGE_KEY, storedDoc(t0, [{ key: ["selected-robot"], data: "r1", updatedAt: 5 }]));
    const next = storedDoc(t0 + later, queries);
    wrapped.setItem(PERSISTED_CACHE_STORAGE_KEY, next);
    expect(setItem).toHaveBeenCalledTimes(written ? 2 : 1);
    expect(store.get(PERSISTED_CACHE_STORAGE_KEY) === next).toBe(written);
  });
});
